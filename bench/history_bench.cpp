// Prints what a session of many file records costs on the way to the page: the SQLite query
// alone, `get_session_files` through the real dispatcher (query, records, JSON tree), and the
// answer text the window host makes of that answer (shell::answer_text).
//
//   history_bench [ROWS]      (default 100000)
//
// Figures only; it never fails on time. Other work on the machine makes the figures noisy:
// the load average is printed.
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "services/db/database.hpp"
#include "shell/answer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Writes one session row and `rows` file rows directly through SQLite, without the Database class.
// The tables must already exist. Every step is chained on `ok`, so the first failure skips the
// remaining inserts and the commit, and the result is false.
bool fill(const std::string& path, const std::string& session_id, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  // One transaction around all inserts; without it each row would be committed on its own, and
  // filling 100000 rows would take far longer.
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  std::string session =
      "INSERT INTO operation_sessions (session_id, operation_type, event_id, start_timestamp, "
      "end_timestamp, status, total_files, successful_files, failed_files, skipped_files) "
      "VALUES ('" +
      session_id + "', 'upload', 'E1', 1700000000, 1700000125, 'completed', " + std::to_string(rows) + ", " +
      std::to_string(rows) + ", 0, 0)";
  ok = ok && sqlite3_exec(db, session.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* st = nullptr;
  // When an earlier step failed, the prepare is skipped and st stays null. The loop then never
  // runs, and sqlite3_finalize accepts null as a no-op.
  ok = ok &&
       sqlite3_prepare_v2(db,
                          "INSERT INTO operation_files (session_id, file_name, file_path, status, reason, "
                          "error_message, original_size, processed_size, timestamp) "
                          "VALUES (?1, ?2, ?3, 'success', NULL, NULL, ?4, NULL, ?5)",
                          -1, &st, nullptr) == SQLITE_OK;
  for (int i = 0; ok && i < rows; ++i) {
    std::string name = "IMG_" + std::to_string(i) + ".jpg";
    std::string file_path = "/shoot/day" + std::to_string(i % 7) + "/" + name;
    // SQLITE_TRANSIENT makes SQLite copy the text. The bindings survive sqlite3_reset, while name
    // and file_path end with each pass.
    sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, file_path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 4, 1000 + i);
    // Integer division gives 1000 consecutive rows the same second: i = 2500 is stored as
    // 1700000002. With the default 100000 rows the last is 1700000099, still before the session's
    // end at 1700000125.
    sqlite3_bind_int64(st, 5, 1700000000 + i / 1000);
    // The statement must be reset before its parameters can be bound again in the next pass.
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  // Has to come before sqlite3_close, which refuses to close a connection that still has an
  // unfinalized statement. If the commit was skipped, closing rolls the open transaction back.
  sqlite3_finalize(st);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// Gives the floor that the full command is compared with: the same session read with plain SQLite
// calls. The clock starts after opening, preparing and binding and is read before the cleanup, so
// only stepping and column reads count. The number of rows goes to *seen.
double query_alone(const std::string& path, const std::string& session_id, int* seen) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, session_id, file_name, file_path, status, reason, error_message, "
                     "original_size, processed_size, timestamp FROM operation_files WHERE session_id = ?1 "
                     "ORDER BY timestamp ASC",
                     -1, &st, nullptr);
  sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
  auto t0 = Clock::now();
  *seen = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Fetching all ten columns as text makes SQLite decode each value and turn the integers into
    // strings; stepping alone would leave that work out.
    for (int c = 0; c < 10; ++c) (void)sqlite3_column_text(st, c);
    ++*seen;
  }
  double ms = ms_since(t0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_console(core::log::Console::Off);
  const int rows = argc > 1 ? std::atoi(argv[1]) : 100000;
  testing_support::CommandHarness harness;
  const auto db_file = harness.data_dir() / "metadata.db";
  {
    // The enclosing block ends this handle before fill opens its own connection to the same file.
    auto db = services::db::Database::open(db_file);  // creates the file with its schema
    if (!db) return 1;
  }
  const std::string session_id = "bench-session";
  if (!fill(db_file.string(), session_id, rows)) return 1;

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("session of %d file records (machine load %.1f)\n", rows, load[0]);
  // The data stays the same over the rounds, so the first may show cold caches and the later ones
  // warm caches.
  for (int round = 1; round <= 3; ++round) {
    int seen = 0;
    double query = query_alone(db_file.string(), session_id, &seen);
    auto t0 = Clock::now();
    auto answer =
        harness.call("get_session_files", Json{{"sessionId", session_id}, {"statusFilter", nullptr}});
    double command = ms_since(t0);
    // A failed call or a wrong number of records ends the run before its times are printed, so a
    // fast but incomplete answer cannot pass for a good figure.
    if (!answer || answer->size() != static_cast<std::size_t>(rows)) return 1;
    t0 = Clock::now();
    std::string text = shell::answer_text(answer);  // what the window host sends
    double host = ms_since(t0);
    t0 = Clock::now();
    // Assigning an empty value destroys the whole JSON tree here, where it can be timed. The cost
    // is printed apart and is not part of the native total, which is command + host.
    answer = Json();  // the host frees the answer after it has posted the text
    double freed = ms_since(t0);
    std::printf(
        "round %d: query alone %.0f ms (%d rows); get_session_files %.0f ms; host's answer text %.0f ms "
        "(%.1f MB); native total %.0f ms (goal below 1000 ms); answer freed afterwards in %.0f ms\n",
        round, query, seen, command, host, text.size() / 1e6, command + host, freed);
  }
  return 0;
}
