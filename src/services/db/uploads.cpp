// The upload side's records: file_metadata and hash_metadata (duplicate checks), and the
// multipart upload sessions with their parts (resumable large uploads).
#include "services/db/database.hpp"
#include "services/db/database_internal.hpp"

#include <array>
#include <functional>

namespace services::db {
namespace {

// The insert and the lookup by digest share this list. It names eleven columns, matching ?1 to ?11
// in the insert, so a new column also needs a new placeholder and a matching bound value.
#define FILE_METADATA_COLUMNS                                                                          \
  "id, event_id, key, md5_hash, extracted_metadata, size, local_filename, local_path, last_modified, " \
  "timestamp, synced"

// With OR IGNORE a row that breaks a uniqueness rule is skipped and the statement still succeeds,
// so a hash already recorded keeps its first timestamp.
constexpr const char* kInsertHash =
    "INSERT OR IGNORE INTO hash_metadata (event_id, hash, timestamp) VALUES (?1, ?2, ?3)";

// The statements of the writes below, run with the handle's lock held.
Result<void> write_file_metadata(Database::Shared& db, const records::FileMetadata& m) {
  // OR REPLACE removes the conflicting row and writes a whole new one, so each listed column,
  // local_path included, takes its value from `m` and nothing of the old row is merged in.
  auto st = db.cached("INSERT OR REPLACE INTO file_metadata (" FILE_METADATA_COLUMNS
                      ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(bind_record(*st, m));
  return st->run();
}

// Runs one cached statement once per hash, all with the same `now`. It opens no transaction of its
// own: when the third of five inserts fails, the first two are still pending, and the caller's
// transaction or savepoint has to undo them.
Result<void> write_hashes(Database::Shared& db, std::string_view event_id,
                          const std::vector<std::string>& hashes, std::int64_t now) {
  auto st = db.cached(kInsertHash);
  if (!st) return std::unexpected(st.error());
  for (const auto& h : hashes) {
    // SQLite refuses to bind to a statement that has been stepped and not reset, so this has to
    // come before the bind on each pass after the first.
    st->reset();
    CORVANE_DB_TRY(st->bind_all(event_id, h, now));
    CORVANE_DB_TRY(st->run());
  }
  return {};
}

// Runs `write` inside the open transaction of `db` as a savepoint of its own: a failure
// undoes what it wrote and nothing else.
template <class Write>
Result<void> in_savepoint(Database::Shared& db, Write&& write) {
  sqlite3* conn = db.conn.get();
  // Without the savepoint a failed write could not be undone alone, so `write` is not run at all.
  if (auto r = db.exec_cached("SAVEPOINT one_write"); !r) return r;
  auto r = write();
  // Some failures make SQLite roll back the whole transaction, which turns autocommit on again.
  // The savepoint is then gone too, and there is nothing left to go back to.
  if (!r && !sqlite3_get_autocommit(conn)) (void)db.exec_cached("ROLLBACK TO one_write");
  // ROLLBACK TO undoes the changes but leaves the savepoint in place, so it is released after a
  // failure as well as after a success. Inside the outer transaction a release commits nothing
  // yet; it merges the changes into that transaction.
  if (!sqlite3_get_autocommit(conn)) (void)db.exec_cached("RELEASE one_write");
  return r;
}

}  // namespace

Result<void> Database::insert_file_metadata(const records::FileMetadata& m) const {
  std::lock_guard lock(shared_->mutex);
  return write_file_metadata(*shared_, m);
}

// The placeholders run in the opposite order to the arguments: ?1 is the path and ?2 the id. An id
// without a row changes nothing and still counts as success.
Result<void> Database::update_file_local_path(std::string_view id, std::string_view local_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st = shared_->cached("UPDATE file_metadata SET local_path = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(local_path, id));
  return st->run();
}

Result<std::optional<records::FileMetadata>> Database::find_file_metadata_by_md5(
    std::string_view md5, std::string_view event_id) const {
  // Rows of objects listed without an ETag hold the empty text, which is no digest.
  if (md5.empty()) return std::optional<records::FileMetadata>();
  std::lock_guard lock(shared_->mutex);
  // md5_hash compares by its column's NOCASE collation, event_id by the one named here.
  auto st = shared_->cached("SELECT " FILE_METADATA_COLUMNS
                            " FROM file_metadata WHERE md5_hash = ? and event_id = ? COLLATE NOCASE");
  // `st` is declared after `lock` and so destroyed before it, which means the shared statement is
  // reset while the mutex is still held. The other methods here that use cached statements rely on
  // the same order.
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(md5, event_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // Only the first row is read. No match is a success with an empty optional, kept apart from a
  // database error.
  if (!*row) return std::optional<records::FileMetadata>();
  auto m = row_to<records::FileMetadata>(*st);
  if (!m) return std::unexpected(m.error());
  return std::optional<records::FileMetadata>(std::move(*m));
}

Result<void> Database::insert_hash(std::string_view event_id, std::string_view hash) const {
  const std::int64_t now = shared_->now();  // read before the lock
  std::lock_guard lock(shared_->mutex);
  auto st = shared_->cached(kInsertHash);
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(event_id, hash, now));
  return st->run();
}

Result<void> Database::insert_hashes(std::string_view event_id,
                                     const std::vector<std::string>& hashes) const {
  if (hashes.empty()) return {};
  const std::int64_t now = shared_->now();  // one time for the whole list, read before the lock
  std::lock_guard lock(shared_->mutex);
  // One transaction makes the list all or nothing and needs a single commit instead of one per
  // hash. Being declared after `lock`, it also rolls back before the mutex is released.
  auto tx = Transaction::begin(shared_->conn.get(), &shared_->cache);
  if (!tx) return std::unexpected(tx.error());
  CORVANE_DB_TRY(write_hashes(*shared_, event_id, hashes, now));  // a failure drops `tx`: nothing stays
  return tx->commit();
}

// Makes three writes with a separate result for each, in one transaction where possible. Each
// write has its own savepoint, so if only the hashes fail, the file metadata and the operation
// file are still committed and just `out.hashes` holds an error. If the shared transaction cannot
// begin or is lost on the way, the writes not yet tried run in transactions of their own. The lock
// is held throughout, so no other holder of the mutex gets between them.
Database::UploadedFileWrites Database::record_uploaded_file(const records::FileMetadata& m,
                                                            std::string_view event_id,
                                                            const std::vector<std::string>& hashes,
                                                            const records::OperationFile& f) const {
  const std::int64_t now = shared_->now();
  std::lock_guard lock(shared_->mutex);
  sqlite3* db = shared_->conn.get();
  UploadedFileWrites out;
  // The lambdas capture by reference, which holds because they are run before this function
  // returns.
  std::vector<std::function<Result<void>()>> writes = {
      [&] { return write_file_metadata(*shared_, m); },
      [&]() -> Result<void> {
        return hashes.empty() ? Result<void>{} : write_hashes(*shared_, event_id, hashes, now);
      },
      [&] { return write_operation_file(*shared_, f); }};
  // Has to keep the order of `writes`, as `k` indexes both.
  std::array<Result<void>*, 3> results = {&out.file_metadata, &out.hashes, &out.operation_file};

  auto tx = Transaction::begin(db, &shared_->cache);
  // `k` is the next write to try and is shared by both loops. If the transaction never begins it
  // stays 0, and the second loop does all three.
  std::size_t k = 0;
  if (tx) {
    for (; k < writes.size(); ++k) {
      *results[k] = in_savepoint(*shared_, writes[k]);
      // Example: the hashes (k = 1) end the transaction. The metadata result (j = 0) had succeeded
      // but is undone, so it takes the error of the hashes; `k` becomes 2 and the operation file
      // is written by the last loop.
      if (sqlite3_get_autocommit(db)) {
        // The failure ended the transaction (a full disk, an I/O error): what was written
        // before it is gone as well, and the writes left run on their own.
        for (std::size_t j = 0; j < k; ++j)
          if (*results[j]) *results[j] = std::unexpected(results[k]->error());
        ++k;
        break;
      }
    }
    // When the last write itself ended the transaction, `k` is also 3 but autocommit is on again.
    // No commit is tried then, and the loop below has nothing left to do.
    if (k == writes.size() && !sqlite3_get_autocommit(db)) {
      // A failed commit undoes all three writes, so each result that was a success takes the
      // commit's error. A write that had failed earlier keeps its own, more exact error.
      if (auto c = tx->commit(); !c)
        for (auto* r : results)
          if (*r) *r = std::unexpected(c.error());
      return out;
    }
  }
  // Here each write stands alone: a failed one leaves `own` uncommitted, so its destructor rolls
  // it back before the next begins. `tx` may still exist, but its rollback first looks for an open
  // transaction and finds none by then.
  for (; k < writes.size(); ++k) {
    auto own = Transaction::begin(db, &shared_->cache);
    *results[k] = own ? writes[k]() : Result<void>(std::unexpected(own.error()));
    if (own && *results[k]) *results[k] = own->commit();
  }
  return out;
}

// Tries `hash` first and then the alternatives in order, stopping at the first match or the first
// error. An error is passed on, never reported as "not there".
Result<bool> Database::hash_exists(std::string_view event_id, std::string_view hash,
                                   const std::vector<std::string>& alternatives) const {
  std::lock_guard lock(shared_->mutex);
  // COUNT(*) gives one row even when nothing matches, so the answer lies in the number and not in
  // whether a row came.
  auto st = shared_->cached("SELECT COUNT(*) FROM hash_metadata WHERE event_id = ? AND hash = ?");
  if (!st) return std::unexpected(st.error());
  auto known = [&](std::string_view h) -> Result<bool> {
    // The empty text stands for "no digest" (an object listed without an ETag, an empty
    // EXIF entry): it never matches, or every such photo would pass for one already there.
    if (h.empty()) return false;
    // The same statement serves each candidate, so the previous query has to be reset before new
    // values can be bound.
    st->reset();
    CORVANE_DB_TRY(st->bind_all(event_id, h));
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto n = st->i64(0);
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  };
  auto first = known(hash);
  // Covers two cases with one return: an error, or a hit that makes the alternatives unnecessary.
  if (!first || *first) return first;
  for (const auto& alt : alternatives) {
    auto r = known(alt);
    if (!r || *r) return r;
  }
  return false;
}

Result<void> Database::create_multipart_session(std::string_view id, std::string_view event_id,
                                                std::string_view local_path, std::string_view r2_key,
                                                std::string_view upload_id, std::int64_t file_size,
                                                std::int64_t chunk_size, std::int32_t total_parts,
                                                std::optional<std::string_view> operation_session_id,
                                                std::string_view file_name,
                                                std::optional<std::string_view> file_stamp) const {
  // One reading serves both created_at and updated_at, so a new session starts with the two equal.
  const std::int64_t now = shared_->now();
  std::lock_guard lock(shared_->mutex);
  // Foreign keys are on, so the replace of an older row takes its parts with it.
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "INSERT OR REPLACE INTO multipart_upload_sessions (id, event_id, local_path, r2_key, "
                    "upload_id, file_size, chunk_size, total_parts, status, operation_session_id, "
                    "file_name, created_at, updated_at, file_stamp) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'active', ?9, ?10, ?11, ?12, ?13)");
  if (!st) return std::unexpected(st.error());
  // The status is a literal in the statement, so the numbering passes over it: total_parts is ?8
  // and operation_session_id, the column after status, is ?9. `now` is given twice, for ?11 and
  // ?12. An optional without a value is bound as NULL.
  CORVANE_DB_TRY(st->bind_all(id, event_id, local_path, r2_key, upload_id, file_size, chunk_size, total_parts,
                              operation_session_id, file_name, now, now, file_stamp));
  return st->run();
}

// Also moves updated_at, which puts the session first in get_recoverable_multipart_sessions. An
// unknown session id updates no row and is not an error.
Result<void> Database::set_multipart_upload_id(std::string_view session_id,
                                               std::string_view upload_id) const {
  const std::int64_t now = shared_->now();
  std::lock_guard lock(shared_->mutex);
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "UPDATE multipart_upload_sessions SET upload_id = ?1, updated_at = ?2 WHERE id = ?3");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(upload_id, now, session_id));
  return st->run();
}

// Deleting a session that does not exist succeeds too, so a repeated call does no harm.
Result<void> Database::delete_multipart_session(std::string_view session_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(), "DELETE FROM multipart_upload_sessions WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  return st->run();
}

// Only active and paused sessions count; one with another status, such as completed, is treated as
// absent. The query has no ORDER BY, so if several sessions match the same event and path, SQLite
// decides which one comes first.
Result<std::optional<records::ResumableMultipartSession>> Database::find_resumable_multipart_session(
    std::string_view event_id, std::string_view local_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "SELECT id, upload_id, r2_key, file_size, chunk_size, total_parts, status, file_name, "
                    "file_stamp FROM multipart_upload_sessions "
                    "WHERE event_id = ? AND local_path = ? AND status IN ('active', 'paused')");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(event_id, local_path));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<records::ResumableMultipartSession>();
  auto s = row_to<records::ResumableMultipartSession>(*st);
  if (!s) return std::unexpected(s.error());
  return std::optional<records::ResumableMultipartSession>(std::move(*s));
}

// Lists active and paused sessions, the most recently updated first, for one event or for all of
// them. Both texts select the same columns in the same order because their rows are built by the
// same code.
Result<std::vector<records::MultipartSession>> Database::get_recoverable_multipart_sessions(
    std::optional<std::string_view> event_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(
      shared_->conn.get(),
      event_id ? "SELECT id, event_id, local_path, r2_key, upload_id, file_size, chunk_size, total_parts, "
                 "status, operation_session_id, file_name FROM multipart_upload_sessions "
                 "WHERE status IN ('active', 'paused') AND event_id = ? ORDER BY updated_at DESC"
               : "SELECT id, event_id, local_path, r2_key, upload_id, file_size, chunk_size, total_parts, "
                 "status, operation_session_id, file_name FROM multipart_upload_sessions "
                 "WHERE status IN ('active', 'paused') ORDER BY updated_at DESC");
  if (!st) return std::unexpected(st.error());
  // The text without an event has no placeholder, and binding to it would fail with a range error.
  if (event_id) CORVANE_DB_TRY(st->bind(1, *event_id));
  return all_rows<records::MultipartSession>(*st);
}

// Only "completed" writes completed_at; other statuses leave that column as it was. Both branches
// set error_message, so a call without a message clears an earlier one to NULL.
Result<void> Database::update_multipart_session_status(std::string_view session_id, std::string_view status,
                                                       std::optional<std::string_view> error_message) const {
  const std::int64_t now = shared_->now();
  std::lock_guard lock(shared_->mutex);
  if (status == "completed") {
    auto st = Stmt::prepare(shared_->conn.get(),
                            "UPDATE multipart_upload_sessions SET status = ?1, updated_at = ?2, "
                            "completed_at = ?3, error_message = ?4 WHERE id = ?5");
    if (!st) return std::unexpected(st.error());
    CORVANE_DB_TRY(st->bind_all(status, now, now, error_message, session_id));
    return st->run();
  }
  auto st = Stmt::prepare(shared_->conn.get(),
                          "UPDATE multipart_upload_sessions SET status = ?1, updated_at = ?2, "
                          "error_message = ?3 WHERE id = ?4");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(status, now, error_message, session_id));
  return st->run();
}

// Stores the part, then marks its session as just updated. These are two separate statements
// without a common transaction: if the second fails, the caller gets an error although the part is
// already recorded. Calling again is fine, as OR REPLACE lets the new row take the place of a
// conflicting old one.
Result<void> Database::record_uploaded_part(std::string_view session_id, std::int32_t part_number,
                                            std::string_view etag, std::int64_t size) const {
  const std::int64_t now = shared_->now();
  {
    std::lock_guard lock(shared_->mutex);
    auto st = Stmt::prepare(shared_->conn.get(),
                            "INSERT OR REPLACE INTO multipart_upload_parts (session_id, part_number, etag, "
                            "size, uploaded_at) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!st) return std::unexpected(st.error());
    CORVANE_DB_TRY(st->bind_all(session_id, part_number, etag, size, now));
    CORVANE_DB_TRY(st->run());
  }
  // The mutex is released in between, so the parts of one file recorded by several part
  // tasks may interleave their two statements.
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "UPDATE multipart_upload_sessions SET updated_at = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(now, session_id));
  return st->run();
}

// Returns the parts in ascending part number, whatever order they were recorded in.
Result<std::vector<records::UploadedPart>> Database::get_uploaded_parts(std::string_view session_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT part_number, etag, size FROM multipart_upload_parts WHERE session_id = ? "
                          "ORDER BY part_number");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  return all_rows<records::UploadedPart>(*st);
}

// Once its row is gone the part no longer appears in get_uploaded_parts or
// get_uploaded_part_numbers, and its size drops out of get_uploaded_bytes.
Result<void> Database::forget_uploaded_part(std::string_view session_id, std::int32_t part_number) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "DELETE FROM multipart_upload_parts WHERE session_id = ?1 AND part_number = ?2");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(session_id, part_number));
  return st->run();
}

// Built on get_uploaded_parts, so it must not be called with the handle's lock held, and an error
// while reading the parts fails the whole call instead of giving a partial set.
Result<std::set<std::int32_t>> Database::get_uploaded_part_numbers(std::string_view session_id) const {
  auto parts = get_uploaded_parts(session_id);  // takes the mutex itself
  if (!parts) return std::unexpected(parts.error());
  std::set<std::int32_t> out;
  for (const auto& p : *parts) out.insert(p.part_number);
  return out;
}

Result<std::int64_t> Database::get_uploaded_bytes(std::string_view session_id) const {
  std::lock_guard lock(shared_->mutex);
  // SUM over no rows is NULL, which i64 would refuse as a wrong type; COALESCE turns it into 0 for
  // a session without parts. Parts of 500, 500 and 120 bytes give 1120. A sum beyond 64 bits makes
  // SQLite fail the step, so it is returned as an error.
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT COALESCE(SUM(size), 0) FROM multipart_upload_parts WHERE session_id = ?");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  return st->i64(0);
}

}  // namespace services::db
