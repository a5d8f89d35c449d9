#pragma once
// The invoke dispatcher: the one handler of every application command the page sends.
// It matches the name against the command table, reads the arguments in table order (the
// first failure decides the answer), then runs the five synchronous commands on the
// calling thread and every other command as a detached task on the shell's pool.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/invocation.hpp"

namespace commands {

enum class RunMode { Sync, Task };

struct CommandSpec {
  const char* name;
  std::vector<ArgSpec> args;
  RunMode run;
};

// The table of all 63 commands, and the three of the remembered password.
std::span<const CommandSpec> command_table();

struct Call {
  std::string name;
  // The arguments: JSON text of one object, or raw bytes (which no command accepts).
  std::variant<std::string, std::vector<std::uint8_t>> payload;
  // Receives exactly one answer, on whatever thread the command ends.
  std::function<void(Answer)> resolve;
};

class Dispatcher final : public Binder {
 public:
  explicit Dispatcher(core::App& app);

  // True when the name is one of the commands of the table (whatever the outcome); false otherwise,
  // and then the call is left unanswered for the shell to refuse.
  bool invoke_handler(Call& call);

  // Commands whose bodies are not built yet: they answer "Command {name} is not built yet".
  std::vector<std::string> unbuilt() const;

  void bind(std::string_view name, Body body) override;

 private:
  void run(const CommandSpec& entry, const Call& call) const;
  Answer execute(const CommandSpec& entry, const Call& call) const;

  core::App& app_;
  std::map<std::string, Body, std::less<>> bodies_;
};

// Reads the arguments of `entry` from the payload; the error text when one fails.
std::expected<Args, std::string> read_args(
    const CommandSpec& entry, const std::variant<std::string, std::vector<std::uint8_t>>& payload);

// Record readers for record arguments whose owners have not supplied their own yet: they
// accept a JSON object (or, for lists, an array) and keep the value as Json.
std::expected<std::any, std::string> read_object_arg(const Json& v, const char* duplicate_key);
std::expected<std::any, std::string> read_array_arg(const Json& v, const char* duplicate_key);

}  // namespace commands
