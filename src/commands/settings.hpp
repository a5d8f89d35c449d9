#pragma once
// The settings records kept in "settings.json" and their one way in and out of the store.
// Each record has one `Setting`: its key, its defaults, its reader, and the lines and texts
// that its commands log and answer. `load`, `load_or_defaults` and `save` are the only code
// that reads or writes a settings record; the commands and pipelines await them directly.
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/log.hpp"
#include "records/settings.hpp"

namespace commands::settings {

inline constexpr const char* kSettingsFile = "settings.json";

inline constexpr std::string_view kSettingsLog = "lumenpost_lib::commands::settings";

// How one settings record `R` is kept in the store. Each failure text takes the
// description of what failed in place of its "{}". A line left null is not logged.
template <class R>
struct Setting {
  const char* store_key;
  R (*defaults)(unsigned processors);
  std::expected<R, std::string> (*read)(const Json& value);
  const char* load_failure;  // the stored value does not read as the record
  const char* absent_line = nullptr;
  const char* loaded_line = nullptr;
  const char* saved_line = nullptr;
  std::string_view log_target = kSettingsLog;
  const char* store_failure = "Failed to get store: {}";     // the settings file cannot be opened
  const char* save_failure = "Failed to save settings: {}";  // the settings file cannot be written
};

inline constexpr Setting<records::AppSettings> kApp{.store_key = "app_settings",
                                                    .defaults = &records::AppSettings::defaults,
                                                    .read = &records::read_app_settings,
                                                    .load_failure = "Failed to deserialize settings: {}",
                                                    .absent_line = "No app settings found, using defaults",
                                                    .loaded_line = "App settings loaded successfully",
                                                    .saved_line = "App settings saved successfully"};

inline constexpr Setting<records::UploadConfig> kUpload{
    .store_key = "upload_settings",
    .defaults = [](unsigned) { return records::UploadConfig::defaults(); },
    .read = &records::read_upload_config,
    .load_failure = "Failed to deserialize config: {}",
    .absent_line = "No upload settings found, using defaults",
    .loaded_line = "Upload settings loaded successfully",
    .saved_line = "Upload settings saved successfully"};

inline constexpr Setting<records::DownloadConfig> kDownload{
    .store_key = "download_settings",
    .defaults = [](unsigned) { return records::DownloadConfig::defaults(); },
    .read = &records::read_download_config,
    .load_failure = "Failed to deserialize config: {}",
    .absent_line = "No download settings found, using defaults",
    .loaded_line = "Download settings loaded successfully",
    .saved_line = "Download settings saved successfully"};

inline constexpr Setting<records::EnhancedCompressionConfig> kCompression{
    .store_key = "compression_settings",
    .defaults = &records::EnhancedCompressionConfig::defaults,
    .read = &records::read_compression_config,
    .load_failure = "Failed to deserialize config: {}",
    .absent_line = "No compression settings found, using defaults",
    .loaded_line = "Compression settings loaded successfully",
    .saved_line = "Compression settings saved successfully"};

// Read and written by the large upload's commands, which log only a save.
inline constexpr Setting<records::LargeUploadSettings> kLargeUpload{
    .store_key = "large_upload_settings",
    .defaults = [](unsigned) { return records::LargeUploadSettings::defaults(); },
    .read = &records::read_large_upload_settings,
    .load_failure = "Failed to deserialize: {}",
    .saved_line = "Large upload settings saved",
    .log_target = "lumenpost_lib::commands::large_upload",
    .save_failure = "Failed to save: {}"};

// Read and written by the HEIC conversion's commands, silently.
inline constexpr Setting<records::HeicConversionConfig> kHeicConversion{
    .store_key = "heic_conversion_config",
    .defaults = [](unsigned) { return records::HeicConversionConfig::defaults(); },
    .read = &records::read_heic_conversion_config,
    .load_failure = "Failed to deserialize config: {}",
    .store_failure = "Failed to access settings store: {}"};

namespace detail {

inline void log_line(std::string_view target, const char* line) {
  if (line) core::log::info(target, "{}", line);
}

template <class R>
std::expected<std::shared_ptr<core::Store>, std::string> settings_store(const core::App& app,
                                                                        const Setting<R>& s) {
  auto store = app.store(kSettingsFile);
  if (!store) return std::unexpected(fmt::format(fmt::runtime(s.store_failure), store.error()));
  return store;
}

}  // namespace detail

// The stored record, or its defaults while none is stored. A stored value that does not
// read is an error.
template <class R>
std::expected<R, std::string> load(const core::App& app, const Setting<R>& s) {
  auto store = detail::settings_store(app, s);
  if (!store) return std::unexpected(store.error());
  auto value = (*store)->get(s.store_key);
  if (!value) {
    detail::log_line(s.log_target, s.absent_line);
    return s.defaults(app.processor_count());
  }
  auto rec = s.read(*value);
  if (!rec) return std::unexpected(fmt::format(fmt::runtime(s.load_failure), rec.error()));
  detail::log_line(s.log_target, s.loaded_line);
  return rec;
}

// The stored record, or its defaults when none is stored or the stored value does not read;
// nothing is logged. Fails only when the settings file cannot be opened.
template <class R>
std::expected<R, std::string> load_or_defaults(const core::App& app, const Setting<R>& s) {
  auto store = detail::settings_store(app, s);
  if (!store) return std::unexpected(store.error());
  if (auto value = (*store)->get(s.store_key)) {
    if (auto rec = s.read(*value)) return rec;
  }
  return s.defaults(app.processor_count());
}

// Stores `record` under its key and writes the settings file.
template <class R>
std::expected<void, std::string> save(const core::App& app, const Setting<R>& s, const R& record) {
  auto store = detail::settings_store(app, s);
  if (!store) return std::unexpected(store.error());
  (*store)->set(s.store_key, records::to_json(record));
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format(fmt::runtime(s.save_failure), w.error()));
  detail::log_line(s.log_target, s.saved_line);
  return {};
}

// The threading preset rows of each area for `processors` logical processors.
Json compression_presets(unsigned processors);
Json upload_presets();
Json download_presets();

}  // namespace commands::settings
