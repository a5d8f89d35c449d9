#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "core/log.hpp"

namespace commands::settings {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::settings";

using records::ThreadingMode;

// How one settings record moves between the store and the page.
template <class R>
struct Key {
  const char* store_key;
  const char* absent_line;
  const char* loaded_line;
  const char* saved_line;
  const char* load_failure;  // with the reader's description
  const char* save_failure;
};

constexpr Key<records::AppSettings> kApp{"app_settings",
                                         "No app settings found, using defaults",
                                         "App settings loaded successfully",
                                         "App settings saved successfully",
                                         "Failed to deserialize settings: {}",
                                         "Failed to serialize settings: {}"};
constexpr Key<records::UploadConfig> kUpload{"upload_settings",
                                             "No upload settings found, using defaults",
                                             "Upload settings loaded successfully",
                                             "Upload settings saved successfully",
                                             "Failed to deserialize config: {}",
                                             "Failed to serialize config: {}"};
constexpr Key<records::DownloadConfig> kDownload{"download_settings",
                                                 "No download settings found, using defaults",
                                                 "Download settings loaded successfully",
                                                 "Download settings saved successfully",
                                                 "Failed to deserialize config: {}",
                                                 "Failed to serialize config: {}"};
constexpr Key<records::EnhancedCompressionConfig> kCompression{
    "compression_settings",
    "No compression settings found, using defaults",
    "Compression settings loaded successfully",
    "Compression settings saved successfully",
    "Failed to deserialize config: {}",
    "Failed to serialize config: {}"};

template <class R, class Read, class Default>
std::expected<R, std::string> load(const core::App& app, const Key<R>& key, Read read, Default make_default) {
  auto store = app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  auto value = (*store)->get(key.store_key);
  if (!value) {
    core::log::info(kLog, "{}", key.absent_line);
    return make_default();
  }
  auto rec = read(*value);
  if (!rec) return std::unexpected(fmt::format(fmt::runtime(key.load_failure), rec.error()));
  core::log::info(kLog, "{}", key.loaded_line);
  return *rec;
}

template <class R>
std::expected<void, std::string> save(const core::App& app, const Key<R>& key, const R& record) {
  auto store = app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  (*store)->set(key.store_key, records::to_json(record));
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save settings: {}", w.error()));
  core::log::info(kLog, "{}", key.saved_line);
  return {};
}

Json preset_row(ThreadingMode mode, const char* description, std::uint64_t concurrency) {
  return Json::array({records::to_string(mode), description, concurrency});
}

std::uint64_t compression_concurrency(ThreadingMode mode, unsigned n) {
  switch (mode) {
    case ThreadingMode::Conservative: return n <= 2 ? 2 : 3;
    case ThreadingMode::Balanced:
    case ThreadingMode::Custom: return records::clamp_count(n, 4, 6);
    case ThreadingMode::Aggressive: return records::clamp_count(n, 6, 10);
  }
  return 4;
}

std::uint64_t transfer_concurrency(ThreadingMode mode, std::optional<std::uint64_t> custom) {
  switch (mode) {
    case ThreadingMode::Conservative: return 8;
    case ThreadingMode::Balanced: return 16;
    case ThreadingMode::Aggressive: return 64;
    case ThreadingMode::Custom: return custom.value_or(16);
  }
  return 16;
}

// Command arguments.

using describe::member;

struct SaveAppSettingsArgs {
  records::AppSettings settings;
};
constexpr auto describe_record(std::type_identity<SaveAppSettingsArgs>) {
  return describe::record("SaveAppSettingsArgs", member("settings", &SaveAppSettingsArgs::settings));
}

// The upload, download and compression settings are saved from a `config` member.
template <class R>
struct SaveConfigArgs {
  R config;
};
template <class R>
constexpr auto describe_record(std::type_identity<SaveConfigArgs<R>>) {
  return describe::record("SaveConfigArgs", member("config", &SaveConfigArgs<R>::config));
}

struct ApplyThreadingPresetArgs {
  ThreadingMode threadingMode = ThreadingMode::Balanced;
  std::optional<std::uint64_t> maxThreads;
};
constexpr auto describe_record(std::type_identity<ApplyThreadingPresetArgs>) {
  using A = ApplyThreadingPresetArgs;
  return describe::record("ApplyThreadingPresetArgs", member("threadingMode", &A::threadingMode),
                          member("maxThreads", &A::maxThreads));
}
struct ApplyUploadThreadingPresetArgs {
  ThreadingMode threadingMode = ThreadingMode::Balanced;
  std::optional<std::uint64_t> maxUploads;
};
constexpr auto describe_record(std::type_identity<ApplyUploadThreadingPresetArgs>) {
  using A = ApplyUploadThreadingPresetArgs;
  return describe::record("ApplyUploadThreadingPresetArgs", member("threadingMode", &A::threadingMode),
                          member("maxUploads", &A::maxUploads));
}
struct ApplyDownloadThreadingPresetArgs {
  ThreadingMode threadingMode = ThreadingMode::Balanced;
  std::optional<std::uint64_t> maxDownloads;
};
constexpr auto describe_record(std::type_identity<ApplyDownloadThreadingPresetArgs>) {
  using A = ApplyDownloadThreadingPresetArgs;
  return describe::record("ApplyDownloadThreadingPresetArgs", member("threadingMode", &A::threadingMode),
                          member("maxDownloads", &A::maxDownloads));
}

// Command bodies.

std::expected<records::AppSettings, std::string> load_app_settings_cmd(Context& c, NoArgs&) {
  return load_app_settings(c.app);
}
std::expected<records::UploadConfig, std::string> load_upload_settings_cmd(Context& c, NoArgs&) {
  return load_upload_settings(c.app);
}
std::expected<records::DownloadConfig, std::string> load_download_settings_cmd(Context& c, NoArgs&) {
  return load_download_settings(c.app);
}
std::expected<records::EnhancedCompressionConfig, std::string> load_compression_settings_cmd(Context& c,
                                                                                             NoArgs&) {
  return load_compression_settings(c.app);
}

std::expected<void, std::string> save_app_settings_cmd(Context& c, SaveAppSettingsArgs& a) {
  return save(c.app, kApp, a.settings);
}
std::expected<void, std::string> save_upload_settings_cmd(Context& c,
                                                          SaveConfigArgs<records::UploadConfig>& a) {
  return save(c.app, kUpload, a.config);
}
std::expected<void, std::string> save_download_settings_cmd(Context& c,
                                                            SaveConfigArgs<records::DownloadConfig>& a) {
  return save(c.app, kDownload, a.config);
}
std::expected<void, std::string> save_compression_settings_cmd(
    Context& c, SaveConfigArgs<records::EnhancedCompressionConfig>& a) {
  return save(c.app, kCompression, a.config);
}

std::expected<void, std::string> reset_all_settings_cmd(Context& c, NoArgs&) {
  auto store = c.app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  (*store)->clear();
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save cleared store: {}", w.error()));
  core::log::info(kLog, "All settings (compression, upload, and app) have been reset to defaults");
  return {};
}

Answer get_threading_presets_cmd(Context& c, NoArgs&) { return compression_presets(c.app.processor_count()); }
Answer get_upload_threading_presets_cmd(Context&, NoArgs&) { return upload_presets(); }
Answer get_download_threading_presets_cmd(Context&, NoArgs&) { return download_presets(); }

records::EnhancedCompressionConfig apply_threading_preset_cmd(Context& c, ApplyThreadingPresetArgs& a) {
  unsigned n = c.app.processor_count();
  ThreadingMode mode = a.threadingMode;
  records::EnhancedCompressionConfig r = records::EnhancedCompressionConfig::defaults(n);
  r.threading_mode = mode;
  r.max_concurrent_compression =
      mode == ThreadingMode::Custom ? a.maxThreads.value_or(n) : compression_concurrency(mode, n);
  return r;
}

records::UploadConfig apply_upload_threading_preset_cmd(Context&, ApplyUploadThreadingPresetArgs& a) {
  records::UploadConfig r;
  r.threading_mode = a.threadingMode;
  r.max_concurrent_uploads = transfer_concurrency(r.threading_mode, a.maxUploads);
  return r;
}

records::DownloadConfig apply_download_threading_preset_cmd(Context&, ApplyDownloadThreadingPresetArgs& a) {
  records::DownloadConfig r;
  r.threading_mode = a.threadingMode;
  r.max_concurrent_downloads = transfer_concurrency(r.threading_mode, a.maxDownloads);
  return r;
}

records::AppSettings get_system_info_cmd(Context& c, NoArgs&) {
  return records::AppSettings::defaults(c.app.processor_count());
}

}  // namespace

std::expected<records::AppSettings, std::string> load_app_settings(const core::App& app) {
  return load(app, kApp, records::read_app_settings,
              [&] { return records::AppSettings::defaults(app.processor_count()); });
}
std::expected<records::UploadConfig, std::string> load_upload_settings(const core::App& app) {
  return load(app, kUpload, records::read_upload_config, [] { return records::UploadConfig::defaults(); });
}
std::expected<records::DownloadConfig, std::string> load_download_settings(const core::App& app) {
  return load(app, kDownload, records::read_download_config,
              [] { return records::DownloadConfig::defaults(); });
}
std::expected<records::EnhancedCompressionConfig, std::string> load_compression_settings(
    const core::App& app) {
  return load(app, kCompression, records::read_compression_config,
              [&] { return records::EnhancedCompressionConfig::defaults(app.processor_count()); });
}

Json compression_presets(unsigned n) {
  return Json::array({
      preset_row(ThreadingMode::Conservative, "Conservative threading - minimal system impact",
                 compression_concurrency(ThreadingMode::Conservative, n)),
      preset_row(ThreadingMode::Balanced, "Balanced threading - good performance with reasonable system load",
                 compression_concurrency(ThreadingMode::Balanced, n)),
      preset_row(ThreadingMode::Aggressive, "Aggressive threading - maximum speed, high system load",
                 compression_concurrency(ThreadingMode::Aggressive, n)),
      preset_row(ThreadingMode::Custom, "Custom threading - configure your own thread count",
                 compression_concurrency(ThreadingMode::Custom, n)),
  });
}

Json upload_presets() {
  return Json::array({
      preset_row(ThreadingMode::Conservative,
                 "Conservative upload - 8 connections, minimal bandwidth usage, ideal for shared networks",
                 8),
      preset_row(ThreadingMode::Balanced,
                 "Balanced upload - 16 connections, good speed with moderate bandwidth usage", 16),
      preset_row(ThreadingMode::Aggressive,
                 "Aggressive upload - 64 connections, maximum speed for high-bandwidth connections", 64),
      preset_row(ThreadingMode::Custom,
                 "Custom upload - configure your own concurrent upload count based on your network", 16),
  });
}

Json download_presets() {
  return Json::array({
      preset_row(ThreadingMode::Conservative,
                 "Conservative download - 8 connections, minimal bandwidth usage, ideal for shared networks",
                 8),
      preset_row(ThreadingMode::Balanced,
                 "Balanced download - 16 connections, good speed with moderate bandwidth usage", 16),
      preset_row(ThreadingMode::Aggressive,
                 "Aggressive download - 64 connections, maximum speed for high-bandwidth connections", 64),
      preset_row(ThreadingMode::Custom,
                 "Custom download - configure your own concurrent download count based on your network", 16),
  });
}

void register_commands(Registry& r) {
  r.add("load_app_settings", RunMode::Task, load_app_settings_cmd);
  r.add("load_upload_settings", RunMode::Task, load_upload_settings_cmd);
  r.add("load_download_settings", RunMode::Task, load_download_settings_cmd);
  r.add("load_compression_settings", RunMode::Task, load_compression_settings_cmd);
  r.add("save_app_settings", RunMode::Task, save_app_settings_cmd);
  r.add("save_upload_settings", RunMode::Task, save_upload_settings_cmd);
  r.add("save_download_settings", RunMode::Task, save_download_settings_cmd);
  r.add("save_compression_settings", RunMode::Task, save_compression_settings_cmd);
  r.add("reset_all_settings", RunMode::Task, reset_all_settings_cmd);
  r.add("get_threading_presets", RunMode::Task, get_threading_presets_cmd);
  r.add("get_upload_threading_presets", RunMode::Task, get_upload_threading_presets_cmd);
  r.add("get_download_threading_presets", RunMode::Task, get_download_threading_presets_cmd);
  r.add("apply_threading_preset", RunMode::Task, apply_threading_preset_cmd);
  r.add("apply_upload_threading_preset", RunMode::Task, apply_upload_threading_preset_cmd);
  r.add("apply_download_threading_preset", RunMode::Task, apply_download_threading_preset_cmd);
  r.add("get_system_info", RunMode::Task, get_system_info_cmd);
}

}  // namespace commands::settings
