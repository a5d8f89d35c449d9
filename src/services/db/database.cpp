#include "services/db/database.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "services/db/database_internal.hpp"
#include "core/log.hpp"

namespace services::db {
namespace {

// The schema, in the order it is applied. Each statement is created only when missing, so
// opening an existing file keeps every row. hash_metadata gets its timestamp column from
// the migration below, never from its creation.
constexpr const char* kSchema[] = {
    R"(CREATE TABLE IF NOT EXISTS file_metadata (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  key TEXT NOT NULL,
  md5_hash TEXT NOT NULL COLLATE NOCASE,
  extracted_metadata TEXT NOT NULL DEFAULT '{}',
  size INTEGER NOT NULL,
  local_filename TEXT NOT NULL,
  local_path TEXT NOT NULL,
  last_modified TEXT NOT NULL,
  timestamp INTEGER NOT NULL,
  synced BOOLEAN NOT NULL DEFAULT 0,
  UNIQUE(event_id, md5_hash COLLATE NOCASE)
))",
    R"(CREATE TABLE IF NOT EXISTS download_images (
  uuid TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  processed_image_link TEXT NOT NULL,
  raw_image_path TEXT,
  processed_downloaded BOOLEAN NOT NULL DEFAULT 0,
  raw_downloaded BOOLEAN NOT NULL DEFAULT 0,
  local_processed_path TEXT,
  local_raw_path TEXT,
  timestamp INTEGER NOT NULL
))",
    R"(CREATE TABLE IF NOT EXISTS hash_metadata (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_id TEXT NOT NULL,
  hash TEXT NOT NULL,
  UNIQUE(event_id, hash)
))",
    R"(CREATE TABLE IF NOT EXISTS compression_metadata (
  id TEXT PRIMARY KEY,
  input_file_path TEXT NOT NULL,
  output_file_path TEXT NOT NULL,
  input_md5_hash TEXT NOT NULL COLLATE NOCASE,
  output_md5_hash TEXT,
  compression_config TEXT NOT NULL,
  original_size INTEGER NOT NULL,
  compressed_size INTEGER,
  compression_ratio REAL,
  timestamp INTEGER NOT NULL,
  success BOOLEAN NOT NULL DEFAULT 0,
  error_message TEXT,
  UNIQUE(input_md5_hash COLLATE NOCASE, output_file_path)
))",
    "CREATE INDEX IF NOT EXISTS idx_compression_absolute_path ON compression_metadata(input_file_path)",
    R"(CREATE TABLE IF NOT EXISTS operation_sessions (
  session_id TEXT PRIMARY KEY,
  operation_type TEXT NOT NULL,
  event_id TEXT,
  start_timestamp INTEGER NOT NULL,
  end_timestamp INTEGER,
  status TEXT NOT NULL,
  total_files INTEGER NOT NULL DEFAULT 0,
  successful_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  skipped_files INTEGER NOT NULL DEFAULT 0,
  input_folder TEXT,
  output_folder TEXT,
  config TEXT,
  metadata TEXT
))",
    "CREATE INDEX IF NOT EXISTS idx_sessions_event_id ON operation_sessions(event_id)",
    "CREATE INDEX IF NOT EXISTS idx_sessions_type_timestamp ON operation_sessions(operation_type, start_timestamp DESC)",
    R"(CREATE TABLE IF NOT EXISTS operation_files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL,
  status TEXT NOT NULL,
  reason TEXT,
  error_message TEXT,
  original_size INTEGER,
  processed_size INTEGER,
  timestamp INTEGER NOT NULL,
  FOREIGN KEY (session_id) REFERENCES operation_sessions(session_id) ON DELETE CASCADE
))",
    "CREATE INDEX IF NOT EXISTS idx_operation_files_session ON operation_files(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_operation_files_status ON operation_files(session_id, status)",
    R"(CREATE TABLE IF NOT EXISTS heic_conversion_records (
  id TEXT PRIMARY KEY,
  input_folder TEXT NOT NULL,
  output_folder TEXT NOT NULL,
  input_file_path TEXT NOT NULL,
  output_file_path TEXT NOT NULL,
  input_size INTEGER NOT NULL,
  output_size INTEGER,
  timestamp INTEGER NOT NULL,
  success BOOLEAN NOT NULL DEFAULT 0,
  error_message TEXT,
  UNIQUE(input_folder, output_folder, input_file_path)
))",
    "CREATE INDEX IF NOT EXISTS idx_heic_conversion_lookup ON heic_conversion_records(input_folder, output_folder, input_file_path)",
    R"(CREATE TABLE IF NOT EXISTS multipart_upload_sessions (
  id TEXT PRIMARY KEY,
  event_id TEXT NOT NULL,
  local_path TEXT NOT NULL,
  r2_key TEXT NOT NULL,
  upload_id TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  total_parts INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'active',
  operation_session_id TEXT,
  file_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER,
  error_message TEXT,
  file_stamp TEXT,
  UNIQUE(event_id, local_path)
))",
    "CREATE INDEX IF NOT EXISTS idx_multipart_sessions_status ON multipart_upload_sessions(status)",
    "CREATE INDEX IF NOT EXISTS idx_multipart_sessions_event ON multipart_upload_sessions(event_id)",
    "CREATE INDEX IF NOT EXISTS idx_multipart_sessions_operation ON multipart_upload_sessions(operation_session_id)",
    R"(CREATE TABLE IF NOT EXISTS multipart_upload_parts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  part_number INTEGER NOT NULL,
  etag TEXT NOT NULL,
  size INTEGER NOT NULL,
  uploaded_at INTEGER NOT NULL,
  UNIQUE(session_id, part_number),
  FOREIGN KEY (session_id) REFERENCES multipart_upload_sessions(id) ON DELETE CASCADE
))",
    "CREATE INDEX IF NOT EXISTS idx_multipart_parts_session ON multipart_upload_parts(session_id)",
};

// SQLite's build limit here is higher than the 32766 host parameters per statement that the
// converted-file lookup is sized for; every connection lowers it to that.
constexpr int kMaxVariables = 32766;
constexpr int kBusyTimeoutMs = 5000;

// Whether `table` has a column named `column`.
Result<bool> has_column(sqlite3* db, const char* table, std::string_view column) {
  auto info = Stmt::prepare(db, fmt::format("PRAGMA table_info({})", table));
  if (!info) return std::unexpected(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    auto name = info->text(1);
    if (name && *name == column) return true;
  }
}

// Adds a column to a table of a file that predates it. `definition` is our own DDL text.
Result<void> add_missing_column(sqlite3* db, const char* table, const char* column,
                                const std::string& definition) {
  auto found = has_column(db, table, column);
  if (!found) return std::unexpected(found.error());
  if (*found) return {};
  if (auto r = exec(db, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition)); !r) {
    // The check ran under the write lock, so no other connection can have added the column
    // since; should the add meet it all the same, the column is there, which is the aim.
    if (r.error().message == fmt::format("duplicate column name: {}", column)) return {};
    return r;
  }
  core::log::info(kLog, "✅ Added {} column to {} table", column, table);
  return {};
}

// Columns newer than some history files. hash_metadata.timestamp defaults to the time of
// the migration, which existing rows then carry; multipart sessions stored before the file
// stamp was kept have none, so they are never resumed (the file cannot be shown unchanged).
Result<void> migrate_columns(sqlite3* db, std::int64_t now) {
  // DDL takes no parameters; the default is a typed integer, never outside text.
  if (auto r =
          add_missing_column(db, "hash_metadata", "timestamp",
                             fmt::format("INTEGER NOT NULL DEFAULT {}", now < 0 ? std::int64_t{0} : now));
      !r)
    return r;
  return add_missing_column(db, "multipart_upload_sessions", "file_stamp", "TEXT");
}

// The open handles of each file of this process, by normalised absolute path.
struct OpenFiles {
  std::mutex mutex;
  std::map<std::string, int> counts;
};
OpenFiles& open_files() {
  static OpenFiles f;
  return f;
}

std::string file_key(const std::filesystem::path& path) {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  if (ec) p = std::filesystem::absolute(path, ec).lexically_normal();
  return p.string();
}

}  // namespace

std::int64_t system_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

FileLease::FileLease(const std::filesystem::path& path) : key_(file_key(path)) {
  auto& f = open_files();
  std::lock_guard lock(f.mutex);
  ++f.counts[key_];
}

FileLease::~FileLease() {
  auto& f = open_files();
  std::lock_guard lock(f.mutex);
  if (--f.counts[key_] <= 0) f.counts.erase(key_);
}

int open_handle_count(const std::filesystem::path& path) {
  auto& f = open_files();
  std::lock_guard lock(f.mutex);
  auto it = f.counts.find(file_key(path));
  return it == f.counts.end() ? 0 : it->second;
}

std::expected<void, std::string> delete_database_file(const std::filesystem::path& path) {
  auto& f = open_files();
  // Held across the test and the removal: an open that starts meanwhile registers first
  // and then finds no file, so it creates a new one.
  std::lock_guard lock(f.mutex);
  std::error_code ec;
  auto st = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(st)) return {};  // nothing there to delete
  if (auto it = f.counts.find(file_key(path)); it != f.counts.end() && it->second > 0)
    return std::unexpected(std::string("the database is in use by another operation of this program"));
  if (!std::filesystem::remove(path, ec) && ec) return std::unexpected(ec.message());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    auto side = path;
    side += suffix;
    std::filesystem::remove(side, ec);
    if (ec) return std::unexpected(ec.message());
  }
  return {};
}

Result<Database> Database::open(const std::filesystem::path& path, Clock clock) {
  if (!clock) clock = system_now;
  core::log::info(kLog, "Initializing database on {} platform: {}", kPlatform, path.string());
  if (path.has_parent_path()) {
    auto dir = path.parent_path();
    core::log::info(kLog, "Creating app data directory if needed: {}", dir.string());
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      return std::unexpected(
          Error{SQLITE_CANTOPEN, fmt::format("Failed to create database directory '{}' on {}: {}",
                                             dir.string(), kPlatform, ec.message())});
    }
    core::log::info(kLog, "✅ Database directory confirmed on {}: {}", kPlatform, dir.string());
  }

  auto shared = std::make_shared<Shared>(path, std::move(clock));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  ConnectionPtr conn(raw);
  if (rc != SQLITE_OK) {
    if (!raw) return std::unexpected(Error{rc, sqlite3_errstr(rc)});
    return std::unexpected(last_error(raw));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  sqlite3_limit(raw, SQLITE_LIMIT_VARIABLE_NUMBER, kMaxVariables);
  if (auto r = exec(raw, "PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  // A commit appends to the write-ahead log and syncs it once, instead of creating, syncing
  // and deleting a rollback journal every time (several syncs per commit). synchronous FULL
  // keeps every commit durable when it returns, as before. A file that cannot switch (held by
  // another process in a transaction, or on a file system without shared memory) stays in its
  // journal mode and works as before.
  if (auto r = exec(raw, "PRAGMA journal_mode = WAL"); !r)
    core::log::warn(kLog, "Database stays in its journal mode: {}", r.error().message);
  if (auto r = exec(raw, "PRAGMA synchronous = FULL"); !r) return std::unexpected(r.error());
  core::log::info(kLog, "✅ Database connection established on {}: {}", kPlatform, path.string());

  {
    std::lock_guard lock(shared->mutex);
    shared->conn = std::move(conn);
    sqlite3* db = shared->conn.get();
    // One write transaction for the schema and the migration: handles opened at the same
    // time on a new file take turns, and each later one finds the work done.
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    for (const char* sql : kSchema)
      if (auto r = exec(db, sql); !r) return std::unexpected(r.error());
    if (auto r = migrate_columns(db, shared->now()); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  }
  core::log::info(kLog, "✅ Database schema initialized successfully on {}", kPlatform);
  return Database(std::move(shared));
}

const std::filesystem::path& Database::path() const { return shared_->path; }

}  // namespace services::db
