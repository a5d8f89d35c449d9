#pragma once
// Thin RAII layer over the SQLite C API: an owned connection, prepared statements (owned, or
// borrowed from a connection's statement cache), typed binding and typed column reads that
// refuse a stored value of the wrong kind or out of its field's range instead of
// converting it silently, and a transaction that rolls back unless committed.
//
// Statement texts are always fixed text with positional placeholders; values only ever
// travel through the bind calls.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

namespace services::db {

// A failure of the database layer: SQLite's (extended) result code and its display text,
// which is SQLite's own message (for example "FOREIGN KEY constraint failed") or a
// description of a column value that cannot be read as the field's type.
struct Error {
  int code = SQLITE_ERROR;
  std::string message;
  const std::string& display() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;

struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using ConnectionPtr = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// The current error of a connection, with its extended code.
Error last_error(sqlite3* db);

// Runs one statement without parameters and discards any rows.
Result<void> exec(sqlite3* db, std::string_view sql);

class Stmt {
 public:
  // Prepares a statement that this object owns and finalises.
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);
  // Wraps a statement owned by a cache: on destruction it is only reset and unbound.
  static Stmt borrow(sqlite3* db, sqlite3_stmt* s);

  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  // Parameters are 1-based, as in the statement text (?1, ?2, ...).
  Result<void> bind(int i, std::int64_t v);
  Result<void> bind(int i, std::uint64_t v);  // refused above the signed 64-bit range
  Result<void> bind(int i, std::int32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind(int i, std::uint32_t v) { return bind(i, static_cast<std::int64_t>(v)); }
  Result<void> bind(int i, bool v) { return bind(i, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind(int i, double v);
  Result<void> bind(int i, std::string_view v);
  Result<void> bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Result<void> bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  Result<void> bind_null(int i);
  template <class T>
  Result<void> bind(int i, const std::optional<T>& v) {
    if (!v) return bind_null(i);
    return bind(i, *v);
  }

  // Binds the arguments to ?1, ?2, ... in order; the first failure ends.
  template <class... A>
  Result<void> bind_all(const A&... a) {
    int i = 0;
    Result<void> r;
    (void)(((r = bind(++i, a)).has_value()) && ...);
    return r;
  }

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();
  // Resets for another run with new bindings.
  void reset();

  // The number of rows the last completed insert, update or delete changed.
  std::int64_t changes() const { return sqlite3_changes64(db_); }

  // Column reads of the current row (0-based index).
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> opt_text(int i) const;
  Result<std::int64_t> i64(int i) const;
  Result<std::optional<std::int64_t>> opt_i64(int i) const;
  Result<std::int32_t> i32(int i) const;
  Result<std::uint32_t> u32(int i) const;
  Result<std::uint64_t> u64(int i) const;
  Result<std::optional<std::uint64_t>> opt_u64(int i) const;
  Result<bool> boolean(int i) const;                   // any integer other than 0 is true
  Result<std::optional<double>> opt_f64(int i) const;  // a real, or an integer as a float

 private:
  Stmt(sqlite3* db, sqlite3_stmt* s, bool owned) : db_(db), s_(s), owned_(owned) {}
  Error type_error(int i) const;
  Error range_error(int i, std::int64_t v) const;

  sqlite3* db_;
  sqlite3_stmt* s_;
  bool owned_;
};

// The prepared statements of one connection, each fixed text prepared on its first use and
// kept until the cache goes (before its connection). Used with the connection's lock held.
class StatementCache {
 public:
  // The statement of `sql`, borrowed: reset and unbound when the Stmt goes.
  Result<Stmt> get(sqlite3* db, std::string_view sql);
  // Runs the statement of `sql` (no parameters), discarding any rows.
  Result<void> exec(sqlite3* db, std::string_view sql);

 private:
  std::map<std::string, StatementPtr, std::less<>> statements_;
};

// A deferred transaction ("BEGIN DEFERRED"), or an immediate one ("BEGIN IMMEDIATE", which
// takes the file's write lock at once, waiting up to the busy timeout). Dropped without a
// successful commit, it rolls back; a failed commit rolls back as well. With a cache, its
// statements come from it (the writes that commit often).
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db, StatementCache* cache = nullptr);
  static Result<Transaction> begin_immediate(sqlite3* db);
  Transaction(Transaction&& o) noexcept : db_(o.db_), cache_(o.cache_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  Transaction(sqlite3* db, StatementCache* cache) : db_(db), cache_(cache) {}
  Result<void> run(std::string_view sql);
  void rollback();
  sqlite3* db_;
  StatementCache* cache_;
};

}  // namespace services::db
