#include "services/large_upload/queue.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "records/history.hpp"
#include "records/large_upload.hpp"

namespace services::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

void overall(const operation::OperationRun& run, std::uint32_t active, std::uint32_t completed,
             std::uint32_t failed, std::uint32_t total, const char* status) {
  (void)run.emit(kOverallEvent,
                 records::LargeUploadOverallProgress{active, completed, failed, total, status});
}

std::optional<std::uint64_t> entry_size(std::int64_t size) {
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

std::string large_object_key(const std::string& event_id, const std::string& folder,
                             const std::string& operation_session_id, const std::string& relative_path) {
  return fmt::format("{}/{}/large-uploads/{}/{}", event_id, folder, operation_session_id, relative_path);
}

std::expected<void, std::string> run_queue(operation::OperationRun& run, const Env& env, const QueueJob& job,
                                           const Tuning& tuning) {
  const auto total = static_cast<std::uint32_t>(
      std::min<std::size_t>(job.files.size(), std::numeric_limits<std::uint32_t>::max()));
  if (auto r = run.open(records::OperationType::LargeUpload,
                        {.event_id = job.event_id, .config = job.config_text, .total_files = total});
      !r)
    return std::unexpected(r.error());
  const std::string& session_id = run.session_id();

  std::uint32_t completed = 0, failed = 0;
  overall(run, 0, 0, 0, total, "uploading");
  for (const auto& entry : job.files) {
    if (run.cancelled()) {
      core::log::info(kLog, "Large upload cancelled by user");
      break;
    }
    if (run.paused()) {
      core::log::info(kLog, "Large upload paused by user");
      break;
    }
    FileJob file{job.event_id, entry.path,
                 large_object_key(job.event_id, job.folder, session_id, entry.relative_path), entry.name,
                 session_id};
    FileOutcome out = upload_large_file(env, file, tuning);
    if (out.kind == FileOutcome::Kind::Paused || out.kind == FileOutcome::Kind::Cancelled) {
      core::log::info(kLog, "Upload stopped for {}: {}", entry.name, out.message);
      break;
    }
    if (out.kind == FileOutcome::Kind::Completed) {
      ++completed;
      (void)run.record(records::OperationFile::success(
          session_id, entry.name, entry.path, entry_size(entry.size), entry_size(entry.size), run.now()));
    } else {
      ++failed;
      core::log::error(kLog, "Failed to upload {}: {}", entry.name, out.message);
      (void)run.record(records::OperationFile::failed(session_id, entry.name, entry.path, out.message,
                                                      entry_size(entry.size), run.now()));
    }
    overall(run, 1, completed, failed, total, "uploading");
  }

  auto& session = run.session();
  session.successful_files = completed;
  session.failed_files = failed;
  session.skipped_files = total - (completed + failed);
  std::expected<void, std::string> stored;
  if (run.paused() && !run.cancelled()) {
    overall(run, 0, completed, failed, total, "paused");
    stored = run.leave_running();
  } else {
    const auto status = operation::final_status(run.cancelled(), {.succeeded = completed, .failed = failed});
    overall(run, 0, completed, failed, total, records::to_string(status));
    stored = run.finish_as(status);
  }
  return stored;
}

}  // namespace services::large_upload
