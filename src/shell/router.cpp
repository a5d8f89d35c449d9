/*
 * Sends a page call either to a member function from the facilities_ table or to the application's
 * dispatcher, depending on the "plugin:" prefix. invoke settles permission and argument shape
 * first; a handler then reads its fields from the JSON and answers through `resolve`. The dialog
 * and file handlers are tied together by fs_: a picked path is admitted there, and reads and
 * writes of a path it does not admit are refused. Whether a handler runs on the calling thread or
 * as a pool task is set by its table entry.
 */
#include "shell/router.hpp"

#include <cctype>

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/facility_args.hpp"
#include "shell/fs_files.hpp"
#include "util/base64.hpp"
#include "util/json_read.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::shell::router";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // The character is taken as unsigned because std::isalnum is undefined for negative values,
  // which bytes above 127 could otherwise give. "download:done" passes, while "a b" fails on the
  // space.
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

// Knowing a facility's name does not mean it has a handler: "tray" is accepted here but has no
// entry in the router's table, so a permitted call to it still ends as "not found".
bool is_facility(std::string_view name) {
  static const std::string_view kNames[] = {"log",    "store",     "upload", "opener", "http",    "fs",
                                            "dialog", "app",       "event",  "window", "webview", "path",
                                            "image",  "resources", "menu",   "tray"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

Router::Router(core::App& app, commands::Dispatcher& dispatcher, const Context& context)
    : app_(app), dispatcher_(dispatcher), context_(context) {
  // The flag beside each handler sends it to the pool. The table is filled here and only read
  // afterwards, so lookups take no lock.
  facilities_ = {
      {"plugin:app|version", {&Router::app_version, false}},
      {"plugin:event|listen", {&Router::event_listen, false}},
      {"plugin:event|unlisten", {&Router::event_unlisten, false}},
      {"plugin:dialog|open", {&Router::dialog_open, true}},
      {"plugin:dialog|save", {&Router::dialog_save, true}},
      {"plugin:dialog|message", {&Router::dialog_message, true}},
      {"plugin:fs|read_file", {&Router::fs_read_file, true}},
      {"plugin:fs|write_text_file", {&Router::fs_write_text_file, true}},
  };
}

void Router::invoke(const CallOrigin& origin, const std::string& cmd, Payload payload, Resolve resolve) {
  constexpr std::string_view kPlugin = "plugin:";
  if (cmd.starts_with(kPlugin)) {
    // For "plugin:fs|read_file" the prefix is 7 characters long and the bar is at index 9, so the
    // facility is the 2 characters "fs". Without a bar the facility is empty, which matches no
    // known name.
    auto bar = cmd.find('|');
    std::string_view facility = bar == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(cmd).substr(kPlugin.size(), bar - kPlugin.size());
    if (!is_facility(facility)) {
      resolve(fail(fmt::format("Command {} not found", cmd)));
      return;
    }
    // The grant is checked before the table lookup, so a caller without one gets the ACL refusal
    // even for a command that has no handler.
    if (matching_grants(context_.permissions, cmd, origin).empty()) {
      resolve(fail(fmt::format("Command {} not allowed by ACL", cmd)));
      return;
    }
    auto it = facilities_.find(cmd);
    if (it == facilities_.end()) {
      resolve(fail(fmt::format("Command {} not found", cmd)));
      return;
    }
    // An empty text payload keeps this empty object, so a command without arguments can be called
    // with no payload. Text that parses to something else, such as a list or null, is refused
    // below.
    Json args = Json::object();
    if (auto* text = std::get_if<std::string>(&payload); text && !text->empty()) {
      auto parsed = json_read::parse(*text);
      if (parsed) args = std::move(*parsed);
      if (!parsed || !args.is_object()) {
        resolve(fail(fmt::format("invalid args for command `{}`: expected a JSON object", cmd)));
        return;
      }
    } else if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
      resolve(fail(fmt::format("invalid args for command `{}`: expected a JSON object", cmd)));
      return;
    }
    Entry entry = it->second;
    if (!entry.on_pool) {
      (this->*entry.fn)(args, resolve);
      return;
    }
    // invoke may return before the task runs, so the task owns its copy of the entry, the
    // arguments and the answer callback. `this` is captured as a plain pointer, so the router must
    // outlive its tasks.
    app_.tasks().spawn(cmd, [this, entry, args = std::move(args), resolve = std::move(resolve)]() mutable {
      (this->*entry.fn)(args, resolve);
    });
    return;
  }

  // Application commands: only our own page in the main window reaches the native work.
  if (!origin.local || origin.window != kMainWindow) {
    core::log::warn(kLog, "Refused command {} from window {} (local page: {})", cmd, origin.window,
                    origin.local);
    resolve(fail(fmt::format("Command {} not allowed by ACL", cmd)));
    return;
  }
  // `resolve` is copied into the call, not moved, because the next line still needs it. A false
  // result from the dispatcher must mean that nothing has been answered yet, or the page would get
  // two answers.
  commands::Call call{cmd, std::move(payload), resolve};
  if (!dispatcher_.invoke_handler(call)) resolve(fail(fmt::format("Command {} not found", cmd)));
}

void Router::app_version(const Json&, Resolve& resolve) { resolve(Json(context_.version)); }

void Router::event_listen(const Json& args, Resolve& resolve) {
  auto event = text_arg(args, "listen", "event");
  if (!event) return resolve(fail(event.error()));
  if (!valid_event_name(*event))
    return resolve(fail(commands::arg_error(
        "listen", "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")));
  // The lock covers both the counter and the table, so two listeners cannot get the same id. It is
  // still held while `resolve` runs, so the callback must not call back into listen or unlisten on
  // the same thread.
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  listeners_[id] = *event;
  resolve(Json(id));
}

void Router::event_unlisten(const Json& args, Resolve& resolve) {
  auto it = args.find("eventId");
  if (it == args.end() || it->is_null())
    return resolve(fail(commands::missing_arg_error("unlisten", "eventId")));
  auto id = json_read::read_u64(*it);
  if (!id) return resolve(fail(commands::arg_error("unlisten", "eventId", id.error())));
  std::lock_guard lock(listeners_mutex_);
  // Erasing an unknown id does nothing, so a repeated unlisten also answers null.
  listeners_.erase(*id);
  resolve(Json(nullptr));
}

void Router::dialog_open(const Json& args, Resolve& resolve) {
  const Json o = args.value("options", Json::object());
  core::OpenDialogOptions opts;
  opts.title = optional_text_arg(o, "title").value_or("");
  opts.directory = flag_arg(o, "directory");
  opts.multiple = flag_arg(o, "multiple");
  opts.default_path = optional_text_arg(o, "defaultPath");
  opts.filters = filters_arg(o);
  const bool recursive = flag_arg(o, "recursive");
  core::Dialogs* d = app_.dialogs();
  auto picked = d ? d->open(opts) : std::nullopt;
  // A missing dialog provider, a cancelled dialog and an empty selection look the same to the
  // page: null.
  if (!picked || picked->empty()) return resolve(Json(nullptr));
  // What the user picked may be read (and written) by the page from now on.
  for (const auto& p : *picked) {
    // `recursive` has a meaning for folders only; a picked file is admitted by its own path. This
    // happens before the answer goes out, so the page can use a path as soon as it receives it.
    if (opts.directory)
      fs_.allow_folder(p, recursive);
    else
      fs_.allow_file(p);
  }
  // The request decides the shape of the answer, not the number of picks: with `multiple` set,
  // even a single path arrives as a list.
  if (opts.multiple) return resolve(Json(*picked));
  resolve(Json(picked->front()));
}

void Router::dialog_save(const Json& args, Resolve& resolve) {
  const Json o = args.value("options", Json::object());
  core::SaveDialogOptions opts;
  opts.title = optional_text_arg(o, "title").value_or("");
  opts.default_path = optional_text_arg(o, "defaultPath");
  opts.filters = filters_arg(o);
  core::Dialogs* d = app_.dialogs();
  auto picked = d ? d->save(opts) : std::nullopt;
  if (!picked) return resolve(Json(nullptr));
  // Admitted before the answer, so that a write_text_file call sent right after it passes the path
  // check.
  fs_.allow_file(*picked);
  resolve(Json(*picked));
}

void Router::dialog_message(const Json& args, Resolve& resolve) {
  auto text = text_arg(args, "message", "message");
  if (!text) return resolve(fail(text.error()));
  std::string title = optional_text_arg(args, "title").value_or(context_.product_name);
  std::string kind = optional_text_arg(args, "kind").value_or("info");
  // Any kind other than "warning" and "error" is shown as information, so an unknown kind is not
  // an error.
  core::MessageKind k = kind == "warning" ? core::MessageKind::Warning
                        : kind == "error" ? core::MessageKind::Error
                                          : core::MessageKind::Info;
  if (core::Dialogs* d = app_.dialogs()) d->message(title, *text, k);
  resolve(Json(nullptr));
}

void Router::fs_read_file(const Json& args, Resolve& resolve) {
  auto path = text_arg(args, "read_file", "path", json_read::read_path);
  if (!path) return resolve(fail(path.error()));
  // The check comes before the file is opened. The path is then passed on in two forms, as the
  // page gave it and as FsScope resolves it.
  if (!fs_.is_allowed(*path)) return resolve(fail(fmt::format("forbidden path: {}", *path)));
  auto bytes = read_whole_file(*path, FsScope::resolve(*path));
  if (!bytes) return resolve(fail(bytes.error()));
  // The bridge carries JSON: the bytes travel as Base64, which the page's readFile decodes.
  resolve(Json(util::base64_encode(*bytes)));
}

void Router::fs_write_text_file(const Json& args, Resolve& resolve) {
  auto path = text_arg(args, "write_text_file", "path", json_read::read_path);
  if (!path) return resolve(fail(path.error()));
  // Both arguments are read before the path check, so missing contents are reported even for a
  // forbidden path, and nothing is written until all the checks pass.
  auto contents = text_arg(args, "write_text_file", "contents");
  if (!contents) return resolve(fail(contents.error()));
  if (!fs_.is_allowed(*path)) return resolve(fail(fmt::format("forbidden path: {}", *path)));
  if (auto written = write_whole_file(*path, FsScope::resolve(*path), *contents); !written)
    return resolve(fail(written.error()));
  resolve(Json(nullptr));
}

}  // namespace shell
