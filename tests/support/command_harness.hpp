#pragma once
// Commands run in this process through the real dispatcher: an application whose data
// folder lies in a fresh temporary home, with the shared state managed as at start-up.
// Tests set the other seams (clock, processor count, event sink, launcher, dialogs) on
// app() before their first call. This is the one place where tests build calls for the
// dispatcher.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "expected_matchers.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace testing_support {

class CommandHarness {
 public:
  using Payload = std::variant<std::string, std::vector<std::uint8_t>>;

  // The data folder is `data_subdir` inside the temporary home, or the home itself when empty.
  explicit CommandHarness(const std::string& data_subdir = "data");
  // Waits (up to 30 s) for the tasks the calls started before the application goes.
  ~CommandHarness();
  CommandHarness(const CommandHarness&) = delete;
  CommandHarness& operator=(const CommandHarness&) = delete;

  core::App& app() { return app_; }
  commands::Dispatcher& dispatcher() { return dispatcher_; }
  const TempDir& home() const { return home_; }
  std::filesystem::path data_dir() const { return data_dir_; }

  // One call and how it was answered.
  struct Exchange {
    bool known = false;             // the name is a command (otherwise nothing answers)
    bool answered_in_call = false;  // the answer came before the dispatcher returned
    commands::Answer answer;
  };
  Exchange exchange(const std::string& name, Payload payload);

  // Sends one call and waits for its answer; nullopt when the name is not a command.
  std::optional<commands::Answer> send(const std::string& name, Payload payload);
  // Sends a command's arguments (JSON text, or a JSON value) and waits for the answer; a name
  // that is not a command fails the test.
  commands::Answer call_text(const std::string& name, const std::string& args = "{}");
  commands::Answer call(const std::string& name, const Json& args = Json::object());

 private:
  TempDir home_;
  std::filesystem::path data_dir_;
  core::App app_;
  commands::Dispatcher dispatcher_{app_};
};

}  // namespace testing_support
