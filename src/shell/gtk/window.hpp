#pragma once
// One window of the program: a GtkWindow holding one web view that shows our page, with the
// bridge and the navigation guard installed. Closing it ends the process.
#include <memory>

#include "shell/gtk/host.hpp"

namespace shell::gtk {

std::unique_ptr<Window> open_window(const WindowConfig& cfg);

// Ends the process at once, as closing the window does: output is flushed, running tasks
// are not awaited. A web process that ends from here on is no fault.
[[noreturn]] void end_program();

// SIGINT, SIGTERM and SIGHUP end the program from the main loop, as closing its window does
// (output flushed; the exit status still names the signal), and a web process that the same
// signal ended is no fault.
void end_on_termination_signals();

}  // namespace shell::gtk
