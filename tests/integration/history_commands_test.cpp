// The history commands, the database reset and the sign-in purge, through the real
// dispatcher (in this process, where open handles count) and through corvane-invoke.
#include <gtest/gtest.h>

#include <fstream>

#include "command_harness.hpp"
#include "invoke_tool.hpp"
#include "commands/db.hpp"
#include "services/db/database.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "db_fixture.hpp"
#include "temp_dir.hpp"

using commands::Answer;
using records::FileStatus;
using records::OperationType;
using testing_support::IsOk;
using testing_support::run_invoke;

namespace {

using testing_support::kDay;
using testing_support::kNow;

// Fixture for the tests that call commands inside this process. Each test gets its own instance,
// and the harness base supplies the app, its data folder and call_text, which sends a command name
// and JSON arguments through the dispatcher.
class HistoryCommands : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  HistoryCommands() : CommandHarness("com.tessalylabs.corvane") {
    // The clock is fixed, so ages such as kNow - 8 * kDay and the end time written by a repair are
    // exact.
    app().set_clock([] { return kNow; });
  }

  std::filesystem::path db_path() const { return data_dir() / "metadata.db"; }

  // Opens a new handle on each call, with the same opener the commands use. Used as a temporary,
  // as in the helpers below, the handle closes at the end of the statement; reset_database refuses
  // to run while one is open. A failed open throws, which fails the test with the database's own
  // message.
  services::db::Database db() {
    auto d = commands::open_db(app());
    if (!d) throw std::runtime_error(d.error());
    return std::move(*d);
  }

  // Stores a session and returns the local copy, so that a test can refer to it by its generated
  // session_id. A session added this way counts as running until something ends it, which
  // RepairAndCleanup relies on.
  records::OperationSession add_session(OperationType type, std::optional<std::string> event,
                                        std::int64_t start) {
    auto s = records::OperationSession::create(type, std::move(event), std::nullopt, std::nullopt,
                                               std::nullopt, start);
    EXPECT_TRUE(db().create_operation_session(s));
    return s;
  }

  // Name and path are the same for every row, so tests can tell files apart only by status and
  // timestamp.
  void add_file(const std::string& sid, FileStatus status, std::int64_t ts) {
    records::OperationFile f;
    f.session_id = sid;
    f.file_name = "f";
    f.file_path = "/f";
    f.status = status;
    f.timestamp = ts;
    EXPECT_TRUE(db().insert_operation_file(f));
  }
};

// Keeps the order of the answer, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> session_ids(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& s : arr) out.push_back(s["session_id"]);
  return out;
}

}  // namespace

TEST_F(HistoryCommands, SessionListFiltersAndArguments) {
  auto u1 = add_session(OperationType::Upload, "E1", 100);
  auto u2 = add_session(OperationType::Upload, "E2", 300);
  auto h = add_session(OperationType::HeicConversion, std::nullopt, 200);

  auto all = call_text("get_history_sessions");
  ASSERT_THAT(all, IsOk());
  // Newest start first: 300, 200, 100. The rows went in as 100, 300, 200, so neither insertion
  // order nor its reverse would pass.
  EXPECT_EQ(session_ids(*all), (std::vector<std::string>{u2.session_id, h.session_id, u1.session_id}));
  EXPECT_EQ((*all)[1]["operation_type"], "heic_conversion");
  EXPECT_TRUE((*all)[1]["event_id"].is_null());

  // A type that is not an exact known name, including one in the wrong case, means no filter
  // rather than an error or an empty list.
  for (const char* no_type : {R"("all")", R"("Upload")", R"("")", "null"}) {
    auto r = call_text("get_history_sessions", std::string(R"({"operationType":)") + no_type + "}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 3u) << no_type;
  }
  EXPECT_EQ(call_text("get_history_sessions", R"({"operationType":"upload"})")->size(), 2u);
  EXPECT_EQ(session_ids(*call_text("get_history_sessions", R"({"eventId":"E1"})")),
            std::vector<std::string>{u1.session_id});
  EXPECT_TRUE(call_text("get_history_sessions", R"({"eventId":"nobody"})")->empty());
  // Zero is a real limit and gives no rows; it does not mean unlimited.
  EXPECT_TRUE(call_text("get_history_sessions", R"({"limit":0})")->empty());
  EXPECT_EQ(call_text("get_history_sessions", R"({"limit":1})")->size(), 1u);
  // The limit must be a whole number that fits 32 unsigned bits: 4294967296 is 2^32, one too many.
  // 1e2 equals 100 but is written as a floating-point number, so it is refused like 2.5.
  for (const char* bad : {"-1", "2.5", "4294967296", "1e2"}) {
    auto r = call_text("get_history_sessions", std::string(R"({"limit":)") + bad + "}");
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid args `limit` for command `get_history_sessions`: "))
        << r.error();
  }
}

TEST_F(HistoryCommands, SessionDetailsFilesAndEventIds) {
  auto s = add_session(OperationType::Upload, "b", 1);
  // The later file goes in first, so the order checked below must come from the timestamps.
  add_file(s.session_id, FileStatus::Failed, 20);
  add_file(s.session_id, FileStatus::Success, 10);
  add_session(OperationType::Upload, "a", 2);
  add_session(OperationType::Upload, "b", 3);
  add_session(OperationType::Upload, std::nullopt, 4);
  add_session(OperationType::Upload, "B", 5);
  add_session(OperationType::LargeUpload, "large-only", 6);
  add_session(OperationType::HeicConversion, "heic-only", 7);

  auto details = call_text("get_session_details", Json({{"sessionId", s.session_id}}).dump());
  ASSERT_TRUE(details);
  EXPECT_EQ((*details)["session_id"], s.session_id);
  // An unknown session is an error here, while get_session_files answers the same id with an empty
  // list.
  auto missing = call_text("get_session_details", R"({"sessionId":"nope"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Session not found");

  auto files = call_text("get_session_files", Json({{"sessionId", s.session_id}}).dump());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0]["status"], "success");  // oldest first
  // Pins the order of the keys in the answer, not just their presence.
  EXPECT_EQ((*files)[0].begin().key(), "id");
  auto failed =
      call_text("get_session_files", Json({{"sessionId", s.session_id}, {"statusFilter", "failed"}}).dump());
  EXPECT_EQ(failed->size(), 1u);
  // The status filter is case-sensitive, and an unknown value switches it off, so both files come
  // back.
  auto caps =
      call_text("get_session_files", Json({{"sessionId", s.session_id}, {"statusFilter", "FAILED"}}).dump());
  EXPECT_EQ(caps->size(), 2u);
  EXPECT_TRUE(call_text("get_session_files", R"({"sessionId":"nope"})")->empty());

  // Seven sessions give three ids: the second "b" is merged, the session without an event is
  // dropped, and the large upload and the conversion do not count. Sorting is by byte value, which
  // puts "B" (66) before "a" (97) and keeps it apart from "b".
  auto ids = call_text("get_event_ids");
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->dump(), R"(["B","a","b"])");
}

TEST_F(HistoryCommands, RepairAndCleanup) {
  // With no sessions stored yet the repair answers zero, not an error.
  auto none = call_text("fix_stuck_sessions");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);

  auto stuck = add_session(OperationType::Upload, "E", kNow - 10);
  // Five successes, two failures and one skip make the eight files that the repaired session must
  // report below.
  for (int i = 0; i < 5; ++i) add_file(stuck.session_id, FileStatus::Success, i);
  for (int i = 0; i < 2; ++i) add_file(stuck.session_id, FileStatus::Failed, i);
  add_file(stuck.session_id, FileStatus::Skipped, 9);
  {
    core::log::Capture logs;
    auto n = call_text("fix_stuck_sessions");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 1);
    EXPECT_TRUE(logs.contains(core::log::Level::Info, "Fixed 1 stuck running sessions on startup"));
  }
  auto s = call_text("get_session_details", Json({{"sessionId", stuck.session_id}}).dump());
  EXPECT_EQ((*s)["status"], "cancelled");
  EXPECT_EQ((*s)["total_files"], 8);
  EXPECT_EQ((*s)["successful_files"], 5);
  EXPECT_EQ((*s)["failed_files"], 2);
  EXPECT_EQ((*s)["skipped_files"], 1);
  // The end time is the moment of the repair, not the timestamp of the last file.
  EXPECT_EQ((*s)["end_timestamp"], kNow);

  // Only this session is past the 30-day limit; the repaired one started just before kNow and
  // stays for the calls below.
  add_session(OperationType::Upload, "E", kNow - 40 * kDay);
  EXPECT_EQ(*call_text("cleanup_old_sessions", R"({"olderThanDays":30})"), 1);
  // The extreme values must not wrap around when turned into a cutoff time. The largest puts the
  // cutoff in the distant past and removes nothing; the smallest puts it in the distant future and
  // removes the one session left.
  EXPECT_EQ(*call_text("cleanup_old_sessions", R"({"olderThanDays":9223372036854775807})"), 0);
  EXPECT_EQ(*call_text("cleanup_old_sessions", R"({"olderThanDays":-9223372036854775808})"), 1);
  auto bad = call_text("cleanup_old_sessions", R"({"olderThanDays":1.5})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `olderThanDays`"));
}

TEST_F(HistoryCommands, CorruptFileAnswersEachCommandsText) {
  std::filesystem::create_directories(data_dir());
  // The file must have content: SQLite takes an empty file for a new database and would open it
  // without complaint.
  std::ofstream(db_path()) << std::string(2048, 'z');
  // The arguments are valid for each command, so the failure can only come from opening the
  // database. reset_database is absent because it succeeds over a corrupt file, as a later test
  // shows.
  const std::pair<const char*, const char*> calls[] = {
      {"get_history_sessions", "{}"},
      {"get_session_details", R"({"sessionId":"x"})"},
      {"get_session_files", R"({"sessionId":"x"})"},
      {"get_event_ids", "{}"},
      {"fix_stuck_sessions", "{}"},
      {"cleanup_old_sessions", R"({"olderThanDays":1})"},
      {"trigger_login_cleanup", "{}"},
  };
  for (const auto& [name, args] : calls) {
    auto r = call_text(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "file is not a database") << name;
  }
}

TEST_F(HistoryCommands, ResetRefusesWhileAnotherHandleIsOpen) {
  auto s = add_session(OperationType::Upload, "E", 1);
  {
    // The handle is named so that it stays open across the reset; the end of the block closes it
    // and lets the second reset through.
    auto held = db();
    auto r = call_text("reset_database");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Failed to delete database: the database is in use by another operation of this program");
    // A refused reset must leave the open handle working and its rows in place.
    EXPECT_TRUE(held.get_session(s.session_id)->has_value());
  }
  EXPECT_TRUE(call_text("get_session_details", Json({{"sessionId", s.session_id}}).dump()));

  // SQLite looks for a journal beside the database and may try to roll it back, so a reset that
  // left the old one would put the new file at risk.
  std::ofstream(db_path().string() + "-journal") << "stale";
  core::log::Capture logs;
  auto r = call_text("reset_database");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_null());
  EXPECT_TRUE(logs.contains("Database has been reset successfully"));
  EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-journal"));
  // Checked before any other command runs, so the new file must come from the reset itself.
  ASSERT_TRUE(std::filesystem::exists(db_path()));
  EXPECT_TRUE(call_text("get_history_sessions")->empty());
}

TEST_F(HistoryCommands, ResetWithoutAFileOrOverACorruptOneLeavesAFreshSchema) {
  std::filesystem::create_directories(data_dir());
  const std::string settings = R"({"app_settings":{"cpu_cores":1,"max_concurrent_operations":2}})";
  std::ofstream(data_dir() / "settings.json") << settings;
  // Counts tables and indexes through a second, read-only connection while d is still open.
  // SQLite's own entries are left out, and a failed query gives -1, which cannot match the
  // expected count.
  auto tables = [&] {
    auto d = db();
    (void)d;
    sqlite3* raw = nullptr;
    sqlite3_open_v2(db_path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        raw,
        "SELECT COUNT(*) FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%'", -1,
        &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(raw);
    return n;
  };
  auto r = call_text("reset_database");
  ASSERT_THAT(r, IsOk());
  // Nine tables and ten indexes, the split that the tool test below checks separately.
  EXPECT_EQ(tables(), 19);

  // Replaces the good database with bytes SQLite cannot read. No handle may be open here, and
  // tables() has closed both of its own.
  std::ofstream(db_path(), std::ios::trunc) << std::string(4096, 'q');
  r = call_text("reset_database");
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(tables(), 19);
  EXPECT_TRUE(call_text("get_history_sessions")->empty());
  std::ifstream in(data_dir() / "settings.json");
  // The settings share the folder with the database and must survive both resets byte for byte.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), settings);
}

TEST_F(HistoryCommands, LoginCleanupUsesStoredRetention) {
  // One session on each side of the stored seven-day limit. With the thirty-day fallback neither
  // would be removed, so the test also proves that the setting is read.
  auto old = add_session(OperationType::Upload, "E", kNow - 8 * kDay);
  auto recent = add_session(OperationType::Upload, "E", kNow - 6 * kDay);
  std::ofstream(data_dir() / "settings.json")
      << R"({"app_settings":{"cpu_cores":4,"max_concurrent_operations":4,"cleanup_retention_days":7}})";
  core::log::Capture logs;
  auto r = call_text("trigger_login_cleanup");
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(r->is_null());
  // The command answers before its cleanup is done, so the log and the rows may be checked only
  // once the background tasks are idle.
  ASSERT_TRUE(app().tasks().wait_idle(std::chrono::seconds(30)));
  EXPECT_TRUE(logs.contains("Login detected. Triggering data cleanup for records older than 7 days..."));
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "Login data cleanup completed successfully."));
  EXPECT_FALSE(db().get_session(old.session_id)->has_value());
  EXPECT_TRUE(db().get_session(recent.session_id)->has_value());
}

// Runs the command in a separate process on an empty home folder: even a plain query creates the
// application folder and the full schema.
TEST(HistoryCommandsTool, EmptyFolderAnswersEmptyListAndCreatesTheSchema) {
  testing_support::TempDir home;
  auto r = run_invoke(home.path(), "get_history_sessions", "{}");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_EQ(r.answer["value"].dump(), "[]");
  auto path = home.path() / "com.tessalylabs.corvane" / "metadata.db";
  sqlite3* raw = nullptr;
  // Opened read-only, which cannot create the file, so success proves that the tool made it.
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  // Returns the first column of the first row, or -1 if the statement fails or finds nothing.
  auto scalar = [&](const char* sql) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &st, nullptr);
    std::int64_t v = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    return v;
  };
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"), 9);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%'"), 10);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM pragma_table_info('hash_metadata') WHERE name='timestamp'"), 1);
  sqlite3_close(raw);

  // Invalid arguments are refused before the database is opened.
  testing_support::TempDir other;
  // Needs a second empty folder, because the first run has already left a database in home.
  auto bad = run_invoke(other.path(), "get_history_sessions", R"({"limit":-1})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_FALSE(std::filesystem::exists(other.path() / "com.tessalylabs.corvane" / "metadata.db"));
}

TEST(HistoryCommandsTool, LoginCleanupWithUnreadableSettingsUsesThirtyDays) {
  testing_support::TempDir home;
  auto dir = home.path() / "com.tessalylabs.corvane";
  std::filesystem::create_directories(dir);
  // Valid JSON of the wrong shape: app_settings is a string where a record is expected. The
  // command must still succeed and fall back to thirty days.
  std::ofstream(dir / "settings.json") << R"({"app_settings":"not a record"})";
  auto r = run_invoke(home.path(), "trigger_login_cleanup", "{}");
  ASSERT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_TRUE(r.answer["value"].is_null());
  EXPECT_NE(
      r.stderr_text.find("[lumenpost_lib::commands::settings][INFO] Login detected. Triggering data cleanup "
                         "for records older than 30 days..."),
      std::string::npos)
      << r.stderr_text;
  // These lines come from the background cleanup, so they appear only if the tool lets that work
  // finish before it exits.
  EXPECT_NE(r.stderr_text.find("removed records older than 30 days"), std::string::npos);
  EXPECT_NE(r.stderr_text.find("Login data cleanup completed successfully."), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "metadata.db"));
}
