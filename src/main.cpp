// The process entry. The one option is --check: the headless check of an installation (the
// page and the deployment settings), without a window. Other arguments are ignored.
#include <memory>
#include <string_view>

#include "platform/allocator.hpp"
#include "shell/gtk/window_host.hpp"
#include "shell/startup.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--check") return shell::run_check();
  platform::tune_allocator_for_window();
  shell::run_application(std::make_unique<shell::gtk::GtkWindowHost>());
}
