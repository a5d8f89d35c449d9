#pragma once
// A history database in a temporary folder with a clock the test sets, plus a second raw
// SQLite connection for arranging rows the API would never write and for counting rows.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>

#include "services/db/database.hpp"
#include "temp_dir.hpp"

namespace testing_support {

// The fixed "now" of the history tests (2025-06-15) and one day, in seconds.
inline constexpr std::int64_t kNow = 1'750'000'000;
inline constexpr std::int64_t kDay = 86400;

// The single integer that `sql` answers on the SQLite file `db` (opened read-only); -1 when
// the file, the statement or a row is missing.
inline std::int64_t query_int(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return v;
}

class DbFixture {
 public:
  static constexpr std::int64_t kNow = testing_support::kNow;
  static constexpr std::int64_t kDay = testing_support::kDay;

  DbFixture() : now_(std::make_shared<std::atomic<std::int64_t>>(kNow)) {}

  std::filesystem::path path() const { return dir_.path() / "data" / "metadata.db"; }

  void set_now(std::int64_t t) { now_->store(t); }

  services::db::Clock clock() const {
    return [n = now_] { return n->load(); };
  }

  services::db::Database open() {
    auto db = services::db::Database::open(path(), clock());
    if (!db) throw std::runtime_error("open failed: " + db.error().message);
    return std::move(*db);
  }

  // Runs SQL on a separate connection (foreign keys on, like the handle's).
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &raw), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(raw, ("PRAGMA foreign_keys = ON; " + sql).c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(raw);
    ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
  }

  // The single integer that `sql` answers.
  std::int64_t scalar(const std::string& sql) { return query_int(path(), sql); }

  std::int64_t count(const std::string& table) { return scalar("SELECT COUNT(*) FROM " + table); }

 private:
  TempDir dir_;
  std::shared_ptr<std::atomic<std::int64_t>> now_;
};

}  // namespace testing_support
