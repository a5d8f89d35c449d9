#pragma once
// Process start-up: the facilities, the state objects, the dispatcher, the context built on
// its own 8 MiB thread, then the window host's event loop.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "shell/context.hpp"

namespace shell {

// The windowed shell: opens the window on the page and runs the event loop on the calling
// (main) thread until the window closes. Returns only on failure.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual std::expected<void, std::string> run(core::App& app, commands::Dispatcher& dispatcher,
                                               const Context& context) = 0;
};

// The facility names in their registration order.
const std::vector<std::string>& facility_names();

// Registers the facilities (the log facility opens the log file) and the seven state
// objects. Throws std::logic_error when a state type is registered twice.
void configure(core::App& app);

// Runs build_generated_context on a thread with an 8 MiB stack and joins it. Exits the
// process: "unable to create thread with 8MiB stack" when the thread cannot start, status
// 101 when building the context fails.
Context build_context_on_big_stack();

// The deployment read at run time, checked against the context's security policy: the
// page's addresses, or the reason the program cannot run with it.
std::expected<Json, std::string> load_page_deployment(const Context& context);

// The whole start-up; never returns normally. A deployment that cannot be read or that the
// security policy refuses ends the process with status 1 and the reason on standard error.
[[noreturn]] void run_application(std::unique_ptr<WindowHost> host);

// The headless check of an installation: builds the context and reads and checks the
// deployment as the start-up does, without a window. Prints the outcome and answers the
// process's exit status (0 when the program can start).
int run_check();

}  // namespace shell
