/*
 * Wraps the SQLite C calls so that a failure comes back as an Error in a Result instead of a bare
 * code. A statement is prepared or borrowed, bound, stepped, and then read column by column from
 * the current row. Cached statements stay owned by the StatementCache, and a borrowing Stmt only
 * resets and unbinds them. Transaction runs its control statements through that cache when it has
 * one, and uses its connection pointer as the sign that a rollback is still due.
 */
#include "services/db/sqlite.hpp"

#include <limits>

#include <fmt/format.h>

namespace services::db {
namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// SQLite keeps just the latest error per connection, so this has to be read before another call on
// `db` replaces it.
Error last_error(sqlite3* db) { return Error{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

Result<void> exec(sqlite3* db, std::string_view sql) {
  auto s = Stmt::prepare(db, sql);
  if (!s) return std::unexpected(s.error());
  return s->run();
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    // After a failed prepare `raw` is null and finalising null does nothing, so last_error still
    // reports the prepare's own failure.
    sqlite3_finalize(raw);
    return std::unexpected(last_error(db));
  }
  return Stmt(db, raw, true);
}

Stmt Stmt::borrow(sqlite3* db, sqlite3_stmt* s) { return Stmt(db, s, false); }

// The emptied source makes its destructor return at once; otherwise the statement would be
// finalised or reset twice.
Stmt::Stmt(Stmt&& o) noexcept : db_(o.db_), s_(o.s_), owned_(o.owned_) { o.s_ = nullptr; }

Stmt::~Stmt() {
  if (!s_) return;
  if (owned_) {
    sqlite3_finalize(s_);
  } else {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
}

Result<void> Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(s_, i, v) != SQLITE_OK) return std::unexpected(last_error(db_));
  return {};
}

// SQLite integers are signed 64-bit: 9223372036854775807 is bound, while 9223372036854775808 is
// refused here because the cast would turn it negative.
Result<void> Stmt::bind(int i, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(
        Error{SQLITE_RANGE, fmt::format("Integer {} is too large to store at parameter {}", v, i)});
  return bind(i, static_cast<std::int64_t>(v));
}

Result<void> Stmt::bind(int i, double v) {
  if (sqlite3_bind_double(s_, i, v) != SQLITE_OK) return std::unexpected(last_error(db_));
  return {};
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the viewed text may go away
// before the statement runs.
Result<void> Stmt::bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    return std::unexpected(last_error(db_));
  return {};
}

Result<void> Stmt::bind_null(int i) {
  if (sqlite3_bind_null(s_, i) != SQLITE_OK) return std::unexpected(last_error(db_));
  return {};
}

Result<bool> Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(db_));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// sqlite3_reset keeps the bound values, so they are cleared separately. Its return code only
// repeats the failure of the last step, which step() has already reported.
void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Error Stmt::type_error(int i) const {
  const char* name = sqlite3_column_name(s_, i);
  return Error{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                            type_name(sqlite3_column_type(s_, i)), i, name ? name : "")};
}

Error Stmt::range_error(int i, std::int64_t v) const {
  const char* name = sqlite3_column_name(s_, i);
  return Error{SQLITE_MISMATCH,
               fmt::format("Integer {} out of range at index: {}, name: {}", v, i, name ? name : "")};
}

// The type is checked first because sqlite3_column_text would convert a number to text. The length
// is asked for after the text, so it counts the UTF-8 bytes, and embedded zero bytes are kept.
Result<std::string> Stmt::text(int i) const {
  if (sqlite3_column_type(s_, i) != SQLITE_TEXT) return std::unexpected(type_error(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s_, i)));
}

Result<std::optional<std::string>> Stmt::opt_text(int i) const {
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(i);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Stmt::i64(int i) const {
  if (sqlite3_column_type(s_, i) != SQLITE_INTEGER) return std::unexpected(type_error(i));
  return sqlite3_column_int64(s_, i);
}

Result<std::optional<std::int64_t>> Stmt::opt_i64(int i) const {
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::optional<std::int64_t>();
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

// Reads through i64, so a wrong type gives a type error and a value such as 2147483648 gives a
// range error instead of wrapping.
Result<std::int32_t> Stmt::i32(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(range_error(i, *v));
  return static_cast<std::int32_t>(*v);
}

Result<std::uint32_t> Stmt::u32(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  if (*v < 0 || *v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max()))
    return std::unexpected(range_error(i, *v));
  return static_cast<std::uint32_t>(*v);
}

// Only the sign needs checking, since a stored integer cannot exceed the signed maximum; bind for
// this type keeps to the same limit.
Result<std::uint64_t> Stmt::u64(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  if (*v < 0) return std::unexpected(range_error(i, *v));
  return static_cast<std::uint64_t>(*v);
}

Result<std::optional<std::uint64_t>> Stmt::opt_u64(int i) const {
  if (sqlite3_column_type(s_, i) == SQLITE_NULL) return std::optional<std::uint64_t>();
  auto v = u64(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::uint64_t>(*v);
}

Result<bool> Stmt::boolean(int i) const {
  auto v = i64(i);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

Result<std::optional<double>> Stmt::opt_f64(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_NULL: return std::optional<double>();
    case SQLITE_FLOAT:
    case SQLITE_INTEGER: return std::optional<double>(sqlite3_column_double(s_, i));
    default: return std::unexpected(type_error(i));
  }
}

// The map's transparent comparison looks `sql` up without building a string. A text is stored only
// after its prepare succeeded, so a failed one is tried again next time. Two live Stmts for the
// same text would share one cursor and its bindings, so the first must be gone before the second
// is used.
Result<Stmt> StatementCache::get(sqlite3* db, std::string_view sql) {
  auto it = statements_.find(sql);
  if (it == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(last_error(db));
    }
    it = statements_.emplace(std::string(sql), StatementPtr(raw)).first;
  }
  return Stmt::borrow(db, it->second.get());
}

Result<void> StatementCache::exec(sqlite3* db, std::string_view sql) {
  auto s = get(db, sql);
  if (!s) return std::unexpected(s.error());
  return s->run();
}

Result<Transaction> Transaction::begin(sqlite3* db, StatementCache* cache) {
  Transaction tx(db, cache);
  if (auto r = tx.run("BEGIN DEFERRED"); !r) {
    // Disarms the destructor. If BEGIN failed because a transaction was already open, rolling back
    // here would end that outer one.
    tx.db_ = nullptr;
    return std::unexpected(r.error());
  }
  return tx;
}

Result<Transaction> Transaction::begin_immediate(sqlite3* db) {
  if (auto r = exec(db, "BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
  return Transaction(db, nullptr);
}

Transaction::~Transaction() {
  if (db_) rollback();
}

Result<void> Transaction::run(std::string_view sql) {
  return cache_ ? cache_->exec(db_, sql) : exec(db_, sql);
}

void Transaction::rollback() {
  // A failed statement or commit may already have ended the transaction.
  if (!sqlite3_get_autocommit(db_)) (void)run("ROLLBACK");
  db_ = nullptr;
}

// A failed COMMIT, for example on a busy file, can leave the transaction open, so it is rolled
// back. The error is held in `r` beforehand and remains that of the commit.
Result<void> Transaction::commit() {
  auto r = run("COMMIT");
  if (!r) {
    rollback();
    return std::unexpected(r.error());
  }
  db_ = nullptr;
  return {};
}

}  // namespace services::db
