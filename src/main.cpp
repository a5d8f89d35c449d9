// The process entry. The program takes no options and ignores its arguments.
#include <memory>

#include "platform/allocator.hpp"
#include "shell/gtk/window_host.hpp"
#include "shell/startup.hpp"

int main(int, char**) {
  platform::tune_allocator();
  shell::run_application(std::make_unique<shell::gtk::GtkWindowHost>());
}
