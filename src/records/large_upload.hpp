#pragma once
// The records of large multipart uploads that reach the page: the per-file progress event,
// the overall progress event and one recoverable (unfinished) upload. Each JSON form lists
// every member in declared order.
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "records/describe.hpp"

namespace records {

// Payload of "large-upload-progress": how one file of a large upload is doing.
struct LargeUploadProgress {
  std::string session_id;  // the file's multipart session row
  std::string file_path;
  std::string file_name;
  std::int32_t part_number = 0;  // parts finished so far, stored ones included
  std::int32_t total_parts = 0;
  std::int64_t bytes_uploaded = 0;
  std::int64_t total_bytes = 0;
  double speed_bps = 0.0;  // bytes per second of the current run; null when not finite
  std::string status;      // "uploading", "paused", "cancelled", "failed", "completed"
  std::optional<std::string> error;
};
constexpr auto describe_record(std::type_identity<LargeUploadProgress>) {
  using R = LargeUploadProgress;
  using describe::member;
  return describe::record(
      "LargeUploadProgress", member("session_id", &R::session_id), member("file_path", &R::file_path),
      member("file_name", &R::file_name), member("part_number", &R::part_number),
      member("total_parts", &R::total_parts), member("bytes_uploaded", &R::bytes_uploaded),
      member("total_bytes", &R::total_bytes), member("speed_bps", &R::speed_bps, describe::Finite{}),
      member("status", &R::status), member("error", &R::error));
}

// Payload of "large-upload-overall": how the queue of one start_large_upload call is doing.
struct LargeUploadOverallProgress {
  std::uint32_t active_uploads = 0;
  std::uint32_t completed = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::string status;  // "uploading", "completed", "failed", "cancelled", "paused"
};
constexpr auto describe_record(std::type_identity<LargeUploadOverallProgress>) {
  using R = LargeUploadOverallProgress;
  using describe::member;
  return describe::record("LargeUploadOverallProgress", member("active_uploads", &R::active_uploads),
                          member("completed", &R::completed), member("failed", &R::failed),
                          member("total", &R::total), member("status", &R::status));
}

// One unfinished upload ("active" or "paused") that can be resumed or discarded.
struct RecoverableSession {
  std::string session_id;
  std::string event_id;
  std::string local_path;
  std::string r2_key;
  std::string file_name;
  std::int64_t file_size = 0;
  std::int64_t completed_bytes = 0;  // sum of the stored parts' sizes
  std::int32_t completed_parts = 0;  // distinct stored part numbers
  std::int32_t total_parts = 0;
  std::string status;
  double progress = 0.0;  // completed_bytes / file_size * 100, 0 for an empty file
};
constexpr auto describe_record(std::type_identity<RecoverableSession>) {
  using R = RecoverableSession;
  using describe::member;
  return describe::record(
      "RecoverableSession", member("session_id", &R::session_id), member("event_id", &R::event_id),
      member("local_path", &R::local_path), member("r2_key", &R::r2_key), member("file_name", &R::file_name),
      member("file_size", &R::file_size), member("completed_bytes", &R::completed_bytes),
      member("completed_parts", &R::completed_parts), member("total_parts", &R::total_parts),
      member("status", &R::status), member("progress", &R::progress, describe::Finite{}));
}

using describe::to_json;

}  // namespace records
