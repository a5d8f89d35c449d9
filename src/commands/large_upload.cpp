#include <fmt/format.h>

#include "commands/registry.hpp"
#include "records/discovery.hpp"
#include "records/settings.hpp"
#include "services/file/large_files.hpp"
#include "services/file/walk.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace commands::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

using describe::member;

struct DirectoryArgs {
  std::string directory;
};
constexpr auto describe_record(std::type_identity<DirectoryArgs>) {
  return describe::record("DirectoryArgs", member("directory", &DirectoryArgs::directory, describe::Path{}));
}

struct DiscardLargeUploadSessionArgs {
  std::string sessionId;
  std::string config;
};
constexpr auto describe_record(std::type_identity<DiscardLargeUploadSessionArgs>) {
  using A = DiscardLargeUploadSessionArgs;
  return describe::record("DiscardLargeUploadSessionArgs", member("sessionId", &A::sessionId),
                          member("config", &A::config));
}

struct GetRecoverableSessionsArgs {
  std::optional<std::string> eventId;
};
constexpr auto describe_record(std::type_identity<GetRecoverableSessionsArgs>) {
  return describe::record("GetRecoverableSessionsArgs",
                          member("eventId", &GetRecoverableSessionsArgs::eventId));
}

struct SaveLargeUploadSettingsArgs {
  records::LargeUploadSettings settings;
};
constexpr auto describe_record(std::type_identity<SaveLargeUploadSettingsArgs>) {
  return describe::record("SaveLargeUploadSettingsArgs",
                          member("settings", &SaveLargeUploadSettingsArgs::settings));
}

struct StartLargeUploadArgs {
  std::string config;
  std::string eventId;
  std::vector<records::UploadFileEntry> files;
};
constexpr auto describe_record(std::type_identity<StartLargeUploadArgs>) {
  using A = StartLargeUploadArgs;
  return describe::record("StartLargeUploadArgs", member("config", &A::config),
                          member("eventId", &A::eventId), member("files", &A::files, Unique{}));
}

void pause_large_upload(Context& c, NoArgs&) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload pause requested");
}

void cancel_large_upload(Context& c, NoArgs&) {
  c.app.state<state::LargeUploadCancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload cancel requested");
}

void resume_large_upload_flag(Context& c, NoArgs&) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(false, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload resume flag set");
}

// Walks inside the command's own task.
std::expected<std::vector<records::UploadFileEntry>, std::string> discover_large_files(Context&,
                                                                                       DirectoryArgs& a) {
  using services::file::LargeScanError;
  auto found = services::file::scan_large_files(a.directory);
  if (!found) {
    const auto& e = found.error();
    switch (e.kind) {
      case LargeScanError::Kind::NotFound:
        return std::unexpected(fmt::format("Directory does not exist: {}", e.path));
      case LargeScanError::Kind::ReadDir:
        return std::unexpected(
            fmt::format("Failed to read directory {}: {}", e.path, services::file::os_error_text(e.error)));
      case LargeScanError::Kind::ReadEntry:
        return std::unexpected(
            fmt::format("Failed to read entry: {}", services::file::os_error_text(e.error)));
    }
  }
  return std::move(*found);
}

}  // namespace

void register_commands(Registry& r) {
  r.add("discover_large_files", RunMode::Task, discover_large_files);
  r.add("pause_large_upload", RunMode::Sync, pause_large_upload);
  r.add("cancel_large_upload", RunMode::Sync, cancel_large_upload);
  r.add("resume_large_upload_flag", RunMode::Sync, resume_large_upload_flag);
  r.declare<DiscardLargeUploadSessionArgs>("discard_large_upload_session", RunMode::Task);
  r.declare<GetRecoverableSessionsArgs>("get_recoverable_sessions", RunMode::Task);
  r.declare<NoArgs>("load_large_upload_settings", RunMode::Task);
  r.declare<SaveLargeUploadSettingsArgs>("save_large_upload_settings", RunMode::Task);
  r.declare<StartLargeUploadArgs>("start_large_upload", RunMode::Task);
}

}  // namespace commands::large_upload
