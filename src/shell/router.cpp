#include "shell/router.hpp"

#include <openssl/evp.h>

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "core/log.hpp"
#include "util/json_read.hpp"

namespace shell {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::shell::router";

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

std::string missing_key(std::string_view cmd, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, cmd, cmd,
                     key);
}

std::string bad_arg(std::string_view cmd, std::string_view key, const std::string& why) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

// A required text argument, or the argument error. A path is read by the path rule.
std::expected<std::string, std::string> text_arg(
    const Json& args, std::string_view cmd, const char* key,
    std::expected<std::string, std::string> (*read)(const Json&) = json_read::read_string) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fail(missing_key(cmd, key));
  auto s = read(*it);
  if (!s) return fail(bad_arg(cmd, key, s.error()));
  return *s;
}

std::vector<core::FileFilter> read_filters(const Json& o) {
  std::vector<core::FileFilter> out;
  if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
    for (const auto& e : *f) {
      if (!e.is_object()) continue;
      core::FileFilter ff;
      ff.name = e.value("name", std::string());
      if (auto x = e.find("extensions"); x != e.end() && x->is_array())
        for (const auto& ext : *x)
          if (ext.is_string()) ff.extensions.push_back(ext.get<std::string>());
      out.push_back(std::move(ff));
    }
  }
  return out;
}

std::optional<std::string> opt_text(const Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool flag(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

}  // namespace

bool is_facility(std::string_view name) {
  static const std::string_view kNames[] = {"log",    "store",     "upload", "opener", "http",    "fs",
                                            "dialog", "app",       "event",  "window", "webview", "path",
                                            "image",  "resources", "menu",   "tray"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices well below INT_MAX.
  constexpr std::size_t kSlice = 3 * (1 << 24);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

namespace {

// A text that the serializer writes byte for byte between its quotes: printable ASCII other than
// the quote and the backslash. Other texts (escapes, UTF-8, invalid bytes) go through the
// serializer itself.
bool plain_text(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

// Writes the compact dump of `value` to `out`, byte for byte what Json::dump(-1, ' ', false,
// replace) writes. Containers, integers and plain texts are written here: a session's file rows
// are mostly those, and the generic serializer spends most of its time on them one character at
// a time. Everything else is left to the serializer. `Out` is a std::string, or a counter that
// only adds up the length, so that the text is allocated once at its full size.
struct Length {
  std::size_t n = 0;
  Length& operator+=(char) {
    ++n;
    return *this;
  }
  Length& operator+=(std::string_view s) {
    n += s.size();
    return *this;
  }
  void append(const char* b, const char* e) { n += static_cast<std::size_t>(e - b); }
};

template <class Out>
void write_text(Out& out, const std::string& s) {
  out += '"';
  out += std::string_view(s);
  out += '"';
}

template <class Out>
void write_json(Out& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (plain_text(it.key()))
          write_text(out, it.key());
        else
          out += std::string_view(Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::replace));
        out += ':';
        write_json(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : value) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (plain_text(s)) {
        write_text(out, s);
        return;
      }
      break;
    }
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
      char buf[24];
      auto r = value.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>())
                                          : std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
      out.append(buf, r.ptr);
      return;
    }
    case Json::value_t::null: out += std::string_view("null"); return;
    case Json::value_t::boolean: out += std::string_view(value.get<bool>() ? "true" : "false"); return;
    default: break;
  }
  out += std::string_view(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace

std::string answer_text(const commands::Answer& answer) {
  // The envelope's text is written around the value's, so the value (a session's file rows) is
  // neither copied nor moved into an envelope object, and its owner frees it after sending.
  const std::string_view head = answer ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
  const Json error = answer ? Json() : Json(answer.error());
  const Json& value = answer ? *answer : error;
  // Sized first: a text of many megabytes grown by doubling is copied and its pages touched
  // several times over.
  Length length;
  write_json(length, value);
  std::string text;
  text.reserve(head.size() + length.n + 1);
  text += head;
  write_json(text, value);
  text += '}';
  return text;
}

Router::Router(core::App& app, commands::Dispatcher& dispatcher, const Context& context)
    : app_(app), dispatcher_(dispatcher), context_(context) {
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
    auto bar = cmd.find('|');
    std::string_view facility = bar == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(cmd).substr(kPlugin.size(), bar - kPlugin.size());
    if (!is_facility(facility)) {
      resolve(fail(fmt::format("Command {} not found", cmd)));
      return;
    }
    if (matching_grants(context_.permissions, cmd, origin).empty()) {
      resolve(fail(fmt::format("Command {} not allowed by ACL", cmd)));
      return;
    }
    auto it = facilities_.find(cmd);
    if (it == facilities_.end()) {
      resolve(fail(fmt::format("Command {} not found", cmd)));
      return;
    }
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
  commands::Call call{cmd, std::move(payload), resolve};
  if (!dispatcher_.invoke_handler(call)) resolve(fail(fmt::format("Command {} not found", cmd)));
}

void Router::app_version(const Json&, Resolve& resolve) { resolve(Json(context_.version)); }

void Router::event_listen(const Json& args, Resolve& resolve) {
  auto event = text_arg(args, "listen", "event");
  if (!event) return resolve(fail(event.error()));
  if (!valid_event_name(*event))
    return resolve(fail(bad_arg(
        "listen", "event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.")));
  std::lock_guard lock(listeners_mutex_);
  std::uint64_t id = next_listener_++;
  listeners_[id] = *event;
  resolve(Json(id));
}

void Router::event_unlisten(const Json& args, Resolve& resolve) {
  auto it = args.find("eventId");
  if (it == args.end() || it->is_null()) return resolve(fail(missing_key("unlisten", "eventId")));
  auto id = json_read::read_u64(*it);
  if (!id) return resolve(fail(bad_arg("unlisten", "eventId", id.error())));
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(*id);
  resolve(Json(nullptr));
}

void Router::dialog_open(const Json& args, Resolve& resolve) {
  const Json o = args.value("options", Json::object());
  core::OpenDialogOptions opts;
  opts.title = opt_text(o, "title").value_or("");
  opts.directory = flag(o, "directory");
  opts.multiple = flag(o, "multiple");
  opts.default_path = opt_text(o, "defaultPath");
  opts.filters = read_filters(o);
  const bool recursive = flag(o, "recursive");
  core::Dialogs* d = app_.dialogs();
  auto picked = d ? d->open(opts) : std::nullopt;
  if (!picked || picked->empty()) return resolve(Json(nullptr));
  // What the user picked may be read (and written) by the page from now on.
  for (const auto& p : *picked) {
    if (opts.directory)
      fs_.allow_folder(p, recursive);
    else
      fs_.allow_file(p);
  }
  if (opts.multiple) return resolve(Json(*picked));
  resolve(Json(picked->front()));
}

void Router::dialog_save(const Json& args, Resolve& resolve) {
  const Json o = args.value("options", Json::object());
  core::SaveDialogOptions opts;
  opts.title = opt_text(o, "title").value_or("");
  opts.default_path = opt_text(o, "defaultPath");
  opts.filters = read_filters(o);
  core::Dialogs* d = app_.dialogs();
  auto picked = d ? d->save(opts) : std::nullopt;
  if (!picked) return resolve(Json(nullptr));
  fs_.allow_file(*picked);
  resolve(Json(*picked));
}

void Router::dialog_message(const Json& args, Resolve& resolve) {
  auto text = text_arg(args, "message", "message");
  if (!text) return resolve(fail(text.error()));
  std::string title = opt_text(args, "title").value_or(context_.product_name);
  std::string kind = opt_text(args, "kind").value_or("info");
  core::MessageKind k = kind == "warning" ? core::MessageKind::Warning
                        : kind == "error" ? core::MessageKind::Error
                                          : core::MessageKind::Info;
  if (core::Dialogs* d = app_.dialogs()) d->message(title, *text, k);
  resolve(Json(nullptr));
}

void Router::fs_read_file(const Json& args, Resolve& resolve) {
  auto path = text_arg(args, "read_file", "path", json_read::read_path);
  if (!path) return resolve(fail(path.error()));
  if (!fs_.is_allowed(*path)) return resolve(fail(fmt::format("forbidden path: {}", *path)));
  std::ifstream in(FsScope::resolve(*path), std::ios::binary);
  if (!in) {
    return resolve(
        fail(fmt::format("failed to open file at path: {} with error: {}", *path, std::strerror(errno))));
  }
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return resolve(fail(fmt::format("failed to read file at path: {}", *path)));
  // The bridge carries JSON: the bytes travel as Base64, which the page's readFile decodes.
  resolve(Json(base64_encode(bytes)));
}

void Router::fs_write_text_file(const Json& args, Resolve& resolve) {
  auto path = text_arg(args, "write_text_file", "path", json_read::read_path);
  if (!path) return resolve(fail(path.error()));
  auto contents = text_arg(args, "write_text_file", "contents");
  if (!contents) return resolve(fail(contents.error()));
  if (!fs_.is_allowed(*path)) return resolve(fail(fmt::format("forbidden path: {}", *path)));
  std::ofstream out(FsScope::resolve(*path), std::ios::binary | std::ios::trunc);
  if (!out) {
    return resolve(
        fail(fmt::format("failed to open file at path: {} with error: {}", *path, std::strerror(errno))));
  }
  out << *contents;
  out.close();
  if (!out) return resolve(fail(fmt::format("failed to write file at path: {}", *path)));
  resolve(Json(nullptr));
}

}  // namespace shell
