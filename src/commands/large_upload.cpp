/*
 * Runs the large-upload commands: finding files in a directory, starting the queue, steering it
 * while it runs, listing and discarding recoverable sessions, and loading and saving the settings.
 * A start reads the store config, opens the database, loads the settings and hands the lot to
 * run_queue, whose result is the command's answer. Pause, resume and cancel do not call the queue:
 * they write two flags kept in the app state, and a start passes those same flags to its run.
 * Discarding builds its own client and takes its retry count from the saved settings.
 */
#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "records/discovery.hpp"
#include "records/large_upload.hpp"
#include "records/settings.hpp"
#include "services/file/large_files.hpp"
#include "services/file/walk.hpp"
#include "services/large_upload/queue.hpp"
#include "services/large_upload/recovery.hpp"
#include "services/operation/run.hpp"
#include "services/r2/client.hpp"
#include "services/r2/config.hpp"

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
  return describe::record("GetRecoverableSessionsArgs", member("eventId", &GetRecoverableSessionsArgs::eventId));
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

// Parts retry on their own fixed waits, so each request is sent once. A cancel abandons the
// requests in flight.
services::r2::Client large_upload_client(const services::r2::R2Config& config,
                                         const state::SharedFlag& cancel = {}) {
  services::r2::ClientOptions options;
  options.max_attempts = 1;
  options.cancel = cancel;
  return services::r2::create_r2_client(config, options);
}

std::expected<void, std::string> start_large_upload(Context& c, StartLargeUploadArgs& a) {
  // These flags belong to the app state and outlast a single upload, so both are lowered first;
  // otherwise a cancel from the previous upload would still be raised when this run begins. This
  // happens before any check, so a start that then fails on its config has already dropped an
  // earlier pause or cancel.
  auto cancel = c.app.state<state::LargeUploadCancelFlag>()->flag;
  auto pause = c.app.state<state::LargeUploadPauseFlag>()->flag;
  cancel->store(false);
  pause->store(false);
  auto config = services::r2::read_r2_config(a.config);
  if (!config) return std::unexpected(config.error());
  auto db = open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto client = large_upload_client(*config, cancel);
  // Unlike release_store, an upload does not fall back to default settings: a failed load ends the
  // command before a job is built.
  auto settings = settings::load(c.app, settings::kLargeUpload);
  if (!settings) return std::unexpected(settings.error());

  // The job carries the settings as JSON text, while tuning and env take their numbers from the
  // same loaded record, so the three agree. The file list is moved in, so a.files must not be read
  // after this.
  services::large_upload::QueueJob job{a.eventId, config->folder, records::to_json(*settings).dump(),
                                       std::move(a.files)};
  services::large_upload::Tuning tuning{settings->chunk_size_mb, settings->parallel_parts,
                                        settings->retry_attempts};
  services::operation::OperationRun run(c.app, *db, {.cancel = cancel, .pause = pause});
  const core::App* app = &c.app;
  // env takes over the client and the database handle; later code must reach both through env, not
  // through the locals. It also keeps a pointer to run, so run has to be declared earlier and stay
  // alive until run_queue returns.
  services::large_upload::Env env{
      std::move(client),       config->bucket,
      std::move(*db),          &run,
      &c.app.tasks(),          [app](std::chrono::milliseconds d) { app->sleep_for(d); },
      settings->retry_attempts};
  return services::large_upload::run_queue(run, env, job, tuning);
}

// Requests that release an upload retry as the upload's own do. Settings that cannot be read
// do not stop a release: the default retries apply.
services::large_upload::Store release_store(const core::App& app, const services::r2::Client& client,
                                            const services::r2::R2Config& config) {
  auto settings = settings::load_or_defaults(app, settings::kLargeUpload);
  // The fallback reads the count from a default-constructed record, so the default is defined in
  // one place only.
  const std::uint32_t retries =
      settings ? settings->retry_attempts : records::LargeUploadSettings{}.retry_attempts;
  // The sleep callback is returned inside the Store and outlives this call, so it captures a copy
  // of the pointer. Capturing the local by reference would dangle; as written, only the app has to
  // outlive the Store.
  const core::App* at = &app;
  return {client, config.bucket, retries, [at](std::chrono::milliseconds d) { at->sleep_for(d); }};
}

std::expected<std::vector<records::RecoverableSession>, std::string> get_recoverable_sessions(
    Context& c, GetRecoverableSessionsArgs& a) {
  auto db = open_db(c.app);
  if (!db) return std::unexpected(db.error());
  return services::large_upload::list_recoverable_sessions(*db, a.eventId);
}

std::expected<void, std::string> discard_large_upload_session(Context& c, DiscardLargeUploadSessionArgs& a) {
  auto config = services::r2::read_r2_config(a.config);
  if (!config) return std::unexpected(config.error());
  auto db = open_db(c.app);
  if (!db) return std::unexpected(db.error());
  // No cancel flag is passed, so a cancel raised for an upload, which stays raised until the next
  // start, does not abandon the requests of a discard.
  auto client = large_upload_client(*config);
  return services::large_upload::discard_session(*db, release_store(c.app, client, *config), a.sessionId);
}

std::expected<records::LargeUploadSettings, std::string> load_large_upload_settings(Context& c, NoArgs&) {
  return settings::load(c.app, settings::kLargeUpload);
}

std::expected<void, std::string> save_large_upload_settings(Context& c, SaveLargeUploadSettingsArgs& a) {
  return settings::save(c.app, settings::kLargeUpload, a.settings);
}

void pause_large_upload(Context& c, NoArgs&) {
  // Only raises the flag and returns without waiting for the run to react. It stays raised until a
  // resume or the next start lowers it.
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload pause requested");
}

void cancel_large_upload(Context& c, NoArgs&) {
  // No command lowers this flag except the next start; a resume clears the pause flag alone, so it
  // cannot undo a cancel.
  c.app.state<state::LargeUploadCancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload cancel requested");
}

void resume_large_upload_flag(Context& c, NoArgs&) {
  // Lowers the pause flag and nothing more: it starts no queue, so it matters only to a run that
  // is still alive and holds the flag.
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
    // Each kind has to return here. A new kind without its own case would fall through to the
    // dereference below, where found holds no value.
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
  // The three flag commands run as Sync since they only store a flag and write a log line; the
  // commands that reach the disk, the database or the network run as Task.
  r.add("pause_large_upload", RunMode::Sync, pause_large_upload);
  r.add("cancel_large_upload", RunMode::Sync, cancel_large_upload);
  r.add("resume_large_upload_flag", RunMode::Sync, resume_large_upload_flag);
  r.add("discard_large_upload_session", RunMode::Task, discard_large_upload_session);
  r.add("get_recoverable_sessions", RunMode::Task, get_recoverable_sessions);
  r.add("load_large_upload_settings", RunMode::Task, load_large_upload_settings);
  r.add("save_large_upload_settings", RunMode::Task, save_large_upload_settings);
  r.add("start_large_upload", RunMode::Task, start_large_upload);
  r.event(services::large_upload::kFileProgressEvent);
  r.event(services::large_upload::kOverallEvent);
}

}  // namespace commands::large_upload
