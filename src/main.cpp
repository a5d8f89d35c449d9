// The process entry. The program takes no options and ignores its arguments.
#include <memory>

#include "shell/startup.hpp"

namespace {

// Stands in until the window host is built: reports that there is no window to run.
class NoWindowHost final : public shell::WindowHost {
 public:
  std::expected<void, std::string> run(shell::App&, commands::Dispatcher&,
                                       const shell::Context&) override {
    return std::unexpected(std::string("no window host is built into this program"));
  }
};

}  // namespace

int main(int, char**) { shell::run_application(std::make_unique<NoWindowHost>()); }
