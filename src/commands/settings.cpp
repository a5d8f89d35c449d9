#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/invocation.hpp"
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
Answer save(const core::App& app, const Key<R>& key, const R& record) {
  auto store = app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  (*store)->set(key.store_key, records::to_json(record));
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save settings: {}", w.error()));
  core::log::info(kLog, "{}", key.saved_line);
  return Json(nullptr);
}

template <class R>
Answer as_answer(std::expected<R, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return records::to_json(*r);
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

// Command bodies.

Answer load_app_settings_cmd(Invocation& c) { return as_answer(load_app_settings(c.app)); }
Answer load_upload_settings_cmd(Invocation& c) { return as_answer(load_upload_settings(c.app)); }
Answer load_download_settings_cmd(Invocation& c) { return as_answer(load_download_settings(c.app)); }
Answer load_compression_settings_cmd(Invocation& c) { return as_answer(load_compression_settings(c.app)); }

Answer save_app_settings_cmd(Invocation& c) {
  return save(c.app, kApp, c.args.record<records::AppSettings>("settings"));
}
Answer save_upload_settings_cmd(Invocation& c) {
  return save(c.app, kUpload, c.args.record<records::UploadConfig>("config"));
}
Answer save_download_settings_cmd(Invocation& c) {
  return save(c.app, kDownload, c.args.record<records::DownloadConfig>("config"));
}
Answer save_compression_settings_cmd(Invocation& c) {
  return save(c.app, kCompression, c.args.record<records::EnhancedCompressionConfig>("config"));
}

Answer reset_all_settings_cmd(Invocation& c) {
  auto store = c.app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  (*store)->clear();
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save cleared store: {}", w.error()));
  core::log::info(kLog, "All settings (compression, upload, and app) have been reset to defaults");
  return Json(nullptr);
}

Answer get_threading_presets_cmd(Invocation& c) { return compression_presets(c.app.processor_count()); }
Answer get_upload_threading_presets_cmd(Invocation&) { return upload_presets(); }
Answer get_download_threading_presets_cmd(Invocation&) { return download_presets(); }

Answer apply_threading_preset_cmd(Invocation& c) {
  unsigned n = c.app.processor_count();
  ThreadingMode mode = c.args.mode("threadingMode");
  records::EnhancedCompressionConfig r = records::EnhancedCompressionConfig::defaults(n);
  r.threading_mode = mode;
  r.max_concurrent_compression = mode == ThreadingMode::Custom ? c.args.opt_u64("maxThreads").value_or(n)
                                                               : compression_concurrency(mode, n);
  return records::to_json(r);
}

Answer apply_upload_threading_preset_cmd(Invocation& c) {
  records::UploadConfig r;
  r.threading_mode = c.args.mode("threadingMode");
  r.max_concurrent_uploads = transfer_concurrency(r.threading_mode, c.args.opt_u64("maxUploads"));
  return records::to_json(r);
}

Answer apply_download_threading_preset_cmd(Invocation& c) {
  records::DownloadConfig r;
  r.threading_mode = c.args.mode("threadingMode");
  r.max_concurrent_downloads = transfer_concurrency(r.threading_mode, c.args.opt_u64("maxDownloads"));
  return records::to_json(r);
}

Answer get_system_info_cmd(Invocation& c) {
  return records::to_json(records::AppSettings::defaults(c.app.processor_count()));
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

void bind(Binder& b) {
  b.bind("load_app_settings", load_app_settings_cmd);
  b.bind("load_upload_settings", load_upload_settings_cmd);
  b.bind("load_download_settings", load_download_settings_cmd);
  b.bind("load_compression_settings", load_compression_settings_cmd);
  b.bind("save_app_settings", save_app_settings_cmd);
  b.bind("save_upload_settings", save_upload_settings_cmd);
  b.bind("save_download_settings", save_download_settings_cmd);
  b.bind("save_compression_settings", save_compression_settings_cmd);
  b.bind("reset_all_settings", reset_all_settings_cmd);
  b.bind("get_threading_presets", get_threading_presets_cmd);
  b.bind("get_upload_threading_presets", get_upload_threading_presets_cmd);
  b.bind("get_download_threading_presets", get_download_threading_presets_cmd);
  b.bind("apply_threading_preset", apply_threading_preset_cmd);
  b.bind("apply_upload_threading_preset", apply_upload_threading_preset_cmd);
  b.bind("apply_download_threading_preset", apply_download_threading_preset_cmd);
  b.bind("get_system_info", get_system_info_cmd);
}

}  // namespace commands::settings
