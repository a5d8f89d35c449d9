#pragma once
// The handle on the history database "metadata.db".
//
// A `Database` holds one SQLite connection behind a mutex; copies of the handle share it
// (std::shared_ptr) and the last copy dropped closes it. Every method takes the mutex for
// its whole run (prepare, bind, step, read every row, commit) and never calls another
// method while holding it; the one exception is `record_uploaded_part`, which takes it once
// for each of its two statements. The connection is opened without SQLite's own mutex:
// ours is the only serialisation on it.
//
// Every open applies the schema (nine tables, ten indexes, created when missing) and the
// one migration, so any command creates the file on first use. Methods answer their result
// or the database error, and neither log (apart from the lines named below) nor retry.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records/history.hpp"
#include "services/db/sqlite.hpp"

namespace services::db {

inline constexpr const char* kDatabaseFile = "metadata.db";

// Current time in Unix seconds. The handle reads it for every time it writes or compares.
using Clock = std::function<std::int64_t()>;
std::int64_t system_now();

class Database {
 public:
  // Opens (creating when missing) the file at `path`, its folder included, and applies the
  // schema. `clock` defaults to the system clock.
  static Result<Database> open(const std::filesystem::path& path, Clock clock = {});

  const std::filesystem::path& path() const;

  // --- Operation sessions and their files ---
  Result<void> create_operation_session(const records::OperationSession& s) const;
  // Sets end_timestamp, status, the four counts and metadata; an unknown id changes nothing.
  Result<void> update_operation_session(const records::OperationSession& s) const;
  Result<std::optional<records::OperationSession>> get_session(std::string_view session_id) const;
  // Newest start first; each filter given is an exact comparison; limit 0 answers [].
  Result<std::vector<records::OperationSession>> get_sessions(std::optional<records::OperationType> type,
                                                              std::optional<std::string_view> event_id,
                                                              std::optional<std::uint32_t> limit) const;
  Result<void> insert_operation_file(const records::OperationFile& f) const;
  // One commit for the whole list; on any failure nothing of the list stays.
  Result<void> insert_operation_files(const std::vector<records::OperationFile>& files) const;
  // Oldest timestamp first.
  Result<std::vector<records::OperationFile>> get_session_files(
      std::string_view session_id, std::optional<records::FileStatus> status) const;
  Result<std::uint32_t> count_session_files_by_status(std::string_view session_id,
                                                      std::string_view status) const;
  // The error text most of the session's failed rows share (ties: the one recorded first),
  // or none when no failed row has a text.
  Result<std::optional<records::FailureReason>> most_frequent_failure(std::string_view session_id) const;

  // --- Retention purge and stuck-session repair ---
  // Deletes the rows of all nine tables older than `days` in one transaction (all or none).
  Result<void> cleanup_old_data(std::uint64_t days) const;
  // Deletes the sessions (and their files) that started more than `days` ago; a negative
  // number reaches into the future. Answers the number of sessions deleted.
  Result<std::uint32_t> delete_old_sessions(std::int64_t days) const;
  // Closes every session still "running" that no operation of this process is working on
  // (see live_sessions.hpp) as "cancelled", with counts recomputed from its file records.
  // Answers the number repaired.
  Result<std::uint32_t> fix_stuck_sessions() const;

  // --- file_metadata and hash_metadata ---
  Result<void> insert_file_metadata(const records::FileMetadata& m) const;
  Result<void> update_file_local_path(std::string_view id, std::string_view local_path) const;
  // The digest and the event id both compare without regard to ASCII case.
  Result<std::optional<records::FileMetadata>> find_file_metadata_by_md5(std::string_view md5,
                                                                         std::string_view event_id) const;
  Result<void> insert_hash(std::string_view event_id, std::string_view hash) const;
  // One transaction; on any failure nothing of the list stays.
  Result<void> insert_hashes(std::string_view event_id, const std::vector<std::string>& hashes) const;

  // The rows of one uploaded file, written as insert_file_metadata, insert_hashes (skipped
  // for an empty list) and insert_operation_file would write them one after another, with
  // the same outcome for each (a write that fails leaves the others stored), but in one
  // commit: one sync of the log instead of three.
  struct UploadedFileWrites {
    Result<void> file_metadata;
    Result<void> hashes;
    Result<void> operation_file;
  };
  UploadedFileWrites record_uploaded_file(const records::FileMetadata& m, std::string_view event_id,
                                          const std::vector<std::string>& hashes,
                                          const records::OperationFile& f) const;
  // Exact comparisons; stops at the first match.
  Result<bool> hash_exists(std::string_view event_id, std::string_view hash,
                           const std::vector<std::string>& alternatives) const;

  // --- compression_metadata ---
  // One transaction on a cached statement; logs "Batch inserted {} compression metadata records".
  Result<void> insert_compression_metadata_batch(
      const std::vector<records::CompressionMetadata>& batch) const;
  Result<bool> is_file_compressed(std::string_view input_file_path) const;
  Result<std::vector<records::CompressionMetadata>> get_compression_records_since(std::int64_t since) const;
  Result<records::CompressionStats> get_compression_stats() const;

  // --- heic_conversion_records ---
  Result<void> insert_heic_conversion_record(const records::HeicConversionRecord& r) const;
  Result<bool> is_heic_file_converted(std::string_view input_folder, std::string_view output_folder,
                                      std::string_view input_file_path) const;
  // One statement for the whole list: at most 32764 paths (the connection's parameter limit
  // is 32766); a longer list fails with SQLite's error. The answer is a set in no order.
  Result<std::vector<std::string>> get_converted_heic_files(std::string_view input_folder,
                                                            std::string_view output_folder,
                                                            const std::vector<std::string>& paths) const;

  // --- download_images ---
  Result<void> insert_download_image(const records::DownloadImage& img) const;
  Result<std::vector<records::DownloadImage>> get_download_images(std::string_view event_id) const;
  Result<void> mark_raw_downloaded(std::string_view uuid, std::string_view local_path) const;
  Result<void> mark_processed_downloaded(std::string_view uuid, std::string_view local_path) const;
  Result<void> clear_download_images(std::string_view event_id) const;

  // --- multipart_upload_sessions and multipart_upload_parts ---
  // INSERT OR REPLACE: an older row of the same id or the same (event, local path) goes,
  // and its parts with it (ON DELETE CASCADE), so the file starts afresh. `file_stamp` is
  // the file's stamp when the upload began, which a resume must find again.
  Result<void> create_multipart_session(std::string_view id, std::string_view event_id,
                                        std::string_view local_path, std::string_view r2_key,
                                        std::string_view upload_id, std::int64_t file_size,
                                        std::int64_t chunk_size, std::int32_t total_parts,
                                        std::optional<std::string_view> operation_session_id,
                                        std::string_view file_name,
                                        std::optional<std::string_view> file_stamp = std::nullopt) const;
  // The store's id of the upload, once CreateMultipartUpload has answered: a session is
  // recorded before that request is sent, with an empty upload id.
  Result<void> set_multipart_upload_id(std::string_view session_id, std::string_view upload_id) const;
  // Removes a session row with its parts: one recorded for a CreateMultipartUpload that
  // then failed, so the store holds nothing of it.
  Result<void> delete_multipart_session(std::string_view session_id) const;
  // Only "active" or "paused" sessions are found.
  Result<std::optional<records::ResumableMultipartSession>> find_resumable_multipart_session(
      std::string_view event_id, std::string_view local_path) const;
  // "active" and "paused" sessions, most recently updated first.
  Result<std::vector<records::MultipartSession>> get_recoverable_multipart_sessions(
      std::optional<std::string_view> event_id) const;
  // "completed" (exactly) also sets completed_at; an absent message clears the stored one.
  Result<void> update_multipart_session_status(std::string_view session_id, std::string_view status,
                                               std::optional<std::string_view> error_message) const;
  // Two statements, each under the mutex on its own: the part, then the session's updated_at.
  Result<void> record_uploaded_part(std::string_view session_id, std::int32_t part_number,
                                    std::string_view etag, std::int64_t size) const;
  Result<std::vector<records::UploadedPart>> get_uploaded_parts(std::string_view session_id) const;
  // Forgets a recorded part (one the store does not hold as recorded), so it is sent again.
  Result<void> forget_uploaded_part(std::string_view session_id, std::int32_t part_number) const;
  Result<std::set<std::int32_t>> get_uploaded_part_numbers(std::string_view session_id) const;
  Result<std::int64_t> get_uploaded_bytes(std::string_view session_id) const;

  struct Shared;  // the connection, its mutex and statement cache (database_internal.hpp)

 private:
  explicit Database(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
  std::shared_ptr<Shared> shared_;
};

// The number of `Database` connections of this process open on the file at `path`.
int open_handle_count(const std::filesystem::path& path);

// Deletes the database file with its "-journal", "-wal" and "-shm" companions, unless a
// `Database` of this process holds it open: on Linux an unlinked open file keeps taking
// that connection's writes, which would then vanish while every call reports success. A
// missing file is no failure. The error is the text to put after "Failed to delete
// database: ".
std::expected<void, std::string> delete_database_file(const std::filesystem::path& path);

}  // namespace services::db
