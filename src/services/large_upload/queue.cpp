/*
 * Runs a list of large files through upload_large_file one by one and keeps the tally for the
 * operation session. Entries are first reduced to distinct paths, the session is opened, and its
 * id then goes into the object keys, which are fixed for the whole queue before the first upload.
 * A failed file is recorded and the loop goes on; a pause or cancel ends the loop, and the files
 * not reached count as skipped. The closing event and the session's final state both come from the
 * same counters.
 */
#include "services/large_upload/queue.hpp"

#include <fmt/format.h>

#include <limits>
#include <set>
#include <string_view>

#include "core/log.hpp"
#include "records/history.hpp"
#include "records/large_upload.hpp"

namespace services::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

// The result of emit is dropped, so an event that cannot be sent does not stop the queue.
void overall(const operation::OperationRun& run, std::uint32_t active, std::uint32_t completed,
             std::uint32_t failed, std::uint32_t total, const char* status) {
  (void)run.emit(kOverallEvent,
                 records::LargeUploadOverallProgress{active, completed, failed, total, status});
}

std::optional<std::uint64_t> entry_size(std::int64_t size) {
  // A negative size is recorded as absent; the cast would turn -1 into 18446744073709551615.
  if (size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

// `relative_path` with " (n)" before the extension of its last segment, or at its end when
// that segment has none (a leading dot starts a name, not an extension).
std::string numbered(const std::string& relative_path, std::uint32_t n) {
  const auto cut = relative_path.find_last_of("/\\");
  const std::size_t segment = cut == std::string::npos ? 0 : cut + 1;
  auto dot = relative_path.rfind('.');
  // A dot at or before the segment's start is no extension: "DCIM.v1/clip" has its dot at 4 and
  // its segment at 8, so the result is "DCIM.v1/clip (2)".
  if (dot == std::string::npos || dot <= segment) dot = relative_path.size();
  return fmt::format("{} ({}){}", relative_path.substr(0, dot), n, relative_path.substr(dot));
}

// The entries of the queue, each path once, in the order of their first place.
std::vector<const records::UploadFileEntry*> distinct_files(
    const std::vector<records::UploadFileEntry>& files) {
  // The views and the returned pointers refer into `files`, which must outlive them unchanged.
  std::set<std::string_view> seen;
  std::vector<const records::UploadFileEntry*> out;
  out.reserve(files.size());
  for (const auto& f : files)
    if (seen.insert(f.path).second) out.push_back(&f);
  return out;
}

}  // namespace

std::string large_object_key(const std::string& event_id, const std::string& folder,
                             const std::string& operation_session_id, const std::string& relative_path) {
  return fmt::format("{}/{}/large-uploads/{}/{}", event_id, folder, operation_session_id, relative_path);
}

std::vector<std::string> object_keys(const std::string& event_id, const std::string& folder,
                                     const std::string& operation_session_id,
                                     const std::vector<std::string>& relative_paths) {
  auto key_of = [&](const std::string& rel) {
    return large_object_key(event_id, folder, operation_session_id, rel);
  };
  // Every file's own key is held for the first file that has it, so a later number never
  // takes the key of a file named that way.
  std::set<std::string> taken;
  for (const auto& rel : relative_paths) taken.insert(key_of(rel));
  std::set<std::string> given;
  std::vector<std::string> keys;
  keys.reserve(relative_paths.size());
  for (const auto& rel : relative_paths) {
    std::string key = key_of(rel);
    if (given.contains(key)) {
      // With "a.mp4", "a.mp4", "a (2).mp4" the second file finds 2 reserved by the third and
      // becomes "a (3).mp4"; the third keeps its own key.
      for (std::uint32_t n = 2;; ++n) {
        key = key_of(numbered(rel, n));
        if (!taken.contains(key)) break;
      }
    }
    given.insert(key);
    // Without this, a third "a.mp4" would get the same number as the second.
    taken.insert(key);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::expected<void, std::string> run_queue(operation::OperationRun& run, const Env& env, const QueueJob& job,
                                           const Tuning& tuning) {
  const auto files = distinct_files(job.files);
  // Saturates rather than wraps when the count exceeds 32 bits.
  const auto total = static_cast<std::uint32_t>(
      std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max()));
  if (auto r = run.open(records::OperationType::LargeUpload,
                        {.event_id = job.event_id, .config = job.config_text, .total_files = total});
      !r)
    return std::unexpected(r.error());
  const std::string& session_id = run.session_id();
  std::vector<std::string> relative_paths;
  relative_paths.reserve(files.size());
  for (const auto* f : files) relative_paths.push_back(f->relative_path);
  // One key per file in the same order, so keys[i] belongs to files[i] below.
  const auto keys = object_keys(job.event_id, job.folder, session_id, relative_paths);

  std::uint32_t completed = 0, failed = 0;
  overall(run, 0, 0, 0, total, "uploading");
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& entry = *files[i];
    // Cancel is tested before pause, here and after the loop, so it wins when both are set.
    if (run.cancelled()) {
      core::log::info(kLog, "Large upload cancelled by user");
      break;
    }
    if (run.paused()) {
      core::log::info(kLog, "Large upload paused by user");
      break;
    }
    FileJob file{job.event_id, entry.path, keys[i], entry.name, session_id};
    FileOutcome out = upload_large_file(env, file, tuning);
    // Leaves before either counter moves: the interrupted file gets no row and counts as skipped.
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
    // Active stays 1 between files, even after the last; the closing event sets it to 0.
    overall(run, 1, completed, failed, total, "uploading");
  }

  auto& session = run.session();
  session.successful_files = completed;
  session.failed_files = failed;
  // Five files with two completed, one failed and a stop at the fourth give 5 - (2 + 1) = 2
  // skipped.
  session.skipped_files = total - (completed + failed);
  std::expected<void, std::string> stored;
  // The counts are set on the session before either ending stores it.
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
