#pragma once
// One window of the program: a GtkWindow holding one web view that shows our page, with the
// bridge and the navigation guard installed. Closing it ends the process.
#include <memory>

#include "shell/gtk/host.hpp"

namespace shell::gtk {

std::unique_ptr<Window> open_window(const WindowConfig& cfg);

}  // namespace shell::gtk
