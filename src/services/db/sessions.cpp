// operation_sessions and operation_files: storing and reading sessions and file outcomes,
// the retention purge of all tables and the stuck-session repair.
#include <limits>

#include <fmt/format.h>

#include "services/db/database.hpp"
#include "services/db/database_internal.hpp"
#include "services/db/live_sessions.hpp"
#include "core/log.hpp"

namespace services::db {
namespace {

using records::FileStatus;
using records::OperationFile;
using records::OperationSession;

// The order is that of the members of OperationSession, because bind_record and row_to both go by
// position. It is a macro so that the preprocessor can place it between string literals, which
// then join into one statement.
#define SESSION_COLUMNS                                                                         \
  "session_id, operation_type, event_id, start_timestamp, end_timestamp, status, total_files, " \
  "successful_files, failed_files, skipped_files, input_folder, output_folder, config, metadata"

// Used for reading only, again in member order. The insert in write_operation_file spells out its
// own list, which lacks the id.
#define FILE_COLUMNS                                                                     \
  "id, session_id, file_name, file_path, status, reason, error_message, original_size, " \
  "processed_size, timestamp"

constexpr std::int64_t kSecondsPerDay = 86400;

// Answers the single number of a COUNT query. It takes the bare connection and no lock, so the
// caller must already hold the mutex. Pass `status` only when `sql` has a second placeholder,
// since SQLite refuses to bind a parameter that the statement lacks.
Result<std::uint32_t> count_files(sqlite3* db, std::string_view sql, std::string_view session_id,
                                  std::optional<std::string_view> status) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  if (status) CORVANE_DB_TRY(st->bind(2, *status));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) without GROUP BY gives one row even when nothing matches, so an empty session counts
  // as 0 and does not end here.
  if (!*row) return std::unexpected(Error{SQLITE_ERROR, "Query returned no rows"});
  return st->u32(0);
}

}  // namespace

// A plain INSERT, unlike the OR REPLACE used for download images: a row that breaks a unique
// constraint is answered as an error and the stored one stays.
Result<void> Database::create_operation_session(const OperationSession& s) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "INSERT INTO operation_sessions (" SESSION_COLUMNS
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(bind_record(*st, s));
  return st->run();
}

// Type, event, start time, folders and config are not part of the statement, so changes to them in
// `s` are not stored.
Result<void> Database::update_operation_session(const OperationSession& s) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "UPDATE operation_sessions SET end_timestamp = ?1, status = ?2, total_files = ?3, "
                          "successful_files = ?4, failed_files = ?5, skipped_files = ?6, metadata = ?7 "
                          "WHERE session_id = ?8");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(s.end_timestamp, records::to_string(s.status), s.total_files,
                              s.successful_files, s.failed_files, s.skipped_files, s.metadata, s.session_id));
  return st->run();
}

// A missing session is an empty optional, while a failed step or an unreadable column is an error,
// so callers can tell the two apart.
Result<std::optional<OperationSession>> Database::get_session(std::string_view session_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT " SESSION_COLUMNS " FROM operation_sessions WHERE session_id = ?");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<OperationSession>();
  auto s = row_to<OperationSession>(*st);
  if (!s) return std::unexpected(s.error());
  return std::optional<OperationSession>(std::move(*s));
}

Result<std::vector<OperationSession>> Database::get_sessions(std::optional<records::OperationType> type,
                                                             std::optional<std::string_view> event_id,
                                                             std::optional<std::uint32_t> limit) const {
  // Built from fixed fragments only; the limit is a typed integer written in decimal.
  std::string sql = "SELECT " SESSION_COLUMNS " FROM operation_sessions WHERE 1=1";
  // The event's placeholder number depends on the type filter: with both filters the type is ?1
  // and the event ?2, but an event alone is ?1. The binding below counts up in the same order, so
  // a new filter has to be added in both places at the same position.
  if (type) {
    sql += " AND operation_type = ?1";
    if (event_id) sql += " AND event_id = ?2";
  } else if (event_id) {
    sql += " AND event_id = ?1";
  }
  sql += " ORDER BY start_timestamp DESC";
  if (limit) sql += fmt::format(" LIMIT {}", *limit);

  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(), sql);
  if (!st) return std::unexpected(st.error());
  // Advances only for a filter that is present, which gives the numbers chosen above.
  int next = 1;
  if (type) CORVANE_DB_TRY(st->bind(next++, records::to_string(*type)));
  if (event_id) CORVANE_DB_TRY(st->bind(next++, *event_id));
  return all_rows<OperationSession>(*st);
}

// Takes no lock, because both callers in this file already hold the mutex and locking a std::mutex
// twice on one thread is undefined. The cached statement lets a long list reuse one prepared
// insert.
Result<void> write_operation_file(Database::Shared& db, const OperationFile& f) {
  auto st = db.cached(
      "INSERT INTO operation_files (session_id, file_name, file_path, status, reason, "
      "error_message, original_size, processed_size, timestamp) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return std::unexpected(st.error());
  // Skipping one member shifts the numbering: session_id becomes ?1 and timestamp, the tenth
  // member, becomes ?9.
  CORVANE_DB_TRY(bind_record(*st, f, 1));  // all but the id, which the database assigns
  return st->run();
}

Result<void> Database::insert_operation_file(const OperationFile& f) const {
  std::lock_guard lock(shared_->mutex);
  return write_operation_file(*shared_, f);
}

Result<void> Database::insert_operation_files(const std::vector<OperationFile>& files) const {
  std::lock_guard lock(shared_->mutex);
  // Without a transaction each insert would be a commit of its own. The early return in the loop
  // below relies on the destructor of `tx` to undo the rows already written.
  auto tx = Transaction::begin(shared_->conn.get(), &shared_->cache);
  if (!tx) return std::unexpected(tx.error());
  for (const auto& f : files) CORVANE_DB_TRY(write_operation_file(*shared_, f));  // rolls back as it goes
  return tx->commit();
}

Result<std::vector<OperationFile>> Database::get_session_files(std::string_view session_id,
                                                               std::optional<FileStatus> status) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          status ? "SELECT " FILE_COLUMNS
                                   " FROM operation_files WHERE session_id = ? AND status = ? "
                                   "ORDER BY timestamp ASC"
                                 : "SELECT " FILE_COLUMNS
                                   " FROM operation_files WHERE session_id = ? ORDER BY timestamp ASC");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  // Only the filtered query has a second placeholder, so this must depend on the same condition as
  // the choice of text above.
  if (status) CORVANE_DB_TRY(st->bind(2, records::to_string(*status)));
  return all_rows<OperationFile>(*st);
}

// The status is compared as given, without a check against the known texts; an unknown one simply
// counts 0.
Result<std::uint32_t> Database::count_session_files_by_status(std::string_view session_id,
                                                              std::string_view status) const {
  std::lock_guard lock(shared_->mutex);
  return count_files(shared_->conn.get(),
                     "SELECT COUNT(*) FROM operation_files WHERE session_id = ? AND status = ?", session_id,
                     status);
}

Result<std::optional<records::FailureReason>> Database::most_frequent_failure(
    std::string_view session_id) const {
  std::lock_guard lock(shared_->mutex);
  // A row's text is its error_message, or its reason when the message is NULL or empty; rows with
  // neither drop out before grouping. For example, failed rows 4 "timeout", 5 "denied", 6 "denied"
  // and 7 "timeout" give two groups of 2. The smallest ids, 4 and 5, break the tie, and the answer
  // is "timeout" with a count of 2.
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT text, COUNT(*) AS n FROM (SELECT id, COALESCE(NULLIF(error_message, ''), "
                          "NULLIF(reason, '')) AS text FROM operation_files WHERE session_id = ? AND status = ?) "
                          "WHERE text IS NOT NULL GROUP BY text ORDER BY n DESC, MIN(id) ASC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, session_id));
  CORVANE_DB_TRY(st->bind(2, records::to_string(FileStatus::Failed)));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<records::FailureReason>{};
  auto text = st->text(0);
  if (!text) return std::unexpected(text.error());
  auto count = st->u32(1);
  if (!count) return std::unexpected(count.error());
  return records::FailureReason{std::move(*text), *count};
}

Result<void> Database::cleanup_old_data(std::uint64_t days) const {
  std::lock_guard lock(shared_->mutex);
  sqlite3* db = shared_->conn.get();
  // now - days * 86400, floored at 0 (also for a clock before 1970). Comparing the days with
  // now / 86400 first keeps the product from overflowing: days > floor(now / 86400) exactly
  // when days * 86400 > now.
  const std::int64_t now = shared_->now();
  std::int64_t cutoff = 0;
  // With now = 1000000, now / 86400 is 11: 11 days give a cutoff of 49600, while 12 days keep the
  // cutoff at 0, which no row stamped at or after 1970 falls below. Zero days give now itself, so
  // everything stamped before the current second goes.
  if (now > 0 && days <= static_cast<std::uint64_t>(now / kSecondsPerDay))
    cutoff = now - static_cast<std::int64_t>(days) * kSecondsPerDay;

  // Each table is judged by its own time column, so an old file record goes even when its session
  // is recent enough to stay. Multipart sessions go by created_at, not by their last update.
  static constexpr const char* kDeletes[] = {
      "DELETE FROM operation_sessions WHERE start_timestamp < ?1",
      "DELETE FROM compression_metadata WHERE timestamp < ?1",
      "DELETE FROM heic_conversion_records WHERE timestamp < ?1",
      "DELETE FROM download_images WHERE timestamp < ?1",
      "DELETE FROM multipart_upload_sessions WHERE created_at < ?1",
      "DELETE FROM file_metadata WHERE timestamp < ?1",
      "DELETE FROM hash_metadata WHERE timestamp < ?1",
      "DELETE FROM operation_files WHERE timestamp < ?1",
      "DELETE FROM multipart_upload_parts WHERE uploaded_at < ?1",
  };
  auto tx = Transaction::begin(db);
  if (!tx) return std::unexpected(tx.error());
  for (const char* sql : kDeletes) {
    // The statement lives for one round of the loop, so none is still open when the transaction
    // commits.
    auto st = Stmt::prepare(db, sql);
    if (!st) return std::unexpected(st.error());  // the transaction rolls back as it goes
    CORVANE_DB_TRY(st->bind(1, cutoff));
    CORVANE_DB_TRY(st->run());
  }
  // The log line follows the commit, so it is written only once the deletions are final.
  CORVANE_DB_TRY(tx->commit());
  core::log::info(kLog, "Data cleanup completed: removed records older than {} days (threshold epoch: {})",
                  days, cutoff);
  return {};
}

Result<std::uint32_t> Database::delete_old_sessions(std::int64_t days) const {
  // now - days * 86400 in signed arithmetic without a floor, saturating at the ends of the
  // 64-bit range instead of overflowing (a huge negative count reaches the far future).
  const std::int64_t now = shared_->now();
  std::int64_t span = 0;
  std::int64_t cutoff = 0;
  // Only the sign of `days` matters once the product does not fit. A huge positive count puts the
  // cutoff at the lowest value, so no start time is below it; a huge negative one puts it at the
  // highest. In the ordinary case, -1 day gives a span of -86400 and a cutoff of now + 86400.
  if (__builtin_mul_overflow(days, kSecondsPerDay, &span)) {
    cutoff = days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  } else if (__builtin_sub_overflow(now, span, &cutoff)) {
    // Taking away a positive span can only overflow downwards, a negative one only upwards. With a
    // clock at or after 1970 only the second can happen.
    cutoff = span > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }

  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(), "DELETE FROM operation_sessions WHERE start_timestamp < ?");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, cutoff));
  CORVANE_DB_TRY(st->run());
  // SQLite's change count leaves out rows removed by foreign key actions, so this is the number of
  // sessions alone.
  const auto n = st->changes();
  // Clamped, because a plain cast would wrap a larger number round to a small one.
  return static_cast<std::uint32_t>(std::min<std::int64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Works in two passes: it first collects the ids, then updates them, so that no SELECT on the
// running sessions is open while their status changes. There is no surrounding transaction: if one
// update fails, the sessions before it stay repaired and the rest are still "running" for the next
// call.
Result<std::uint32_t> Database::fix_stuck_sessions() const {
  std::lock_guard lock(shared_->mutex);
  sqlite3* db = shared_->conn.get();
  const std::int64_t now = shared_->now();  // one end time for every session repaired

  std::vector<std::string> ids;
  {
    auto st = Stmt::prepare(db, "SELECT session_id FROM operation_sessions WHERE status = 'running'");
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = st->step();
      // A failed step ends the list just as the last row does, and the ids found so far are still
      // repaired.
      if (!row || !*row) break;
      auto id = st->text(0);
      if (!id) continue;  // an unreadable row is skipped, and that session is not repaired
      // A session that an operation of this process is still working on is not stuck.
      if (is_session_live(*id)) continue;
      // The liveness check takes the mutex of the live list while the database mutex is held. That
      // order cannot deadlock, as the live list's functions never call into the database.
      ids.push_back(std::move(*id));
    }
  }

  // The order success, failed, skipped fixes the meaning of counts[0] to counts[2] in the update
  // and the log line. The status is written into each query, hence no status argument for
  // count_files.
  constexpr const char* kCount[] = {
      "SELECT COUNT(*) FROM operation_files WHERE session_id = ? AND status = 'success'",
      "SELECT COUNT(*) FROM operation_files WHERE session_id = ? AND status = 'failed'",
      "SELECT COUNT(*) FROM operation_files WHERE session_id = ? AND status = 'skipped'",
  };
  for (const auto& id : ids) {
    std::uint32_t counts[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) counts[i] = count_files(db, kCount[i], id, std::nullopt).value_or(0);
    // The sum of three 32-bit counts is held in 64 bits and stored as such.
    const std::int64_t total = std::int64_t{counts[0]} + counts[1] + counts[2];
    // The stored total is replaced by the number of recorded outcomes: a session with 3 successes
    // and 1 failure on record ends with a total of 4, whatever total it started with.
    auto st = Stmt::prepare(db,
                            "UPDATE operation_sessions SET status = 'cancelled', end_timestamp = ?1, "
                            "total_files = ?2, successful_files = ?3, failed_files = ?4, skipped_files = ?5 "
                            "WHERE session_id = ?6");
    if (!st) return std::unexpected(st.error());
    CORVANE_DB_TRY(st->bind_all(now, total, counts[0], counts[1], counts[2], id));
    CORVANE_DB_TRY(st->run());
    core::log::info(kLog, "Fixed stuck session {}: success={}, failed={}, skipped={}", id, counts[0],
                    counts[1], counts[2]);
  }
  // A failed update returns earlier, so on reaching this line each collected id has been through
  // its update.
  return static_cast<std::uint32_t>(ids.size());
}

}  // namespace services::db
