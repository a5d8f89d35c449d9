#pragma once
// The shared part of a `Database` handle, seen only by the files that implement its methods.
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/describe.hpp"
#include "records/history.hpp"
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
  StatementCache cache;

  std::int64_t now() const { return clock(); }

  // A statement from the connection's cache, prepared on first use. Call with the mutex held;
  // the borrowed statement is reset when it goes out of scope.
  Result<Stmt> cached(std::string_view sql) { return cache.get(conn.get(), sql); }
  // Runs a statement without parameters from the cache. Call with the mutex held.
  Result<void> exec_cached(std::string_view sql) { return cache.exec(conn.get(), sql); }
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

// Stored enum texts read back. A type or status text outside the known ones is no error:
// an operation type reads as Compression, a session or file status as Failed.
inline records::OperationType stored_enum(std::string_view t, std::type_identity<records::OperationType>) {
  return records::operation_type_from_str(t).value_or(records::OperationType::Compression);
}
inline records::SessionStatus stored_enum(std::string_view t, std::type_identity<records::SessionStatus>) {
  return records::session_status_from_str(t).value_or(records::SessionStatus::Failed);
}
inline records::FileStatus stored_enum(std::string_view t, std::type_identity<records::FileStatus>) {
  return records::file_status_from_str(t).value_or(records::FileStatus::Failed);
}

// One column of the current row read as a member of type V, refusing a stored value of
// the wrong kind or out of V's range.
template <class V>
Result<V> column(const Stmt& st, int i) {
  if constexpr (std::is_enum_v<V>) {
    auto t = st.text(i);
    if (!t) return std::unexpected(std::move(t.error()));
    return stored_enum(*t, std::type_identity<V>{});
  } else if constexpr (std::is_same_v<V, std::string>) {
    return st.text(i);
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    return st.opt_text(i);
  } else if constexpr (std::is_same_v<V, std::int64_t>) {
    return st.i64(i);
  } else if constexpr (std::is_same_v<V, std::optional<std::int64_t>>) {
    return st.opt_i64(i);
  } else if constexpr (std::is_same_v<V, std::int32_t>) {
    return st.i32(i);
  } else if constexpr (std::is_same_v<V, std::uint32_t>) {
    return st.u32(i);
  } else if constexpr (std::is_same_v<V, std::uint64_t>) {
    return st.u64(i);
  } else if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
    return st.opt_u64(i);
  } else if constexpr (std::is_same_v<V, bool>) {
    return st.boolean(i);
  } else {
    static_assert(std::is_same_v<V, std::optional<double>>, "no column read for this member type");
    return st.opt_f64(i);
  }
}

// A row whose columns are the record's members in declared order (as the record's column
// list names them); the first column that fails decides the error.
template <describe::Described T>
Result<T> row_to(const Stmt& st) {
  T r{};
  RowReader rr;
  int i = 0;
  describe::each_member<T>([&](const auto& m) {
    using M = std::remove_cvref_t<decltype(r.*(m.ptr))>;
    rr.get(r.*(m.ptr), column<M>(st, i++));
  });
  if (rr.error) return std::unexpected(*rr.error);
  return r;
}

// Every remaining row of a statement read as row_to does.
template <describe::Described T>
Result<std::vector<T>> all_rows(Stmt& st) {
  std::vector<T> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto r = row_to<T>(st);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
}

// Binds the record's members from the `first`-th on (0-based) to ?1, ?2, ... in declared
// order, enums as their texts; the first failure ends.
template <describe::Described T>
Result<void> bind_record(Stmt& st, const T& r, int first = 0) {
  Result<void> out;
  int i = 0;
  describe::each_member<T>([&](const auto& m) {
    const int index = i++;
    if (index < first || !out) return;
    const auto& v = r.*(m.ptr);
    if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(v)>>)
      out = st.bind(index - first + 1, records::to_string(v));
    else
      out = st.bind(index - first + 1, v);
  });
  return out;
}

// One operation_files row, with the handle's lock held (shared by the writes that store it
// alone and with the other rows of an uploaded file).
Result<void> write_operation_file(Database::Shared& db, const records::OperationFile& f);

}  // namespace services::db

// Ends the calling method with the error of a failed step.
#define CORVANE_DB_TRY(expr)                                                                          \
  do {                                                                                                \
    if (auto corvane_r_ = (expr); !corvane_r_) return std::unexpected(std::move(corvane_r_.error())); \
  } while (0)
