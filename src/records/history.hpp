#pragma once
// The records of the history database that cross modules: operation sessions and their file
// outcomes, uploaded-file metadata, compression records, HEIC conversion records, download
// images and multipart upload sessions. Each has one JSON form that lists every field in
// declared order (an absent optional as null).
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/describe.hpp"
#include "util/json.hpp"

namespace records {

// Stored, filtered and answered as their lower-case texts.
enum class OperationType { Compression = 0, Upload = 1, HeicConversion = 2, LargeUpload = 3 };
enum class SessionStatus { Running = 0, Completed = 1, Failed = 2, Cancelled = 3 };
enum class FileStatus { Success = 0, Failed = 1, Skipped = 2 };

const char* to_string(OperationType v);
const char* to_string(SessionStatus v);
const char* to_string(FileStatus v);
constexpr const char* enum_name(std::type_identity<OperationType>) { return "OperationType"; }
constexpr int enum_size(std::type_identity<OperationType>) { return 4; }
constexpr const char* enum_name(std::type_identity<SessionStatus>) { return "SessionStatus"; }
constexpr int enum_size(std::type_identity<SessionStatus>) { return 4; }
constexpr const char* enum_name(std::type_identity<FileStatus>) { return "FileStatus"; }
constexpr int enum_size(std::type_identity<FileStatus>) { return 3; }

// The name of a status in log lines: "Running", "Completed", "Failed", "Cancelled".
const char* display_name(SessionStatus v);

// Exact, case-sensitive matches of the texts above; anything else (untrimmed, other case,
// empty) is no value.
std::optional<OperationType> operation_type_from_str(std::string_view text);
std::optional<SessionStatus> session_status_from_str(std::string_view text);
std::optional<FileStatus> file_status_from_str(std::string_view text);

// Each record's description follows it; its JSON form lists every member in declared order
// (an absent optional as null), and the database stores the members in the same order.
using describe::absent_ok;
using describe::member;
using describe::Path;

// One operation run (a compression run, an upload, a large upload, a HEIC conversion run).
struct OperationSession {
  std::string session_id;  // random UUID v4, lower-case hyphenated
  OperationType operation_type = OperationType::Compression;
  std::optional<std::string> event_id;
  std::int64_t start_timestamp = 0;  // Unix seconds (UTC)
  std::optional<std::int64_t> end_timestamp;
  SessionStatus status = SessionStatus::Running;
  std::uint32_t total_files = 0;
  std::uint32_t successful_files = 0;
  std::uint32_t failed_files = 0;
  std::uint32_t skipped_files = 0;
  std::optional<std::string> input_folder;
  std::optional<std::string> output_folder;
  std::optional<std::string> config;  // JSON text; never carries credentials
  std::optional<std::string> metadata;

  // A new running session with a fresh id, started at `now` (Unix seconds). Throws when
  // the random source fails.
  static OperationSession create(OperationType type, std::optional<std::string> event_id,
                                 std::optional<std::string> input_folder,
                                 std::optional<std::string> output_folder, std::optional<std::string> config,
                                 std::int64_t now);
  // Each sets the status and end_timestamp = now, in memory only; the owner stores it.
  void complete(std::int64_t now);
  void fail(std::int64_t now);
  void cancel(std::int64_t now);
};
constexpr auto describe_record(std::type_identity<OperationSession>) {
  using R = OperationSession;
  return describe::record(
      "OperationSession", member("session_id", &R::session_id), member("operation_type", &R::operation_type),
      member("event_id", &R::event_id), member("start_timestamp", &R::start_timestamp),
      member("end_timestamp", &R::end_timestamp), member("status", &R::status),
      member("total_files", &R::total_files), member("successful_files", &R::successful_files),
      member("failed_files", &R::failed_files), member("skipped_files", &R::skipped_files),
      member("input_folder", &R::input_folder), member("output_folder", &R::output_folder),
      member("config", &R::config), member("metadata", &R::metadata));
}

// The failure text that most of a session's failed files share, and how many share it.
struct FailureReason {
  std::string reason;
  std::uint32_t count = 0;
};
constexpr auto describe_record(std::type_identity<FailureReason>) {
  using R = FailureReason;
  return describe::record("FailureReason", member("reason", &R::reason), member("count", &R::count));
}

// One file outcome within a session.
struct OperationFile {
  std::optional<std::int64_t> id;  // assigned by the database on insert
  std::string session_id;
  std::string file_name;
  std::string file_path;
  FileStatus status = FileStatus::Success;
  std::optional<std::string> reason;
  std::optional<std::string> error_message;
  std::optional<std::uint64_t> original_size;
  std::optional<std::uint64_t> processed_size;
  std::int64_t timestamp = 0;

  static OperationFile success(std::string session_id, std::string file_name, std::string file_path,
                               std::optional<std::uint64_t> original_size,
                               std::optional<std::uint64_t> processed_size, std::int64_t now);
  static OperationFile failed(std::string session_id, std::string file_name, std::string file_path,
                              std::string error_message, std::optional<std::uint64_t> original_size,
                              std::int64_t now);
  static OperationFile skipped(std::string session_id, std::string file_name, std::string file_path,
                               std::string reason, std::optional<std::uint64_t> original_size,
                               std::int64_t now);
};
constexpr auto describe_record(std::type_identity<OperationFile>) {
  using R = OperationFile;
  return describe::record("OperationFile", member("id", &R::id), member("session_id", &R::session_id),
                          member("file_name", &R::file_name), member("file_path", &R::file_path),
                          member("status", &R::status), member("reason", &R::reason),
                          member("error_message", &R::error_message),
                          member("original_size", &R::original_size),
                          member("processed_size", &R::processed_size), member("timestamp", &R::timestamp));
}

// One object that the upload side uploaded or found in the store for an event.
struct FileMetadata {
  std::string id;
  std::string event_id;
  std::string key;
  std::string md5_hash;
  std::string extracted_metadata;  // JSON object text
  std::int64_t size = 0;
  std::string local_filename;
  std::string local_path;
  std::string last_modified;  // "%Y-%m-%d %H:%M:%S UTC" (uploaded) or RFC 3339 "...Z" (synced)
  std::int64_t timestamp = 0;
  bool synced = false;

  // A new record with a fresh id, made at `now` (Unix seconds), not yet synced. The
  // extracted entries become a compact JSON object ("{}" when there are none). Throws
  // when the random source fails.
  static FileMetadata create(std::string event_id, std::string key, std::string md5_hash,
                             const std::map<std::string, std::string>& extracted, std::int64_t size,
                             std::string local_filename, std::string local_path, std::string last_modified,
                             std::int64_t now);
};
constexpr auto describe_record(std::type_identity<FileMetadata>) {
  using R = FileMetadata;
  return describe::record("FileMetadata", member("id", &R::id), member("event_id", &R::event_id),
                          member("key", &R::key), member("md5_hash", &R::md5_hash),
                          member("extracted_metadata", &R::extracted_metadata), member("size", &R::size),
                          member("local_filename", &R::local_filename), member("local_path", &R::local_path),
                          member("last_modified", &R::last_modified), member("timestamp", &R::timestamp),
                          member("synced", &R::synced));
}

// One compressed file.
struct CompressionMetadata {
  std::string id;
  std::string input_file_path;
  std::string output_file_path;
  std::string input_md5_hash;
  std::optional<std::string> output_md5_hash;
  std::string compression_config;  // JSON object text
  std::uint64_t original_size = 0;
  std::optional<std::uint64_t> compressed_size;
  std::optional<double> compression_ratio;
  std::int64_t timestamp = 0;
  bool success = false;
  std::optional<std::string> error_message;
};
constexpr auto describe_record(std::type_identity<CompressionMetadata>) {
  using R = CompressionMetadata;
  return describe::record(
      "CompressionMetadata", member("id", &R::id), member("input_file_path", &R::input_file_path),
      member("output_file_path", &R::output_file_path), member("input_md5_hash", &R::input_md5_hash),
      member("output_md5_hash", &R::output_md5_hash), member("compression_config", &R::compression_config),
      member("original_size", &R::original_size), member("compressed_size", &R::compressed_size),
      member("compression_ratio", &R::compression_ratio), member("timestamp", &R::timestamp),
      member("success", &R::success), member("error_message", &R::error_message));
}

// The four figures of the compression statistics.
struct CompressionStats {
  std::uint32_t total_compressions = 0;
  std::uint32_t successful_compressions = 0;
  std::uint64_t total_input_size = 0;
  std::uint64_t total_compressed_size = 0;
};
constexpr auto describe_record(std::type_identity<CompressionStats>) {
  using R = CompressionStats;
  return describe::record("CompressionStats", member("total_compressions", &R::total_compressions),
                          member("successful_compressions", &R::successful_compressions),
                          member("total_input_size", &R::total_input_size),
                          member("total_compressed_size", &R::total_compressed_size));
}

// One converted HEIC file as the page reports it.
struct HeicConversionRecord {
  std::string id;
  std::string input_folder;
  std::string output_folder;
  std::string input_file_path;
  std::string output_file_path;
  std::uint64_t input_size = 0;
  std::optional<std::uint64_t> output_size;
  std::int64_t timestamp = 0;
  bool success = false;
  std::optional<std::string> error_message;
};
// Read from the page: `output_size` and `error_message` may be absent as well as null.
constexpr auto describe_record(std::type_identity<HeicConversionRecord>) {
  using R = HeicConversionRecord;
  return describe::record(
      "HeicConversionRecord", member("id", &R::id), member("input_folder", &R::input_folder, Path{}),
      member("output_folder", &R::output_folder, Path{}),
      member("input_file_path", &R::input_file_path, Path{}),
      member("output_file_path", &R::output_file_path, Path{}), member("input_size", &R::input_size),
      absent_ok("output_size", &R::output_size), member("timestamp", &R::timestamp),
      member("success", &R::success), absent_ok("error_message", &R::error_message));
}

// The totals of one HEIC conversion run, as the page reports them when the run ends.
struct HeicConversionBatchResult {
  std::uint32_t total_files = 0;
  std::uint32_t successful = 0;
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;            // already converted, left out of the run
  std::uint64_t total_input_size = 0;   // bytes
  std::uint64_t total_output_size = 0;  // bytes
};
constexpr auto describe_record(std::type_identity<HeicConversionBatchResult>) {
  using R = HeicConversionBatchResult;
  return describe::record("HeicConversionBatchResult", member("total_files", &R::total_files),
                          member("successful", &R::successful), member("failed", &R::failed),
                          member("skipped", &R::skipped), member("total_input_size", &R::total_input_size),
                          member("total_output_size", &R::total_output_size));
}

// One image of an event's download list.
struct DownloadImage {
  std::string uuid;
  std::string event_id;
  std::string processed_image_link;
  std::optional<std::string> raw_image_path;
  bool processed_downloaded = false;
  bool raw_downloaded = false;
  std::optional<std::string> local_processed_path;
  std::optional<std::string> local_raw_path;
  std::int64_t timestamp = 0;
};
constexpr auto describe_record(std::type_identity<DownloadImage>) {
  using R = DownloadImage;
  return describe::record(
      "DownloadImage", member("uuid", &R::uuid), member("event_id", &R::event_id),
      member("processed_image_link", &R::processed_image_link), member("raw_image_path", &R::raw_image_path),
      member("processed_downloaded", &R::processed_downloaded), member("raw_downloaded", &R::raw_downloaded),
      member("local_processed_path", &R::local_processed_path), member("local_raw_path", &R::local_raw_path),
      member("timestamp", &R::timestamp));
}

// A stored multipart upload session, as listed for recovery.
struct MultipartSession {
  std::string id;
  std::string event_id;
  std::string local_path;
  std::string r2_key;
  std::string upload_id;
  std::int64_t file_size = 0;
  std::int64_t chunk_size = 0;
  std::int32_t total_parts = 0;
  std::string status;
  std::optional<std::string> operation_session_id;
  std::string file_name;
};
constexpr auto describe_record(std::type_identity<MultipartSession>) {
  using R = MultipartSession;
  return describe::record(
      "MultipartSession", member("id", &R::id), member("event_id", &R::event_id),
      member("local_path", &R::local_path), member("r2_key", &R::r2_key), member("upload_id", &R::upload_id),
      member("file_size", &R::file_size), member("chunk_size", &R::chunk_size),
      member("total_parts", &R::total_parts), member("status", &R::status),
      member("operation_session_id", &R::operation_session_id), member("file_name", &R::file_name));
}

// What is needed to resume one file.
struct ResumableMultipartSession {
  std::string id;
  std::string upload_id;
  std::string r2_key;
  std::int64_t file_size = 0;
  std::int64_t chunk_size = 0;
  std::int32_t total_parts = 0;
  std::string status;
  std::string file_name;
  // The file's stamp when the upload began (util::stamp_text); none on rows stored before
  // it was kept.
  std::optional<std::string> file_stamp;
};
constexpr auto describe_record(std::type_identity<ResumableMultipartSession>) {
  using R = ResumableMultipartSession;
  return describe::record("ResumableMultipartSession", member("id", &R::id),
                          member("upload_id", &R::upload_id), member("r2_key", &R::r2_key),
                          member("file_size", &R::file_size), member("chunk_size", &R::chunk_size),
                          member("total_parts", &R::total_parts), member("status", &R::status),
                          member("file_name", &R::file_name), member("file_stamp", &R::file_stamp));
}

struct UploadedPart {
  std::int32_t part_number = 0;
  std::string etag;
  std::int64_t size = 0;
};
constexpr auto describe_record(std::type_identity<UploadedPart>) {
  using R = UploadedPart;
  return describe::record("UploadedPart", member("part_number", &R::part_number), member("etag", &R::etag),
                          member("size", &R::size));
}

using describe::to_json;

// Reads a record sent by the page. `duplicate_key` names a key that the sender gave twice
// (nullptr when none); such a record is refused. Members that name no field are ignored;
// `output_size` and `error_message` may be missing or null.
std::expected<HeicConversionRecord, std::string> read_heic_conversion_record(const Json& v,
                                                                             const char* duplicate_key);

// Reads the page's batch result: an object with all six fields (other members ignored) or an
// array of the six values in declared order. A key given twice (`duplicate_key`), a missing
// field, or a value that is not a whole number within its field's width refuses it.
std::expected<HeicConversionBatchResult, std::string> read_heic_conversion_batch_result(
    const Json& v, const char* duplicate_key);

}  // namespace records
