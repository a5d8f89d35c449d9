#pragma once
// The GTK 3 + WebKitGTK window host: one GtkWindow per configured window, each holding one
// web view that shows the page from our "app" scheme, and the invoke bridge between the
// page and the router.
//
// Automation: only when CORVANE_AUTOMATION=1 is set may WebKitWebDriver drive the program.
// In that mode, CORVANE_TEST_DIALOGS names a queue file of dialog answers (see
// shell/scripted_dialogs.hpp), so no test waits for a person.
#include "shell/startup.hpp"

namespace shell::gtk {

class GtkWindowHost final : public WindowHost {
 public:
  std::expected<void, std::string> run(core::App& app, commands::Dispatcher& dispatcher,
                                       const Context& context) override;
};

}  // namespace shell::gtk
