/*
 * Registers the command that uploads a folder of photos and the one that cancels it, together with
 * the progress event sent to the page. The two commands meet only in the shared CancelFlag:
 * upload_files clears it and hands it to the operation run, and cancel_upload raises it. An upload
 * gathers its settings, storage configuration and database first, returns the first error it
 * meets, and starts the run only when all three are there.
 */
#include "commands/db.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "services/operation/run.hpp"
#include "services/r2/config.hpp"
#include "services/upload/pipeline.hpp"

namespace commands::upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::upload";

struct UploadFilesArgs {
  std::string directory;
  std::string config;
  std::string eventId;
  std::optional<bool> checkDuplicates;
};
constexpr auto describe_record(std::type_identity<UploadFilesArgs>) {
  using A = UploadFilesArgs;
  using describe::member;
  return describe::record("UploadFilesArgs", member("directory", &A::directory, describe::Path{}),
                          member("config", &A::config), member("eventId", &A::eventId),
                          member("checkDuplicates", &A::checkDuplicates));
}

// The answer of a folder upload. Its figures reach the page through the progress events;
// the answer adds, when files failed, the reason most of them share, as their rows record it.
struct UploadRunOutcome {
  std::optional<records::FailureReason> failure_reason;
};
constexpr auto describe_record(std::type_identity<UploadRunOutcome>) {
  return describe::record("UploadRunOutcome", describe::member("failure_reason", &UploadRunOutcome::failure_reason));
}

// Uploads the photos of `directory` under the event.
std::expected<UploadRunOutcome, std::string> upload_files(Context& c, UploadFilesArgs& a) {
  // This copies the shared pointer, not the value, so the run watches the same atomic that
  // cancel_upload stores into.
  auto cancel = c.app.state<CancelFlag>()->flag;
  // A cancel left over from an earlier run ends here, while one that arrives during the loading
  // steps below stays set for this run.
  state::reset_cancel_flag(cancel);  // first, before anything can fail
  auto settings = settings::load(c.app, settings::kUpload);
  if (!settings) return std::unexpected(settings.error());
  core::log::info(kLog, "Using upload settings: max_concurrent={}, threading_mode={}",
                  settings->max_concurrent_uploads, records::to_string(settings->threading_mode));
  auto config = services::r2::read_r2_config(a.config);
  if (!config) return std::unexpected(config.error());
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());

  services::operation::OperationRun run(c.app, std::move(*db), {.cancel = cancel});
  // The directory and event id are moved out of the arguments, so neither may be read from `a`
  // after this; checkDuplicates is untouched.
  services::upload::RunParams params{std::move(a.directory), std::move(*config), std::move(a.eventId),
                                     *settings};
  auto done = services::upload::upload_folder(run, params, a.checkDuplicates.value_or(false));
  if (!done) return std::unexpected(done.error());
  return UploadRunOutcome{run.top_failure()};
}

void cancel_upload(Context& c, NoArgs&) {
  // Raises the flag and returns without waiting for the run to stop. With no upload running, the
  // next upload_files clears it again.
  c.app.state<CancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Upload cancellation requested");
}

}  // namespace

void register_commands(Registry& r) {
  r.add("cancel_upload", RunMode::Sync, cancel_upload);
  r.add("upload_files", RunMode::Task, upload_files);
  r.event(services::upload::kProgressEvent);
}

}  // namespace commands::upload
