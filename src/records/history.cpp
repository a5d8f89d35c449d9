/*
 * Maps the history enums to and from their stored texts, fills new session, file-outcome and
 * upload records, and reads the two HEIC records the page sends. Both text directions share one
 * table per enum, indexed by enumerator value, so what to_string writes the matching parser reads
 * back. The factories start from the header's defaults and set only what their case knows; callers
 * pass the clock in as `now`. A session begins in create and ends through complete, fail or
 * cancel.
 */
#include "records/history.hpp"

#include <array>

#include <fmt/format.h>

#include "util/uuid.hpp"

namespace records {
namespace {

// Position is the enumerator's value: "heic_conversion" sits at index 2 because HeicConversion is
// 2. Reordering a table would change the meaning of texts already stored. A new enumerator needs
// its text and a larger array length together, since an unfilled slot would be a null pointer that
// match then compares as text.
constexpr std::array<const char*, 4> kTypeTexts = {"compression", "upload", "heic_conversion",
                                                   "large_upload"};
constexpr std::array<const char*, 4> kStatusTexts = {"running", "completed", "failed", "cancelled"};
// For display_name only; session_status_from_str does not accept these capitalised forms.
constexpr std::array<const char*, 4> kStatusNames = {"Running", "Completed", "Failed", "Cancelled"};
constexpr std::array<const char*, 3> kFileStatusTexts = {"success", "failed", "skipped"};

// Casts the index of the first equal text to E, which needs enumerators that count up from 0
// without gaps. Nothing ties E to its table, so callers must pair them: "failed" is 2 in
// kStatusTexts but 1 in kFileStatusTexts.
template <class E, std::size_t N>
std::optional<E> match(std::string_view text, const std::array<const char*, N>& texts) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == texts[i]) return static_cast<E>(i);
  return std::nullopt;
}

}  // namespace

// at() makes a value outside the enum, such as 4 cast to OperationType, throw std::out_of_range
// instead of reading past the table.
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
  // Starts as an object so that an empty map gives "{}" and not "null".
  Json entries = Json::object();
  for (const auto& [name, value] : extracted) entries[name] = value;
  // Indent -1 keeps the text on one line. The replace handler puts U+FFFD in place of invalid
  // UTF-8, where the default handler would throw and lose the whole record.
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
  // The file counts stay 0, and end_timestamp and metadata stay empty.
  s.status = SessionStatus::Running;
  s.input_folder = std::move(input_folder);
  s.output_folder = std::move(output_folder);
  s.config = std::move(config);
  return s;
}

// None of the three enders looks at the current status, so the last call decides both status and
// end time. The file counts are left alone.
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

OperationFile OperationFile::success(std::string session_id, std::string file_name, std::string file_path,
                                     std::optional<std::uint64_t> original_size,
                                     std::optional<std::uint64_t> processed_size, std::int64_t now) {
  OperationFile f;
  f.session_id = std::move(session_id);
  f.file_name = std::move(file_name);
  f.file_path = std::move(file_path);
  f.status = FileStatus::Success;
  // An unknown size stays empty, which keeps it distinct from a file of 0 bytes.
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
  // A failure's text goes in error_message and a skip's in reason; the other field stays empty, as
  // does processed_size in both cases.
  f.error_message = std::move(error_message);
  f.original_size = original_size;
  f.timestamp = now;
  return f;
}

OperationFile OperationFile::skipped(std::string session_id, std::string file_name, std::string file_path,
                                     std::string reason, std::optional<std::uint64_t> original_size,
                                     std::int64_t now) {
  OperationFile f;
  f.session_id = std::move(session_id);
  f.file_name = std::move(file_name);
  f.file_path = std::move(file_path);
  f.status = FileStatus::Skipped;
  f.reason = std::move(reason);
  f.original_size = original_size;
  f.timestamp = now;
  return f;
}

std::expected<HeicConversionRecord, std::string> read_heic_conversion_record(const Json& v,
                                                                             const char* duplicate_key) {
  // Tested first because a parsed object holds each key once, so read_record could not notice the
  // repeat. The sender's repeated `id` gives "duplicate field `id`", even if other fields are also
  // wrong.
  if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", duplicate_key));
  return describe::read_record<HeicConversionRecord>(v);
}

std::expected<HeicConversionBatchResult, std::string> read_heic_conversion_batch_result(
    const Json& v, const char* duplicate_key) {
  if (duplicate_key) return std::unexpected(fmt::format("duplicate field `{}`", duplicate_key));
  return describe::read_record<HeicConversionBatchResult>(v);
}

}  // namespace records
