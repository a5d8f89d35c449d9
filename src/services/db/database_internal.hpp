#pragma once
// The shared part of a `Database` handle, seen only by the files that implement its methods.
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>

#include "services/db/database.hpp"

namespace services::db {

inline constexpr std::string_view kLog = "lumenpost_lib::services::db";
inline constexpr const char* kPlatform = "Linux";

// Counts this connection among the open handles of its file (process-wide) from before the
// file is opened until after it is closed, so that a reset never deletes a file in use.
class FileLease {
 public:
  explicit FileLease(const std::filesystem::path& path);
  ~FileLease();
  FileLease(const FileLease&) = delete;
  FileLease& operator=(const FileLease&) = delete;

 private:
  std::string key_;
};

struct Database::Shared {
  Shared(const std::filesystem::path& p, Clock c) : path(p), clock(std::move(c)), lease(p) {}

  // Members are destroyed in reverse order: the statement cache before the connection, the
  // connection before the lease.
  std::filesystem::path path;
  Clock clock;
  FileLease lease;
  std::mutex mutex;
  ConnectionPtr conn;
  std::map<std::string, StatementPtr, std::less<>> cache;

  std::int64_t now() const { return clock(); }

  // A statement from the connection's cache, prepared on first use. Call with the mutex held;
  // the borrowed statement is reset when it goes out of scope.
  Result<Stmt> cached(std::string_view sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(conn.get(), sql.data(), static_cast<int>(sql.size()),
                             SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(last_error(conn.get()));
      }
      it = cache.emplace(std::string(sql), StatementPtr(raw)).first;
    }
    return Stmt::borrow(conn.get(), it->second.get());
  }
};

// Reads the columns of one row into a record; the first column that fails decides the error.
struct RowReader {
  std::optional<Error> error;
  template <class T, class U>
  void get(T& slot, Result<U> r) {
    if (error) return;
    if (!r) {
      error = std::move(r.error());
      return;
    }
    slot = std::move(*r);
  }
};

}  // namespace services::db

// Ends the calling method with the error of a failed step.
#define CORVANE_DB_TRY(expr)                                                   \
  do {                                                                         \
    if (auto corvane_r_ = (expr); !corvane_r_)                                 \
      return std::unexpected(std::move(corvane_r_.error()));                   \
  } while (0)
