// What the image processing keeps: compression_metadata (compressed files, statistics) and
// heic_conversion_records (converted HEIC files).
#include "services/db/database.hpp"
#include "services/db/database_internal.hpp"
#include "core/log.hpp"

namespace services::db {
namespace {

// A macro, so that the list joins the surrounding SQL literals at compile time. Its order matters:
// the insert's ?1 to ?12 match it by position, and the select returns its columns in the same
// order.
#define COMPRESSION_COLUMNS                                                                      \
  "id, input_file_path, output_file_path, input_md5_hash, output_md5_hash, compression_config, " \
  "original_size, compressed_size, compression_ratio, timestamp, success, error_message"

}  // namespace

// Stores all the records or none, in one transaction under the connection's lock. OR REPLACE
// removes an existing row with the same id, or with the same input hash and output path, so a
// repeated compression leaves one row, and of two such records in a batch the later one stays.
Result<void> Database::insert_compression_metadata_batch(
    const std::vector<records::CompressionMetadata>& batch) const {
  if (batch.empty()) return {};
  std::lock_guard lock(shared_->mutex);
  auto tx = Transaction::begin(shared_->conn.get());
  if (!tx) return std::unexpected(tx.error());
  // Cached on the connection: every batch of a compression run reuses the prepared statement.
  auto st = shared_->cached("INSERT OR REPLACE INTO compression_metadata (" COMPRESSION_COLUMNS
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
  if (!st) return std::unexpected(st.error());
  for (const auto& m : batch) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset. This covers
    // the previous record as well as a cached statement that an earlier failed batch left in that
    // state.
    st->reset();
    CORVANE_DB_TRY(bind_record(*st, m));
    CORVANE_DB_TRY(st->run());  // a failure drops `tx`, which rolls the batch back
  }
  // The cached statement outlives this call, so it is reset before the commit and not left on its
  // last record.
  st->reset();
  CORVANE_DB_TRY(tx->commit());
  core::log::info(kLog, "Batch inserted {} compression metadata records", batch.size());
  return {};
}

// Matches the stored path text exactly, so the same photo under another path is not found. A file
// with only failed records gives false. The answer comes from the table alone; the output file is
// not looked for.
Result<bool> Database::is_file_compressed(std::string_view input_file_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "SELECT COUNT(*) FROM compression_metadata WHERE input_file_path = ?1 AND success = 1");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, input_file_path));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  // COUNT(*) yields one row even on an empty table, so this is only a fallback.
  if (!*row) return false;
  auto n = st->i32(0);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// The bound is inclusive and failed compressions are returned too. The query has no ORDER BY, so
// callers must not rely on the order of the rows.
Result<std::vector<records::CompressionMetadata>> Database::get_compression_records_since(
    std::int64_t since) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT " COMPRESSION_COLUMNS " FROM compression_metadata WHERE timestamp >= ?1");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, since));
  return all_rows<records::CompressionMetadata>(*st);
}

// Example: a success from 1000 to 400 bytes, a failure of 500 and a success of 200 without a
// compressed size give 3 files, 2 successes, 1700 original bytes and 400 + 500 = 900 compressed
// bytes. SUM over no rows is NULL, which COALESCE turns into 0 for an empty table.
Result<records::CompressionStats> Database::get_compression_stats() const {
  std::lock_guard lock(shared_->mutex);
  // A failed row counts its original size as its compressed size (nothing was saved); a
  // successful row without a compressed size adds nothing to that sum.
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "SELECT COUNT(*), "
                    "COALESCE(SUM(CASE WHEN success = 1 THEN 1 ELSE 0 END), 0), "
                    "COALESCE(SUM(original_size), 0), "
                    "COALESCE(SUM(CASE WHEN success = 1 THEN compressed_size ELSE original_size END), 0) "
                    "FROM compression_metadata");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return records::CompressionStats{};
  return row_to<records::CompressionStats>(*st);
}

// The table holds one row per input folder, output folder and input path, and OR REPLACE
// overwrites it. The latest attempt therefore decides what the lookups below report, whether it
// succeeded or failed.
Result<void> Database::insert_heic_conversion_record(const records::HeicConversionRecord& r) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "INSERT OR REPLACE INTO heic_conversion_records (id, input_folder, output_folder, "
                          "input_file_path, output_file_path, input_size, output_size, timestamp, success, "
                          "error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(bind_record(*st, r));
  return st->run();
}

// Both folders are part of the key: a file converted into one output folder still counts as
// unconverted for another.
Result<bool> Database::is_heic_file_converted(std::string_view input_folder, std::string_view output_folder,
                                              std::string_view input_file_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(),
                          "SELECT COUNT(*) FROM heic_conversion_records WHERE input_folder = ? AND "
                          "output_folder = ? AND input_file_path = ? AND success = 1");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(input_folder, output_folder, input_file_path));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto n = st->i64(0);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Answers for many paths with one query and returns those that have a successful record. If a
// succeeded, b failed and c was never tried, the result is just a. The rows come in SQLite's
// order, not that of paths, and a path given twice is returned once.
Result<std::vector<std::string>> Database::get_converted_heic_files(
    std::string_view input_folder, std::string_view output_folder,
    const std::vector<std::string>& paths) const {
  if (paths.empty()) return std::vector<std::string>();
  // The IN list is "?" placeholders only, one per path; the paths travel as bound values.
  // With the two folders a call binds paths.size() + 2 parameters, which the connection's
  // limit of 32766 bounds: a longer list fails to prepare with SQLite's error.
  std::string sql =
      "SELECT input_file_path FROM heic_conversion_records WHERE input_folder = ? AND output_folder = ? "
      "AND input_file_path IN (";
  // Exactly the room needed: n paths take 2n - 1 characters and the closing text 17, so 3 paths
  // need 5 + 17 = 22, which is 3 * 2 + 16.
  sql.reserve(sql.size() + paths.size() * 2 + 16);
  for (std::size_t i = 0; i < paths.size(); ++i) sql += i ? ",?" : "?";
  sql += ") AND success = 1";

  // Taken only once the SQL text is built, so a long list does not hold up other users of the
  // connection.
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(), sql);
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, input_folder));
  CORVANE_DB_TRY(st->bind(2, output_folder));
  // Plain placeholders are numbered from 1, left to right. The folders take 1 and 2, so three
  // paths are bound at 3, 4 and 5.
  for (std::size_t i = 0; i < paths.size(); ++i) CORVANE_DB_TRY(st->bind(static_cast<int>(i) + 3, paths[i]));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    // An error partway through discards the paths gathered so far, so a caller never takes a
    // partial list for the full answer.
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto p = st->text(0);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

}  // namespace services::db
