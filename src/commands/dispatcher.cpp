#include "commands/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "records/discovery.hpp"
#include "records/history.hpp"
#include "records/settings.hpp"
#include "core/log.hpp"
#include "util/json_read.hpp"

namespace commands {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::dispatcher";

std::expected<std::any, std::string> app_settings_arg(const Json& v, const char*) {
  auto r = records::read_app_settings(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> upload_config_arg(const Json& v, const char*) {
  auto r = records::read_upload_config(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> download_config_arg(const Json& v, const char*) {
  auto r = records::read_download_config(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> compression_config_arg(const Json& v, const char*) {
  auto r = records::read_compression_config(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> large_upload_settings_arg(const Json& v, const char*) {
  auto r = records::read_large_upload_settings(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> heic_record_arg(const Json& v, const char* duplicate_key) {
  auto r = records::read_heic_conversion_record(v, duplicate_key);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> heic_batch_result_arg(const Json& v, const char* duplicate_key) {
  auto r = records::read_heic_conversion_batch_result(v, duplicate_key);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}
std::expected<std::any, std::string> heic_config_arg(const Json& v, const char*) {
  auto r = records::read_heic_conversion_config(v);
  if (!r) return std::unexpected(r.error());
  return std::any(*r);
}

// Records read from the page refuse a key given twice anywhere inside them.
std::optional<std::string> duplicate_error(const char* dup) {
  if (!dup) return std::nullopt;
  return fmt::format("duplicate field `{}`", dup);
}
std::expected<std::any, std::string> file_discovery_arg(const Json& v, const char* dup) {
  if (auto e = duplicate_error(dup)) return std::unexpected(*e);
  auto r = records::read_file_discovery_result(v);
  if (!r) return std::unexpected(r.error());
  return std::any(std::move(*r));
}
std::expected<std::any, std::string> upload_file_entries_arg(const Json& v, const char* dup) {
  if (auto e = duplicate_error(dup)) return std::unexpected(*e);
  auto r = records::read_upload_file_entries(v);
  if (!r) return std::unexpected(r.error());
  return std::any(std::move(*r));
}

using K = ArgKind;
constexpr RunMode T = RunMode::Task;
constexpr RunMode S = RunMode::Sync;

const std::vector<CommandSpec>& table() {
  static const std::vector<CommandSpec> t = {
      // Settings, presets, system information, database file commands, sign-in purge.
      {"apply_download_threading_preset", {{"threadingMode", K::Mode}, {"maxDownloads", K::OptU64}}, T},
      {"apply_threading_preset", {{"threadingMode", K::Mode}, {"maxThreads", K::OptU64}}, T},
      {"apply_upload_threading_preset", {{"threadingMode", K::Mode}, {"maxUploads", K::OptU64}}, T},
      {"get_download_threading_presets", {}, T},
      {"get_system_info", {}, T},
      {"get_threading_presets", {}, T},
      {"get_upload_threading_presets", {}, T},
      {"load_app_settings", {}, T},
      {"load_compression_settings", {}, T},
      {"load_download_settings", {}, T},
      {"load_upload_settings", {}, T},
      {"open_database_folder", {}, T},
      {"reset_all_settings", {}, T},
      {"reset_database", {}, T},
      {"save_app_settings", {{"settings", K::Record, app_settings_arg}}, T},
      {"save_compression_settings", {{"config", K::Record, compression_config_arg}}, T},
      {"save_download_settings", {{"config", K::Record, download_config_arg}}, T},
      {"save_upload_settings", {{"config", K::Record, upload_config_arg}}, T},
      {"trigger_login_cleanup", {}, T},
      // History.
      {"cleanup_old_sessions", {{"olderThanDays", K::I64}}, T},
      {"collect_files_to_folder", {{"filePaths", K::PathList}, {"destinationFolder", K::Path}}, T},
      {"fix_stuck_sessions", {}, T},
      {"get_event_ids", {}, T},
      {"get_history_sessions",
       {{"operationType", K::OptText}, {"eventId", K::OptText}, {"limit", K::OptU32}},
       T},
      {"get_session_details", {{"sessionId", K::Text}}, T},
      {"get_session_files", {{"sessionId", K::Text}, {"statusFilter", K::OptText}}, T},
      {"reveal_file_in_explorer", {{"filePath", K::Path}}, T},
      // Image processing.
      {"cancel_compression", {}, T},
      {"cancel_heic_conversion_session", {{"sessionId", K::Text}}, T},
      {"complete_heic_conversion_session",
       {{"sessionId", K::Text}, {"result", K::Record, heic_batch_result_arg}},
       T},
      {"compress_folder_fast",
       {{"fileDiscovery", K::Record, file_discovery_arg}, {"outputFolder", K::Path}},
       T},
      {"discover_files", {{"directory", K::Path}}, T},
      {"discover_heic_files", {{"directory", K::Path}}, T},
      {"get_already_converted_heic_files",
       {{"inputFolder", K::Path}, {"outputFolder", K::Path}, {"inputFilePaths", K::PathList}},
       T},
      {"get_compression_performance_stats", {}, T},
      {"is_heic_file_converted",
       {{"inputFolder", K::Path}, {"outputFolder", K::Path}, {"inputFilePath", K::Path}},
       T},
      {"list_files", {{"directory", K::Path}}, S},
      {"load_heic_conversion_settings", {}, T},
      {"record_heic_conversion", {{"record", K::Record, heic_record_arg}}, T},
      {"save_heic_conversion_settings", {{"config", K::Record, heic_config_arg}}, T},
      {"save_heic_converted_file",
       {{"outputFolder", K::Path}, {"relativePath", K::Path}, {"fileName", K::Path}, {"data", K::ByteList}},
       T},
      {"start_heic_conversion_session",
       {{"inputFolder", K::Path}, {"outputFolder", K::Path}, {"totalFiles", K::U32}, {"config", K::Text}},
       T},
      // Object-storage uploads.
      {"cancel_large_upload", {}, S},
      {"cancel_upload", {}, S},
      {"discard_large_upload_session", {{"sessionId", K::Text}, {"config", K::Text}}, T},
      {"discover_large_files", {{"directory", K::Path}}, T},
      {"get_recoverable_sessions", {{"eventId", K::OptText}}, T},
      {"load_large_upload_settings", {}, T},
      {"pause_large_upload", {}, S},
      {"resume_large_upload_flag", {}, S},
      {"save_large_upload_settings", {{"settings", K::Record, large_upload_settings_arg}}, T},
      {"start_large_upload",
       {{"config", K::Text}, {"eventId", K::Text}, {"files", K::Record, upload_file_entries_arg}},
       T},
      {"sync_metadata", {{"config", K::Text}, {"eventId", K::Text}}, T},
      {"upload_files",
       {{"directory", K::Path}, {"config", K::Text}, {"eventId", K::Text}, {"checkDuplicates", K::OptBool}},
       T},
      // Image downloads.
      {"authenticate_download", {{"eventId", K::Text}, {"password", K::Text}}, T},
      {"cancel_download", {}, T},
      {"download_images_from_r2",
       {{"eventId", K::Text},
        {"downloadType", K::Text},
        {"destinationFolder", K::Path},
        {"bucket", K::Text},
        {"paths", K::PathList},
        {"accessKeyId", K::Text},
        {"secretAccessKey", K::Text},
        {"sessionToken", K::Text}},
       T},
      {"download_processed_images", {{"eventId", K::Text}}, T},
      {"download_raw_images", {{"eventId", K::Text}}, T},
      {"get_download_images", {{"eventId", K::Text}}, T},
      {"get_download_progress", {}, T},
      {"select_download_folder", {}, T},
      {"sync_download_images", {{"eventId", K::Text}}, T},
      // Beside the 63: the remembered sign-in password in the credential store.
      {"save_remembered_password", {{"eventId", K::Text}, {"username", K::Text}, {"password", K::Text}}, T},
      {"load_remembered_password", {{"eventId", K::Text}, {"username", K::Text}}, T},
      {"forget_remembered_password", {}, T},
  };
  return t;
}

const CommandSpec* find_spec(std::string_view name) {
  for (const auto& s : table())
    if (name == s.name) return &s;
  return nullptr;
}

template <class R>
std::expected<std::any, std::string> wrap(std::expected<R, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return std::any(std::move(*r));
}

template <class R>
std::expected<std::any, std::string> optional_of(const Json* v,
                                                 std::expected<R, std::string> (*read)(const Json&)) {
  if (!v || v->is_null()) return std::any(std::optional<R>());
  auto r = read(*v);
  if (!r) return std::unexpected(r.error());
  return std::any(std::optional<R>(std::move(*r)));
}

std::expected<std::uint64_t, std::string> read_u64_arg(const Json& v) { return json_read::read_u64(v); }

// Reads one argument value (present, or nullptr when the key is missing).
std::expected<std::any, std::string> read_one(const ArgSpec& a, const Json* v, const char* dup) {
  switch (a.kind) {
    case K::OptText: return optional_of<std::string>(v, json_read::read_string);
    case K::OptU32: return optional_of<std::uint32_t>(v, json_read::read_u32);
    case K::OptU64: return optional_of<std::uint64_t>(v, read_u64_arg);
    case K::OptBool: return optional_of<bool>(v, json_read::read_bool);
    default: break;
  }
  const Json& x = *v;
  switch (a.kind) {
    case K::Text: return wrap(json_read::read_string(x));
    case K::Path: return wrap(json_read::read_path(x));
    case K::U32: return wrap(json_read::read_u32(x));
    case K::I64: return wrap(json_read::read_i64(x));
    case K::Mode: return wrap(records::read_threading_mode(x));
    case K::TextList: return wrap(json_read::read_string_list(x));
    case K::PathList: return wrap(json_read::read_path_list(x));
    case K::ByteList: return wrap(json_read::read_byte_list(x));
    case K::Record: return a.reader(x, dup);
    default: return std::unexpected(std::string("unsupported argument kind"));
  }
}

// Argument keys whose values are passwords, keys, tokens or configurations holding them.
bool is_secret_key(std::string_view key) {
  return key == "password" || key == "config" || key == "accessKeyId" || key == "secretAccessKey" ||
         key == "sessionToken";
}

bool is_optional(ArgKind k) { return k == K::OptText || k == K::OptU32 || k == K::OptU64 || k == K::OptBool; }

}  // namespace

std::span<const CommandSpec> command_table() { return table(); }

std::expected<std::any, std::string> read_object_arg(const Json& v, const char*) {
  if (!v.is_object()) return std::unexpected(json_read::invalid_type(v, "a map"));
  return std::any(v);
}

std::expected<std::any, std::string> read_array_arg(const Json& v, const char*) {
  if (!v.is_array()) return std::unexpected(json_read::invalid_type(v, "a sequence"));
  for (const auto& e : v)
    if (!e.is_object()) return std::unexpected(json_read::invalid_type(e, "a map"));
  return std::any(v);
}

std::expected<Args, std::string> read_args(
    const CommandSpec& entry, const std::variant<std::string, std::vector<std::uint8_t>>& payload) {
  Args args;
  if (entry.args.empty()) return args;
  if (std::holds_alternative<std::vector<std::uint8_t>>(payload)) {
    const auto& a = entry.args.front();
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: command {} expected a value for key {} but the IPC "
                    "call used a bytes payload",
                    a.key, entry.name, entry.name, a.key));
  }
  const auto& text = std::get<std::string>(payload);
  json_read::Parsed parsed;
  if (!text.empty()) {
    auto p = json_read::parse_checked(text);
    if (!p) {
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", entry.args.front().key,
                                         entry.name, p.error()));
    }
    parsed = std::move(*p);
  }
  const Json& obj = parsed.value;
  for (const auto& a : entry.args) {
    const Json* v = nullptr;
    if (obj.is_object()) {
      auto it = obj.find(a.key);
      if (it != obj.end()) v = &*it;
    }
    if (!v && !is_optional(a.kind)) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", a.key,
                      entry.name, entry.name, a.key));
    }
    const char* dup = nullptr;
    for (std::size_t i = 0; i < parsed.keys_with_duplicates.size(); ++i)
      if (parsed.keys_with_duplicates[i] == a.key) dup = parsed.duplicate_names[i].c_str();
    auto r = read_one(a, v, dup);
    if (!r && v && a.kind == K::Text && is_secret_key(a.key)) {
      // A wrong value of a key that carries a secret is described without quoting it.
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", a.key, entry.name,
                                         json_read::invalid_type_unquoted(*v, "a string")));
    }
    if (!r) {
      return std::unexpected(
          fmt::format("invalid args `{}` for command `{}`: {}", a.key, entry.name, r.error()));
    }
    args.put(a.key, std::move(*r));
  }
  return args;
}

Dispatcher::Dispatcher(core::App& app) : app_(app) {
  settings::bind(*this);
  history::bind(*this);
  files::bind(*this);
  compression::bind(*this);
  heic_converter::bind(*this);
  metadata::bind(*this);
  upload::bind(*this);
  large_upload::bind(*this);
  download::bind(*this);
  credentials::bind(*this);
  explorer::bind(*this);
}

void Dispatcher::bind(std::string_view name, Body body) { bodies_[std::string(name)] = body; }

std::vector<std::string> Dispatcher::unbuilt() const {
  std::vector<std::string> out;
  for (const auto& s : table())
    if (!bodies_.contains(s.name)) out.emplace_back(s.name);
  return out;
}

Answer Dispatcher::execute(const CommandSpec& entry, const Call& call) const {
  auto args = read_args(entry, call.payload);
  if (!args) return std::unexpected(args.error());
  auto it = bodies_.find(entry.name);
  if (it == bodies_.end()) return std::unexpected(fmt::format("Command {} is not built yet", entry.name));
  Invocation inv{entry.name, *args, app_};
  return it->second(inv);
}

void Dispatcher::run(const CommandSpec& entry, const Call& call) const {
  Answer answer;
  // Argument reading runs inside as well: whatever throws, the call still gets its answer.
  try {
    answer = execute(entry, call);
  } catch (const std::exception& e) {
    // The argument values are never quoted: several carry keys, tokens or a password.
    core::log::error(kLog, "Command '{}' panicked: {}", entry.name, e.what());
    answer = std::unexpected(fmt::format("Command {} failed unexpectedly: {}", entry.name, e.what()));
  } catch (...) {
    core::log::error(kLog, "Command '{}' panicked: unknown exception", entry.name);
    answer = std::unexpected(fmt::format("Command {} failed unexpectedly", entry.name));
  }
  call.resolve(std::move(answer));
}

bool Dispatcher::invoke_handler(Call& call) {
  const CommandSpec* entry = find_spec(call.name);
  if (!entry) return false;
  if (entry->run == RunMode::Sync) {
    run(*entry, call);
    return true;
  }
  app_.tasks().spawn(entry->name, [this, entry, c = std::move(call)] { run(*entry, c); });
  return true;
}

}  // namespace commands
