/*
 * Answers the commands that load, save and reset the stored settings and those that offer
 * threading presets. A load or save body hands one Setting constant to the shared templates in
 * settings.hpp, which open the store, convert the record and word the failures; only the reset
 * works on the store directly, because it concerns the whole file and not one key. The preset
 * commands store nothing: they compute counts from the mode and answer a list or a filled record,
 * which lasts only if a save command is then sent it. register_commands binds the bodies to their
 * command names, and the Registry reads their arguments through the describe_record beside each
 * argument struct.
 */
#include "commands/settings.hpp"

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "core/log.hpp"

namespace commands::settings {
namespace {

using records::ThreadingMode;

// The row is a positional array, [mode, description, concurrency], so the order of the three
// values is part of the answer; the page sees it untyped.
Json preset_row(ThreadingMode mode, const char* description, std::uint64_t concurrency) {
  return Json::array({records::to_string(mode), description, concurrency});
}

std::uint64_t compression_concurrency(ThreadingMode mode, unsigned n) {
  switch (mode) {
    // With 2 processors or fewer this gives 2, and with 8 it gives 3, so the count never drops
    // below 2.
    case ThreadingMode::Conservative: return n <= 2 ? 2 : 3;
    case ThreadingMode::Balanced:
    // Custom shares Balanced's count here only for the preset list; apply_threading_preset_cmd
    // handles Custom itself and does not call this function for it.
    case ThreadingMode::Custom: return records::clamp_count(n, 4, 6);
    case ThreadingMode::Aggressive: return records::clamp_count(n, 6, 10);
  }
  // Reached only by a mode value that no case lists.
  return 4;
}

// Shared by uploads and downloads, so a changed number affects both. `custom` counts only in
// Custom mode: Conservative with 50 still gives 8, while Custom with 50 gives 50 and Custom
// without a number gives 16. A given 0 is a value, so it is kept and not replaced by 16.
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
  // The quoted name is the JSON key the caller must send: `settings` for the app record, but
  // `config` for the other three.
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
  // The initial value does not make the key optional: only std::optional members may be missing or
  // null, so a request must name a mode.
  ThreadingMode threadingMode = ThreadingMode::Balanced;
  // Used only in Custom mode; the other modes ignore it.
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
  // When nothing is stored yet this answers the defaults without writing them, so the key stays
  // absent until a save.
  return load(c.app, kApp);
}
std::expected<records::UploadConfig, std::string> load_upload_settings_cmd(Context& c, NoArgs&) {
  return load(c.app, kUpload);
}
std::expected<records::DownloadConfig, std::string> load_download_settings_cmd(Context& c, NoArgs&) {
  return load(c.app, kDownload);
}
std::expected<records::EnhancedCompressionConfig, std::string> load_compression_settings_cmd(Context& c,
                                                                                             NoArgs&) {
  // These defaults are built from the processor count, so until a record is saved the answer
  // depends on the machine.
  return load(c.app, kCompression);
}

std::expected<void, std::string> save_app_settings_cmd(Context& c, SaveAppSettingsArgs& a) {
  // The record replaces everything under its key; nothing is merged with the earlier value, so the
  // caller must send the full record.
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
  // Worded here because no single Setting, with its own failure text, applies to the whole file.
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  (*store)->clear();
  // Clearing must come before this save, which writes the emptied store to the file. Later loads
  // then find no key and answer defaults, and that includes every record kept in settings.json.
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save cleared store: {}", w.error()));
  core::log::info(kSettingsLog, "All settings (compression, upload, and app) have been reset to defaults");
  return {};
}

Answer get_threading_presets_cmd(Context& c, NoArgs&) { return compression_presets(c.app.processor_count()); }
Answer get_upload_threading_presets_cmd(Context&, NoArgs&) { return upload_presets(); }
Answer get_download_threading_presets_cmd(Context&, NoArgs&) { return download_presets(); }

records::EnhancedCompressionConfig apply_threading_preset_cmd(Context& c, ApplyThreadingPresetArgs& a) {
  unsigned n = c.app.processor_count();
  ThreadingMode mode = a.threadingMode;
  // Starts from the defaults, not the stored record, so the fields other than the mode and the
  // count do not carry over from earlier saved settings.
  records::EnhancedCompressionConfig r = records::EnhancedCompressionConfig::defaults(n);
  r.threading_mode = mode;
  // Custom takes the caller's number, or the processor count when none is given: with 12
  // processors and no maxThreads the result is 12.
  r.max_concurrent_compression =
      mode == ThreadingMode::Custom ? a.maxThreads.value_or(n) : compression_concurrency(mode, n);
  return r;
}

records::UploadConfig apply_upload_threading_preset_cmd(Context&, ApplyUploadThreadingPresetArgs& a) {
  records::UploadConfig r;
  r.threading_mode = a.threadingMode;
  // The count is derived from r.threading_mode, so the mode must be assigned first. Aggressive
  // gives 64 whatever maxUploads says.
  r.max_concurrent_uploads = transfer_concurrency(r.threading_mode, a.maxUploads);
  return r;
}

records::DownloadConfig apply_download_threading_preset_cmd(Context&, ApplyDownloadThreadingPresetArgs& a) {
  records::DownloadConfig r;
  r.threading_mode = a.threadingMode;
  // Same order as for uploads: the mode is set before the count is read from it. Custom with
  // maxDownloads 24 gives 24.
  r.max_concurrent_downloads = transfer_concurrency(r.threading_mode, a.maxDownloads);
  return r;
}

// Answers freshly built defaults for this machine's processor count; saved app settings are not
// consulted.
records::AppSettings get_system_info_cmd(Context& c, NoArgs&) {
  return records::AppSettings::defaults(c.app.processor_count());
}

}  // namespace

// The counts come from the same function that apply_threading_preset_cmd uses for the modes other
// than Custom, so a listed count equals the applied one.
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

// The counts are literals that repeat transfer_concurrency, and the descriptions repeat them once
// more, so a change to a mode's number has to be made in all three places. Custom shows 16, the
// fallback when no number is given.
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

// Holds its own copy of the numbers, separate from the upload rows, and must also agree with
// transfer_concurrency.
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

// Each add deduces the argument and answer types from the body's signature, so changing a
// signature also changes what the command accepts and the page types generated for it.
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
