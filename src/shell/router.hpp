#pragma once
// The invoke router: every call the page makes comes here with its origin. Facility
// commands ("plugin:<facility>|<command>") are checked against the permission set and run
// by the shell's facilities; every other name goes to the application's dispatcher.
//
// Refusals, as the page receives them:
//   "Command {} not allowed by ACL"  a facility command without a grant for the caller,
//                                    or any call from a page that is not our own in "main"
//   "Command {} not found"           a name no facility and no application command has
//   "forbidden path: {}"             an fs path outside the paths the user picked
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "commands/dispatcher.hpp"
#include "core/app.hpp"
#include "shell/context.hpp"
#include "shell/fs_scope.hpp"
#include "shell/permissions.hpp"

namespace shell {

using Payload = std::variant<std::string, std::vector<std::uint8_t>>;
using Resolve = std::function<void(commands::Answer)>;

class Router {
 public:
  Router(core::App& app, commands::Dispatcher& dispatcher, const Context& context);

  // Answers exactly once through `resolve`, on the calling thread or on a pool thread.
  void invoke(const CallOrigin& origin, const std::string& cmd, Payload payload, Resolve resolve);

  FsScope& fs_scope() { return fs_; }
  const Context& context() const { return context_; }

  // The window label that may call application commands.
  static constexpr const char* kMainWindow = "main";

 private:
  using Facility = void (Router::*)(const Json& args, Resolve& resolve);
  struct Entry {
    Facility fn;
    bool on_pool;  // blocks (dialogs, files): runs as a task, never on the UI thread
  };

  void app_version(const Json& args, Resolve& resolve);
  void event_listen(const Json& args, Resolve& resolve);
  void event_unlisten(const Json& args, Resolve& resolve);
  void dialog_open(const Json& args, Resolve& resolve);
  void dialog_save(const Json& args, Resolve& resolve);
  void dialog_message(const Json& args, Resolve& resolve);
  void fs_read_file(const Json& args, Resolve& resolve);
  void fs_write_text_file(const Json& args, Resolve& resolve);

  core::App& app_;
  commands::Dispatcher& dispatcher_;
  const Context& context_;
  FsScope fs_;
  std::map<std::string, Entry, std::less<>> facilities_;

  std::mutex listeners_mutex_;
  std::uint64_t next_listener_ = 1;
  std::map<std::uint64_t, std::string> listeners_;  // id -> event name
};

// True when `name` is one of the shell's facilities (registered or core).
bool is_facility(std::string_view name);

}  // namespace shell
