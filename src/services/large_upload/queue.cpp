#include "services/large_upload/queue.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/log.hpp"
#include "records/history.hpp"
#include "records/large_upload.hpp"

namespace services::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

void overall(const Env& env, std::uint32_t active, std::uint32_t completed, std::uint32_t failed,
             std::uint32_t total, const char* status) {
  env.send(kOverallEvent, records::LargeUploadOverallProgress{active, completed, failed, total, status});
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

std::expected<void, std::string> run_queue(const Env& env, const QueueJob& job, const Tuning& tuning,
                                           const std::function<std::int64_t()>& now) {
  const auto total = static_cast<std::uint32_t>(
      std::min<std::size_t>(job.files.size(), std::numeric_limits<std::uint32_t>::max()));
  auto session = records::OperationSession::create(records::OperationType::LargeUpload, job.event_id,
                                                   std::nullopt, std::nullopt, job.config_text, now());
  session.total_files = total;
  if (auto r = env.db.create_operation_session(session); !r) return std::unexpected(r.error().message);

  std::uint32_t completed = 0, failed = 0;
  overall(env, 0, 0, 0, total, "uploading");
  for (const auto& entry : job.files) {
    if (env.cancel_flag->load()) {
      core::log::info(kLog, "Large upload cancelled by user");
      break;
    }
    if (env.pause_flag->load()) {
      core::log::info(kLog, "Large upload paused by user");
      break;
    }
    FileJob file{job.event_id, entry.path,
                 large_object_key(job.event_id, job.folder, session.session_id, entry.relative_path),
                 entry.name, session.session_id};
    FileOutcome out = upload_large_file(env, file, tuning);
    if (out.kind == FileOutcome::Kind::Paused || out.kind == FileOutcome::Kind::Cancelled) {
      core::log::info(kLog, "Upload stopped for {}: {}", entry.name, out.message);
      break;
    }
    if (out.kind == FileOutcome::Kind::Completed) {
      ++completed;
      (void)env.db.insert_operation_file(records::OperationFile::success(
          session.session_id, entry.name, entry.path, entry_size(entry.size), entry_size(entry.size), now()));
    } else {
      ++failed;
      core::log::error(kLog, "Failed to upload {}: {}", entry.name, out.message);
      (void)env.db.insert_operation_file(records::OperationFile::failed(
          session.session_id, entry.name, entry.path, out.message, entry_size(entry.size), now()));
    }
    overall(env, 1, completed, failed, total, "uploading");
  }

  session.successful_files = completed;
  session.failed_files = failed;
  session.skipped_files = total - (completed + failed);
  if (env.cancel_flag->load()) {
    session.cancel(now());
    overall(env, 0, completed, failed, total, "cancelled");
  } else if (env.pause_flag->load()) {
    overall(env, 0, completed, failed, total, "paused");
  } else if (failed > 0 && completed == 0) {
    session.fail(now());
    overall(env, 0, completed, failed, total, "failed");
  } else {
    session.complete(now());
    overall(env, 0, completed, failed, total, "completed");
  }
  if (auto r = env.db.update_operation_session(session); !r) return std::unexpected(r.error().message);
  return {};
}

}  // namespace services::large_upload
