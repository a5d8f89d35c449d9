#include "records/history.hpp"

#include <array>
#include <functional>

#include <fmt/format.h>

#include "util/json_read.hpp"
#include "util/uuid.hpp"

namespace records {
namespace {

constexpr std::array<const char*, 4> kTypeTexts = {"compression", "upload", "heic_conversion",
                                                   "large_upload"};
constexpr std::array<const char*, 4> kStatusTexts = {"running", "completed", "failed", "cancelled"};
constexpr std::array<const char*, 4> kStatusNames = {"Running", "Completed", "Failed", "Cancelled"};
constexpr std::array<const char*, 3> kFileStatusTexts = {"success", "failed", "skipped"};

template <class E, std::size_t N>
std::optional<E> match(std::string_view text, const std::array<const char*, N>& texts) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == texts[i]) return static_cast<E>(i);
  return std::nullopt;
}

template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

const char* to_string(OperationType v) { return kTypeTexts.at(static_cast<std::size_t>(v)); }
const char* to_string(SessionStatus v) { return kStatusTexts.at(static_cast<std::size_t>(v)); }
const char* to_string(FileStatus v) { return kFileStatusTexts.at(static_cast<std::size_t>(v)); }
const char* display_name(SessionStatus v) { return kStatusNames.at(static_cast<std::size_t>(v)); }

std::optional<OperationType> operation_type_from_str(std::string_view text) {
  return match<OperationType>(text, kTypeTexts);
}
std::optional<SessionStatus> session_status_from_str(std::string_view text) {
  return match<SessionStatus>(text, kStatusTexts);
}
std::optional<FileStatus> file_status_from_str(std::string_view text) {
  return match<FileStatus>(text, kFileStatusTexts);
}

FileMetadata FileMetadata::create(std::string event_id, std::string key, std::string md5_hash,
                                  const std::map<std::string, std::string>& extracted, std::int64_t size,
                                  std::string local_filename, std::string local_path,
                                  std::string last_modified, std::int64_t now) {
  FileMetadata m;
  Json entries = Json::object();
  for (const auto& [name, value] : extracted) entries[name] = value;
  m.extracted_metadata = entries.dump(-1, ' ', false, Json::error_handler_t::replace);
  m.id = util::uuid_v4();
  m.event_id = std::move(event_id);
  m.key = std::move(key);
  m.md5_hash = std::move(md5_hash);
  m.size = size;
  m.local_filename = std::move(local_filename);
  m.local_path = std::move(local_path);
  m.last_modified = std::move(last_modified);
  m.timestamp = now;
  m.synced = false;
  return m;
}

OperationSession OperationSession::create(OperationType type, std::optional<std::string> event_id,
                                          std::optional<std::string> input_folder,
                                          std::optional<std::string> output_folder,
                                          std::optional<std::string> config, std::int64_t now) {
  OperationSession s;
  s.session_id = util::uuid_v4();
  s.operation_type = type;
  s.event_id = std::move(event_id);
  s.start_timestamp = now;
  s.status = SessionStatus::Running;
  s.input_folder = std::move(input_folder);
  s.output_folder = std::move(output_folder);
  s.config = std::move(config);
  return s;
}

void OperationSession::complete(std::int64_t now) {
  status = SessionStatus::Completed;
  end_timestamp = now;
}
void OperationSession::fail(std::int64_t now) {
  status = SessionStatus::Failed;
  end_timestamp = now;
}
void OperationSession::cancel(std::int64_t now) {
  status = SessionStatus::Cancelled;
  end_timestamp = now;
}

OperationFile OperationFile::success(std::string session_id, std::string file_name,
                                     std::string file_path, std::optional<std::uint64_t> original_size,
                                     std::optional<std::uint64_t> processed_size, std::int64_t now) {
  OperationFile f;
  f.session_id = std::move(session_id);
  f.file_name = std::move(file_name);
  f.file_path = std::move(file_path);
  f.status = FileStatus::Success;
  f.original_size = original_size;
  f.processed_size = processed_size;
  f.timestamp = now;
  return f;
}

OperationFile OperationFile::failed(std::string session_id, std::string file_name, std::string file_path,
                                    std::string error_message, std::optional<std::uint64_t> original_size,
                                    std::int64_t now) {
  OperationFile f;
  f.session_id = std::move(session_id);
  f.file_name = std::move(file_name);
  f.file_path = std::move(file_path);
  f.status = FileStatus::Failed;
  f.error_message = std::move(error_message);
  f.original_size = original_size;
  f.timestamp = now;
  return f;
}

Json to_json(const OperationSession& r) {
  Json j = Json::object();
  j["session_id"] = r.session_id;
  j["operation_type"] = to_string(r.operation_type);
  j["event_id"] = opt(r.event_id);
  j["start_timestamp"] = r.start_timestamp;
  j["end_timestamp"] = opt(r.end_timestamp);
  j["status"] = to_string(r.status);
  j["total_files"] = r.total_files;
  j["successful_files"] = r.successful_files;
  j["failed_files"] = r.failed_files;
  j["skipped_files"] = r.skipped_files;
  j["input_folder"] = opt(r.input_folder);
  j["output_folder"] = opt(r.output_folder);
  j["config"] = opt(r.config);
  j["metadata"] = opt(r.metadata);
  return j;
}

Json to_json(const OperationFile& r) {
  Json j = Json::object();
  j["id"] = opt(r.id);
  j["session_id"] = r.session_id;
  j["file_name"] = r.file_name;
  j["file_path"] = r.file_path;
  j["status"] = to_string(r.status);
  j["reason"] = opt(r.reason);
  j["error_message"] = opt(r.error_message);
  j["original_size"] = opt(r.original_size);
  j["processed_size"] = opt(r.processed_size);
  j["timestamp"] = r.timestamp;
  return j;
}

Json to_json(const FileMetadata& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["event_id"] = r.event_id;
  j["key"] = r.key;
  j["md5_hash"] = r.md5_hash;
  j["extracted_metadata"] = r.extracted_metadata;
  j["size"] = r.size;
  j["local_filename"] = r.local_filename;
  j["local_path"] = r.local_path;
  j["last_modified"] = r.last_modified;
  j["timestamp"] = r.timestamp;
  j["synced"] = r.synced;
  return j;
}

Json to_json(const CompressionMetadata& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["input_file_path"] = r.input_file_path;
  j["output_file_path"] = r.output_file_path;
  j["input_md5_hash"] = r.input_md5_hash;
  j["output_md5_hash"] = opt(r.output_md5_hash);
  j["compression_config"] = r.compression_config;
  j["original_size"] = r.original_size;
  j["compressed_size"] = opt(r.compressed_size);
  j["compression_ratio"] = opt(r.compression_ratio);
  j["timestamp"] = r.timestamp;
  j["success"] = r.success;
  j["error_message"] = opt(r.error_message);
  return j;
}

Json to_json(const HeicConversionRecord& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["input_folder"] = r.input_folder;
  j["output_folder"] = r.output_folder;
  j["input_file_path"] = r.input_file_path;
  j["output_file_path"] = r.output_file_path;
  j["input_size"] = r.input_size;
  j["output_size"] = opt(r.output_size);
  j["timestamp"] = r.timestamp;
  j["success"] = r.success;
  j["error_message"] = opt(r.error_message);
  return j;
}

Json to_json(const DownloadImage& r) {
  Json j = Json::object();
  j["uuid"] = r.uuid;
  j["event_id"] = r.event_id;
  j["processed_image_link"] = r.processed_image_link;
  j["raw_image_path"] = opt(r.raw_image_path);
  j["processed_downloaded"] = r.processed_downloaded;
  j["raw_downloaded"] = r.raw_downloaded;
  j["local_processed_path"] = opt(r.local_processed_path);
  j["local_raw_path"] = opt(r.local_raw_path);
  j["timestamp"] = r.timestamp;
  return j;
}

Json to_json(const MultipartSession& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["event_id"] = r.event_id;
  j["local_path"] = r.local_path;
  j["r2_key"] = r.r2_key;
  j["upload_id"] = r.upload_id;
  j["file_size"] = r.file_size;
  j["chunk_size"] = r.chunk_size;
  j["total_parts"] = r.total_parts;
  j["status"] = r.status;
  j["operation_session_id"] = opt(r.operation_session_id);
  j["file_name"] = r.file_name;
  return j;
}

Json to_json(const ResumableMultipartSession& r) {
  Json j = Json::object();
  j["id"] = r.id;
  j["upload_id"] = r.upload_id;
  j["r2_key"] = r.r2_key;
  j["file_size"] = r.file_size;
  j["chunk_size"] = r.chunk_size;
  j["total_parts"] = r.total_parts;
  j["status"] = r.status;
  j["file_name"] = r.file_name;
  return j;
}

Json to_json(const UploadedPart& r) {
  Json j = Json::object();
  j["part_number"] = r.part_number;
  j["etag"] = r.etag;
  j["size"] = r.size;
  return j;
}

namespace {

using json_read::assign;
using json_read::Field;

template <class T, class R>
std::optional<std::string> assign_opt(std::optional<T>& slot, const Json& v,
                                      std::expected<R, std::string> (*read)(const Json&)) {
  if (v.is_null()) {
    slot.reset();
    return std::nullopt;
  }
  auto r = read(v);
  if (!r) return r.error();
  slot = static_cast<T>(std::move(*r));
  return std::nullopt;
}

// Fills `out` through `fields` (see json_read::read_struct: an array holds every field).
template <class R, std::size_t N>
std::expected<R, std::string> read_fields(const Json& v, const Field (&fields)[N], std::string_view name,
                                          R& out) {
  if (auto e = json_read::read_struct(v, name, fields)) return std::unexpected(*e);
  return std::move(out);
}

}  // namespace

std::expected<HeicConversionRecord, std::string> read_heic_conversion_record(const Json& v,
                                                                            const char* duplicate_key) {
  if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", duplicate_key));
  HeicConversionRecord r;
  const Field fields[] = {
      {"id", [&](const Json& x) { return assign(r.id, json_read::read_string(x)); }},
      {"input_folder", [&](const Json& x) { return assign(r.input_folder, json_read::read_path(x)); }},
      {"output_folder", [&](const Json& x) { return assign(r.output_folder, json_read::read_path(x)); }},
      {"input_file_path",
       [&](const Json& x) { return assign(r.input_file_path, json_read::read_path(x)); }},
      {"output_file_path",
       [&](const Json& x) { return assign(r.output_file_path, json_read::read_path(x)); }},
      {"input_size", [&](const Json& x) { return assign(r.input_size, json_read::read_u64(x)); }},
      {"output_size", [&](const Json& x) { return assign_opt(r.output_size, x, json_read::read_u64); },
       true},
      {"timestamp", [&](const Json& x) { return assign(r.timestamp, json_read::read_i64(x)); }},
      {"success", [&](const Json& x) { return assign(r.success, json_read::read_bool(x)); }},
      {"error_message",
       [&](const Json& x) { return assign_opt(r.error_message, x, json_read::read_string); }, true},
  };
  return read_fields(v, fields, "HeicConversionRecord", r);
}

std::expected<HeicConversionBatchResult, std::string> read_heic_conversion_batch_result(
    const Json& v, const char* duplicate_key) {
  if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", duplicate_key));
  HeicConversionBatchResult r;
  const Field fields[] = {
      {"total_files", [&](const Json& x) { return assign(r.total_files, json_read::read_u32(x)); }},
      {"successful", [&](const Json& x) { return assign(r.successful, json_read::read_u32(x)); }},
      {"failed", [&](const Json& x) { return assign(r.failed, json_read::read_u32(x)); }},
      {"skipped", [&](const Json& x) { return assign(r.skipped, json_read::read_u32(x)); }},
      {"total_input_size", [&](const Json& x) { return assign(r.total_input_size, json_read::read_u64(x)); }},
      {"total_output_size",
       [&](const Json& x) { return assign(r.total_output_size, json_read::read_u64(x)); }},
  };
  return read_fields(v, fields, "HeicConversionBatchResult", r);
}

}  // namespace records
