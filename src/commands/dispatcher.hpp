#pragma once
// The invoke dispatcher: the one handler of every application command the page sends.
// It looks the name up in the registry the command modules fill (commands/registry.hpp),
// reads the arguments in declared order (the first failure decides the answer), then runs
// the synchronous commands on the calling thread and every other command as a detached task
// on the shell's pool.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/registry.hpp"

namespace commands {

struct Call {
  std::string name;
  Payload payload;
  // Receives exactly one answer, on whatever thread the command ends.
  std::function<void(Answer)> resolve;
};

// The argument error texts the page receives, from the dispatcher and from the shell's
// facilities alike: "invalid args `{key}` for command `{command}`: {why}", and for a required
// key that is missing, "... command {command} missing required key {key}".
std::string arg_error(std::string_view command, std::string_view key, std::string_view why);
std::string missing_arg_error(std::string_view command, std::string_view key);

// Calls each command module's register_commands.
void register_all(Registry& r);

// Every command, as the modules registered them.
const Registry& registry();

class Dispatcher final {
 public:
  explicit Dispatcher(core::App& app);

  // True when the name is one of the registered commands (whatever the outcome); false
  // otherwise, and then the call is left unanswered for the shell to refuse.
  bool invoke_handler(Call& call);

  // Commands whose bodies are not built yet: they answer "Command {name} is not built yet".
  std::vector<std::string> unbuilt() const;

 private:
  void run(const Command& command, const Call& call) const;

  core::App& app_;
};

}  // namespace commands
