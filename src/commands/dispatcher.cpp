/*
 * Carries a page call from its name to its answer. The shared registry is built on first use from
 * the register_commands functions declared here and is only read afterwards. invoke_handler looks
 * the command up and either runs it at once or moves the call into a task; both ways end in run,
 * which hands the command's result, or the text of a caught exception, to resolve. read_slots
 * fills argument fields from the payload and stops at the first one that fails.
 */
#include "commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/event.hpp"
#include "core/log.hpp"
#include "records/log.hpp"
#include "util/json_read.hpp"

namespace commands {

namespace settings {
// These functions are defined by the command modules, each in its own namespace. A new module
// needs a declaration here and a call in register_all, or its commands are not found.
void register_commands(Registry& r);
}
namespace history {
void register_commands(Registry& r);
}
namespace files {
void register_commands(Registry& r);
}
namespace compression {
void register_commands(Registry& r);
}
namespace heic_converter {
void register_commands(Registry& r);
}
namespace metadata {
void register_commands(Registry& r);
}
namespace upload {
void register_commands(Registry& r);
}
namespace large_upload {
void register_commands(Registry& r);
}
namespace download {
void register_commands(Registry& r);
}
namespace r2_download {
void register_commands(Registry& r);
}
namespace credentials {
void register_commands(Registry& r);
}
namespace explorer {
void register_commands(Registry& r);
}

namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::dispatcher";

// Argument keys whose values are passwords, keys, tokens or configurations holding them.
bool is_secret_key(std::string_view key) {
  // The match is exact and case-sensitive. A new argument that carries a secret must be added
  // here, because read_slots otherwise answers a wrong value with the reader's own error text.
  return key == "password" || key == "config" || key == "accessKeyId" || key == "secretAccessKey" ||
         key == "sessionToken";
}

// The logging facility's page event (see records/log.hpp).
constexpr core::Event<records::LogLine> kLogEvent{"log://log"};

}  // namespace

void register_all(Registry& r) {
  settings::register_commands(r);
  history::register_commands(r);
  files::register_commands(r);
  compression::register_commands(r);
  heic_converter::register_commands(r);
  metadata::register_commands(r);
  upload::register_commands(r);
  large_upload::register_commands(r);
  download::register_commands(r);
  r2_download::register_commands(r);
  credentials::register_commands(r);
  explorer::register_commands(r);
  r.event(kLogEvent);
}

const Registry& registry() {
  // The initializer runs once, even when several threads make the first call together. The result
  // is const, so Command pointers obtained from find stay valid for tasks that hold them.
  static const Registry r = [] {
    Registry out;
    register_all(out);
    return out;
  }();
  return r;
}

void Registry::add_command(Command c) {
  // find returns the first match, so a second command under the same name could never be reached;
  // registration stops instead.
  if (find(c.name)) throw std::logic_error("command registered twice: " + c.name);
  commands_.push_back(std::move(c));
}

void Registry::add_event(EventInfo e) {
  for (const auto& known : events_)
    if (known.name == e.name) throw std::logic_error("event registered twice: " + e.name);
  events_.push_back(std::move(e));
}

const Command* Registry::find(std::string_view name) const {
  for (const auto& c : commands_)
    if (c.name == name) return &c;
  return nullptr;
}

std::string arg_error(std::string_view command, std::string_view key, std::string_view why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

// For key `directory` of `list_files` the text is: invalid args `directory` for command
// `list_files`: command list_files missing required key directory.
std::string missing_arg_error(std::string_view command, std::string_view key) {
  return arg_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

std::expected<void, std::string> read_slots(std::string_view command, std::span<ArgSlot> slots,
                                            const Payload& payload) {
  // A command without arguments accepts any payload, since nothing is read from it. This also
  // guarantees that slots.front() exists below.
  if (slots.empty()) return {};
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    const char* key = slots.front().key;
    return std::unexpected(
        arg_error(command, key,
                  fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                              command, key)));
  }
  const auto& text = std::get<std::string>(payload);
  json_read::Parsed parsed;
  if (!text.empty()) {
    auto p = json_read::parse_checked(text);
    if (!p) {
      return std::unexpected(arg_error(command, slots.front().key, p.error()));
    }
    parsed = std::move(*p);
  }
  // Valid JSON that is not an object, such as [1], is not an error of its own: no key is found in
  // it, so the first required slot is reported as missing.
  const Json& obj = parsed.value;
  for (const auto& a : slots) {
    const Json* v = nullptr;
    if (obj.is_object()) {
      auto it = obj.find(a.key);
      if (it != obj.end()) v = &*it;
    }
    if (!v) {
      // The field keeps the value it had before the call.
      if (a.optional) continue;
      return std::unexpected(missing_arg_error(command, a.key));
    }
    // The two lists run in step by index. dup stays null for a key that is not listed, and
    // otherwise points into parsed, which outlives the read.
    const char* dup = nullptr;
    for (std::size_t i = 0; i < parsed.keys_with_duplicates.size(); ++i)
      if (parsed.keys_with_duplicates[i] == a.key) dup = parsed.duplicate_names[i].c_str();
    auto r = a.read(*v, dup, a.field);
    if (!r && a.plain_text && is_secret_key(a.key)) {
      // A wrong value of a key that carries a secret is described without quoting it.
      return std::unexpected(arg_error(command, a.key, json_read::invalid_type_unquoted(*v, "a string")));
    }
    if (!r) return std::unexpected(arg_error(command, a.key, r.error()));
  }
  return {};
}

Dispatcher::Dispatcher(core::App& app) : app_(app) {}

std::vector<std::string> Dispatcher::unbuilt() const {
  std::vector<std::string> out;
  for (const auto& c : registry().commands())
    if (!c.built) out.push_back(c.name);
  return out;
}

void Dispatcher::run(const Command& command, const Call& call) const {
  Answer answer;
  // Argument reading runs inside as well: whatever throws, the call still gets its answer.
  try {
    Context context{command.name, app_};
    answer = command.invoke(context, call.payload);
  } catch (const std::exception& e) {
    // The argument values are never quoted: several carry keys, tokens or a password.
    core::log::error(kLog, "Command '{}' panicked: {}", command.name, e.what());
    answer = std::unexpected(fmt::format("Command {} failed unexpectedly: {}", command.name, e.what()));
  } catch (...) {
    core::log::error(kLog, "Command '{}' panicked: unknown exception", command.name);
    answer = std::unexpected(fmt::format("Command {} failed unexpectedly", command.name));
  }
  // Kept outside the try block: an exception thrown by resolve itself would otherwise land in a
  // handler above and lead to a second answer.
  call.resolve(std::move(answer));
}

bool Dispatcher::invoke_handler(Call& call) {
  const Command* command = registry().find(call.name);
  if (!command) return false;
  if (command->run == RunMode::Sync) {
    run(*command, call);
    return true;
  }
  // The call moves into the task because the caller's object may be gone when it runs. An unknown
  // name returns earlier, so the shell still has the call intact to refuse. The task also uses
  // this dispatcher, which must outlive it.
  app_.tasks().spawn(command->name, [this, command, c = std::move(call)] { run(*command, c); });
  return true;
}

}  // namespace commands
