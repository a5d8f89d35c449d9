// The HEIC conversion session and record commands through the real dispatcher on a real
// "metadata.db" (in this process, where the live-session marks count), and the whole
// start / complete / read-back road through corvane-invoke, one process per call.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "command_harness.hpp"
#include "invoke_tool.hpp"
#include "commands/db.hpp"
#include "services/db/database.hpp"
#include "services/db/live_sessions.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "db_fixture.hpp"
#include "temp_dir.hpp"

using commands::Answer;
using testing_support::IsOk;
using testing_support::run_invoke;

namespace {

using testing_support::kNow;

// The counts add up, 3 + 1 + 1 = 5, and the total differs from the 7 that `start` sends by
// default, so a test can see which of the two was stored.
const char* kBatch =
    R"({"total_files":5,"successful":3,"failed":1,"skipped":1,"total_input_size":1234,"total_output_size":567})";

// Runs commands inside the test process with a clock the tests set by hand. `start` and `details`
// go through the dispatcher like the page's own calls, while `scalar` reads the database file
// directly, to check what the commands do not answer.
class HeicCommands : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  HeicCommands() : CommandHarness("com.tessalylabs.corvane") {
    // The lambda holds its own copy of the shared pointer. The harness is a base class and is
    // destroyed after the members here, so its clock must not depend on the `now` member still
    // being alive. That member is already set when the constructor body runs.
    app().set_clock([n = now] { return n->load(); });
  }

  // Starts a session and answers its id.
  std::string start(std::uint32_t total = 7, const std::string& config_json = R"("{\"quality\":0.85}")") {
    auto a = call_text("start_heic_conversion_session",
                       R"({"inputFolder":"/photos/in","outputFolder":"/photos/out","totalFiles":)" +
                           std::to_string(total) + R"(,"config":)" + config_json + "}");
    EXPECT_THAT(a, IsOk());
    return a ? a->get<std::string>() : std::string();
  }

  // Answers null when the call fails, after recording the failure, so the caller's own checks fail
  // as well.
  Json details(const std::string& id) {
    auto a = call_text("get_session_details", Json{{"sessionId", id}}.dump());
    EXPECT_THAT(a, IsOk());
    return a ? *a : Json();
  }

  std::int64_t scalar(const std::string& sql) {
    return testing_support::query_int(data_dir() / "metadata.db", sql);
  }

  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kNow);
};

// The texts are pasted in without escaping, so ids and paths must not contain quotes or
// backslashes. `extra` goes after the last field of the record and has to begin with a comma, as
// in ,"output_size":null.
std::string record_json(const std::string& id, const std::string& path, bool success,
                        const std::string& output_folder = "/photos/out", const std::string& extra = "") {
  return R"({"record":{"id":")" + id + R"(","input_folder":"/photos/in","output_folder":")" + output_folder +
         R"(","input_file_path":")" + path + R"(","output_file_path":"/photos/out/x.jpg","input_size":100,)" +
         R"("timestamp":1700000000,"success":)" + (success ? "true" : "false") + extra + "}}";
}

// Sorting lets a test compare which paths were answered without depending on their order; a path
// answered twice would still show.
std::vector<std::string> sorted(const Json& arr) {
  std::vector<std::string> out;
  for (const auto& p : arr) out.push_back(p.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Compares the complete stored row with what was sent, using a config that is no JSON and holds a
// quote, a backslash and a non-ASCII letter.
TEST_F(HeicCommands, StartStoresTheRunningRowAsSent) {
  core::log::Capture logs;
  // Any config text is stored byte for byte, JSON or not.
  const std::string config = "not json {\u00e9\"\\";
  auto id = start(7, Json(config).dump());
  // The id has the form of a random UUID: 36 characters, with the version digit at index 14, after
  // 8 digits, a dash, 4 digits and a second dash.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "Started HEIC conversion session: " + id));

  Json s = details(id);
  // The dumped text pins the field order and the nulls. The counts start at zero, and the end time
  // and metadata stay null until the session is finished.
  EXPECT_EQ(s.dump(), Json({{"session_id", id},
                            {"operation_type", "heic_conversion"},
                            {"event_id", nullptr},
                            {"start_timestamp", kNow},
                            {"end_timestamp", nullptr},
                            {"status", "running"},
                            {"total_files", 7},
                            {"successful_files", 0},
                            {"failed_files", 0},
                            {"skipped_files", 0},
                            {"input_folder", "/photos/in"},
                            {"output_folder", "/photos/out"},
                            {"config", config},
                            {"metadata", nullptr}})
                          .dump());

  // Zero files is a run like any other; a negative count is refused before anything is stored.
  auto zero = start(0);
  EXPECT_EQ(details(zero)["total_files"], 0);
  auto bad = call_text("start_heic_conversion_session",
                       R"({"inputFolder":"/a","outputFolder":"/b","totalFiles":-1,"config":"{}"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid args `totalFiles` for command `start_heic_conversion_session`", 0), 0u)
      << bad.error();
  // The two rows are the sessions started with 7 and with 0 files; the refused call added none.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operation_sessions"), 2);
}

TEST_F(HeicCommands, CompleteWritesTheBatchResultAndCanBeRepeated) {
  auto id = start(7);
  // Moving the clock between the two commands lets the checks tell the end time from the start
  // time.
  now->store(kNow + 60);
  core::log::Capture logs;
  auto done = call_text("complete_heic_conversion_session",
                        R"({"sessionId":")" + id + R"(","result":)" + kBatch + "}");
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(done->is_null());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "Completed HEIC conversion session: " + id +
                                                        " - 3 successful, 1 failed, 1 skipped"));

  Json s = details(id);
  EXPECT_EQ(s["status"], "completed");
  EXPECT_EQ(s["end_timestamp"], kNow + 60);
  EXPECT_EQ(s["start_timestamp"], kNow);
  EXPECT_EQ(s["total_files"], 5);  // the batch result's count replaces the 7 given at start
  EXPECT_EQ(s["successful_files"], 3);
  EXPECT_EQ(s["failed_files"], 1);
  EXPECT_EQ(s["skipped_files"], 1);
  // The sizes have no columns of their own in the answer and are kept as JSON text in metadata.
  // The value is a string, so the expected side is compared character by character.
  EXPECT_EQ(s["metadata"], R"({"total_input_size":1234,"total_output_size":567})");
  EXPECT_EQ(s["config"], R"({"quality":0.85})");
  // A HEIC run keeps its per-file outcomes in its own records, not as session files.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operation_files"), 0);

  // A second completion rewrites what the first wrote.
  now->store(kNow + 90);
  // The result is sent as an array this time, read by position in the order of the fields in
  // kBatch: 9 total, 8 successful, 0 failed, 1 skipped, then the two sizes. 18446744073709551615
  // is the largest unsigned 64-bit number and must come back exactly, which a detour through
  // double would not allow.
  auto again = call_text("complete_heic_conversion_session",
                         R"({"sessionId":")" + id + R"(","result":[9,8,0,1,18446744073709551615,0]})");
  ASSERT_THAT(again, IsOk());
  s = details(id);
  EXPECT_EQ(s["end_timestamp"], kNow + 90);
  EXPECT_EQ(s["total_files"], 9);
  EXPECT_EQ(s["successful_files"], 8);
  EXPECT_EQ(s["metadata"], R"({"total_input_size":18446744073709551615,"total_output_size":0})");
}

// Sends six malformed results to one session. The session must still be untouched at the end, so a
// result has to be read completely before anything is written.
TEST_F(HeicCommands, RefusedBatchResultsLeaveTheSessionRunning) {
  auto id = start(7);
  // The arguments are assembled as text because a Json object cannot hold the same key twice,
  // which the first case needs. Each result below is closed with one more brace.
  const std::string head = R"({"sessionId":")" + id + R"(","result":)";
  struct Case {
    std::string result;
    std::string reason;  // the reader's part of the argument error
  };
  // The cases cover a repeated field, a fraction, a negative count, a missing field, a number sent
  // as text and a null. Counts are read as 32-bit and sizes as 64-bit unsigned numbers, which the
  // messages name.
  const Case cases[] = {
      {R"({"total_files":5,"successful":3,"failed":1,"skipped":1,"total_input_size":1234,"total_output_size":567,"failed":0})",
       "duplicate field `failed`"},
      {R"({"total_files":5,"successful":3.5,"failed":1,"skipped":1,"total_input_size":1,"total_output_size":2})",
       "invalid type: floating point `3.5`, expected u32"},
      {R"({"total_files":5,"successful":3,"failed":-1,"skipped":1,"total_input_size":1,"total_output_size":2})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"total_files":5,"successful":3,"failed":1,"total_input_size":1,"total_output_size":2})",
       "missing field `skipped`"},
      {R"({"total_files":5,"successful":3,"failed":1,"skipped":1,"total_input_size":"1","total_output_size":2})",
       "invalid type: string \"1\", expected u64"},
      {"null", "invalid type: null, expected struct HeicConversionBatchResult"},
  };
  for (const auto& c : cases) {
    auto a = call_text("complete_heic_conversion_session", head + c.result + "}");
    ASSERT_FALSE(a) << c.result;
    EXPECT_EQ(a.error(), "invalid args `result` for command `complete_heic_conversion_session`: " + c.reason);
  }
  Json s = details(id);
  EXPECT_EQ(s["status"], "running");
  EXPECT_TRUE(s["end_timestamp"].is_null());
  EXPECT_TRUE(s["metadata"].is_null());
}

TEST_F(HeicCommands, CancelKeepsTheStartCountsAndUnknownIdsChangeNothing) {
  auto id = start(7);
  // A second running session is the control: neither cancelling the first nor the calls with an
  // unknown id may change it.
  auto other = start(3);
  now->store(kNow + 30);
  core::log::Capture logs;
  auto c = call_text("cancel_heic_conversion_session", Json{{"sessionId", id}}.dump());
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(c->is_null());
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "Cancelled HEIC conversion session: " + id));
  Json s = details(id);
  EXPECT_EQ(s["status"], "cancelled");
  EXPECT_EQ(s["end_timestamp"], kNow + 30);
  // Cancelling brings no batch result, so the 7 from the start remains, the outcome counts stay at
  // zero and no metadata is written.
  EXPECT_EQ(s["total_files"], 7);
  EXPECT_EQ(s["successful_files"], 0);
  EXPECT_TRUE(s["metadata"].is_null());

  // An id without a session: the specified answer, no row touched, no log line.
  for (const char* cmd : {"complete_heic_conversion_session", "cancel_heic_conversion_session"}) {
    std::string args =
        std::string(R"({"sessionId":"no-such-id")") +
        (std::string_view(cmd).starts_with("complete") ? std::string(R"(,"result":)") + kBatch : "") + "}";
    auto a = call_text(cmd, args);
    ASSERT_FALSE(a) << cmd;
    EXPECT_EQ(a.error(), "Session not found: no-such-id");
  }
  // The capture has been running since before the cancellation, so it would hold any line that
  // mentions the unknown id.
  EXPECT_FALSE(logs.contains("no-such-id"));
  EXPECT_EQ(details(other)["status"], "running");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM operation_sessions WHERE status = 'running'"), 1);
}

// The stuck-session repair closes sessions an earlier process left running, never the run
// the page is still converting here.
TEST_F(HeicCommands, StuckSessionRepairLeavesARunningConversionAlone) {
  auto running = start(4);
  auto finished = start(4);
  ASSERT_TRUE(call_text("complete_heic_conversion_session",
                        R"({"sessionId":")" + finished + R"(","result":)" + kBatch + "}"));
  auto cancelled = start(4);
  ASSERT_TRUE(call_text("cancel_heic_conversion_session", Json{{"sessionId", cancelled}}.dump()));
  // The live marks are kept per process, not in the database. They separate the running session
  // from one left behind, as both have the same status in their rows.
  EXPECT_TRUE(services::db::is_session_live(running));
  EXPECT_FALSE(services::db::is_session_live(finished));
  EXPECT_FALSE(services::db::is_session_live(cancelled));

  auto fixed = call_text("fix_stuck_sessions", "{}");
  ASSERT_THAT(fixed, IsOk());
  // The row still says running after the repair, because the mark shields it; the finished session
  // keeps its own status.
  EXPECT_EQ(details(running)["status"], "running");
  EXPECT_EQ(details(finished)["status"], "completed");

  // Finishing the run ends its mark; a later repair would then treat a leftover as stuck.
  ASSERT_TRUE(call_text("cancel_heic_conversion_session", Json{{"sessionId", running}}.dump()));
  EXPECT_FALSE(services::db::is_session_live(running));
}

// The commands finish a session of any type, as asked; a session of another operation that
// is still running in this process keeps the live mark its own command holds.
TEST_F(HeicCommands, FinishingAnotherOperationsSessionKeepsItsLiveMark) {
  // The session is built and stored directly, without an upload command, so that its type differs
  // from the one these commands start.
  auto upload = records::OperationSession::create(records::OperationType::Upload, "E1", "/up", std::nullopt,
                                                  std::nullopt, kNow);
  // Stands in for the command that would be running the upload. It stays in scope to the end of
  // the test, so the mark should outlast the cancellation.
  services::db::LiveSession guard(upload.session_id);
  {
    // The inner block closes this database handle before the command opens the same file.
    auto db = commands::open_db(app());
    ASSERT_THAT(db, IsOk());
    ASSERT_TRUE(db->create_operation_session(upload));
  }
  ASSERT_TRUE(call_text("cancel_heic_conversion_session", Json{{"sessionId", upload.session_id}}.dump()));
  EXPECT_EQ(details(upload.session_id)["status"], "cancelled");
  EXPECT_EQ(details(upload.session_id)["operation_type"], "upload");
  EXPECT_TRUE(services::db::is_session_live(upload.session_id));
}

// Builds up a set of records step by step and then asks both checks about them. The later
// expectations depend on the earlier records, so the order of the steps matters.
TEST_F(HeicCommands, RecordsAndConvertedChecks) {
  // Optional fields missing or null are stored as NULL; the timestamp exactly as sent.
  ASSERT_TRUE(call_text("record_heic_conversion", record_json("s-a", "/photos/in/a.heic", true)));
  auto b = call_text("record_heic_conversion", record_json("s-b", "/photos/in/b.heic", true, "/photos/out",
                                                           R"(,"output_size":null,"error_message":null)"));
  ASSERT_THAT(b, IsOk());
  EXPECT_TRUE(b->is_null());
  // Counts two rows at this point, s-a with the fields left out and s-b with explicit nulls, so
  // both ways of sending nothing are stored alike.
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM heic_conversion_records WHERE output_size IS NULL AND error_message IS NULL"),
      2);
  std::string edge = record_json("s-t", "/photos/in/t.heic", true);
  // Replaces the 10 digits of the timestamp with the smallest signed 64-bit number, to show that
  // no value is clamped or rejected. The query writes it as a subtraction so that the literal
  // itself stays within range.
  edge.replace(edge.find("1700000000"), 10, "-9223372036854775808");
  ASSERT_TRUE(call_text("record_heic_conversion", edge));
  EXPECT_EQ(
      scalar("SELECT timestamp = -9223372036854775807 - 1 FROM heic_conversion_records WHERE id = 's-t'"), 1);
  // The same file into another output folder, and a failed conversion.
  ASSERT_TRUE(
      call_text("record_heic_conversion", record_json("s-c", "/photos/in/c.heic", true, "/elsewhere")));
  ASSERT_TRUE(call_text(
      "record_heic_conversion",
      record_json("s-d", "/photos/in/d.heic", false, "/photos/out", R"(,"error_message":"decode")")));

  // Asks about one file for a given pair of folders. A failed call records a failure and counts as
  // not converted.
  auto converted = [&](const std::string& path, const std::string& out = "/photos/out") {
    auto a =
        call_text("is_heic_file_converted",
                  Json{{"inputFolder", "/photos/in"}, {"outputFolder", out}, {"inputFilePath", path}}.dump());
    EXPECT_THAT(a, IsOk());
    return a && a->get<bool>();
  };
  EXPECT_TRUE(converted("/photos/in/a.heic"));
  EXPECT_FALSE(converted("/photos/in/A.heic"));   // letter case counts
  EXPECT_FALSE(converted("/photos/in//a.heic"));  // so does the exact separator text
  EXPECT_FALSE(converted("/photos/in/c.heic"));   // recorded only under another output folder
  EXPECT_TRUE(converted("/photos/in/c.heic", "/elsewhere"));
  EXPECT_FALSE(converted("/photos/in/d.heic"));  // failed
  EXPECT_FALSE(converted("/photos/in/never.heic"));

  auto list = [&](const Json& paths) {
    auto a = call_text(
        "get_already_converted_heic_files",
        Json{{"inputFolder", "/photos/in"}, {"outputFolder", "/photos/out"}, {"inputFilePaths", paths}}
            .dump());
    EXPECT_THAT(a, IsOk());
    return a ? *a : Json();
  };
  EXPECT_EQ(list(Json::array()).dump(), "[]");
  // Only paths that were asked for, each once; b and t are converted too but not asked for.
  EXPECT_EQ(sorted(list({"/photos/in/a.heic", "/photos/in/a.heic", "/photos/in/c.heic", "/photos/in/d.heic",
                         "/photos/in/never.heic", "/photos/in/A.heic"})),
            std::vector<std::string>{"/photos/in/a.heic"});

  // A later failed record of a converted file replaces it: both checks drop the file.
  ASSERT_TRUE(call_text("record_heic_conversion", record_json("s2-a", "/photos/in/a.heic", false)));
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM heic_conversion_records WHERE input_file_path = '/photos/in/a.heic'"), 1);
  EXPECT_FALSE(converted("/photos/in/a.heic"));
  EXPECT_EQ(sorted(list({"/photos/in/a.heic", "/photos/in/b.heic"})),
            std::vector<std::string>{"/photos/in/b.heic"});
}

TEST_F(HeicCommands, RefusedRecordAndPathArgumentsStoreNothing) {
  struct Case {
    std::string command, args, error;
  };
  // The bad records are made by editing a valid text, so each differs in one place. The lengths
  // must match what is cut: ,"success":true has 15 characters and "input_size":100 has 16. If
  // record_json changes its wording, these edits have to follow.
  std::string no_success = record_json("x", "/photos/in/x.heic", true);
  no_success.erase(no_success.find(R"(,"success":true)"), 15);
  std::string fraction_ts = record_json("x", "/photos/in/x.heic", true);
  fraction_ts.replace(fraction_ts.find("1700000000"), 10, "1700000000.5");
  std::string negative_size = record_json("x", "/photos/in/x.heic", true);
  negative_size.replace(negative_size.find(R"("input_size":100)"), 16, R"("input_size":-100)");
  const Case cases[] = {
      {"record_heic_conversion", no_success,
       "invalid args `record` for command `record_heic_conversion`: missing field `success`"},
      {"record_heic_conversion", fraction_ts,
       "invalid args `record` for command `record_heic_conversion`: invalid type: floating point "
       "`1700000000.5`, "
       "expected i64"},
      {"record_heic_conversion", negative_size,
       "invalid args `record` for command `record_heic_conversion`: invalid value: integer `-100`, expected "
       "u64"},
      {"get_already_converted_heic_files",
       R"({"inputFolder":"/a","outputFolder":"/b","inputFilePaths":"/a/x.heic"})",
       "invalid args `inputFilePaths` for command `get_already_converted_heic_files`: invalid type: string "
       "\"/a/x.heic\", expected a sequence"},
  };
  for (const auto& c : cases) {
    auto a = call_text(c.command, c.args);
    ASSERT_FALSE(a) << c.args;
    EXPECT_EQ(a.error(), c.error);
  }
  // Not even the database file exists, so the arguments are checked before the database is opened.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "metadata.db"));
}

// A database that cannot be opened is reported, also when there is nothing to look up.
TEST_F(HeicCommands, UnopenableDatabaseIsAnsweredWithTheOpenText) {
  std::filesystem::create_directories(home().path());
  // With a plain file in its place, the data folder cannot be created or entered, and neither can
  // the database inside it.
  std::ofstream(data_dir()) << "a file where the data folder should be";
  // The expected text comes from open_db itself, so the test demands that commands pass the error
  // on unchanged without fixing its wording.
  auto expected = commands::open_db(app());
  ASSERT_FALSE(expected);
  // The first command asks about an empty list, for which an empty answer would need no database.
  // It must still report the failure.
  for (const auto& [cmd, args] : std::vector<std::pair<std::string, std::string>>{
           {"get_already_converted_heic_files",
            R"({"inputFolder":"/a","outputFolder":"/b","inputFilePaths":[]})"},
           {"start_heic_conversion_session",
            R"({"inputFolder":"/a","outputFolder":"/b","totalFiles":1,"config":""})"},
           {"record_heic_conversion", record_json("x", "/photos/in/x.heic", true)}}) {
    auto a = call_text(cmd, args);
    ASSERT_FALSE(a) << cmd;
    EXPECT_EQ(a.error(), expected.error()) << cmd;
  }
}

// The road the page takes, each call a process of its own on one data folder.
TEST(HeicCommandsTool, StartCompleteAndReadBack) {
  // The folder is the one thing the calls share. Each process ends after its answer, so completing
  // the session relies on the stored row and not on a live mark left by the start.
  testing_support::TempDir home;
  auto started = run_invoke(
      home.path(), "start_heic_conversion_session",
      R"({"inputFolder":"/in","outputFolder":"/out","totalFiles":7,"config":"{\"quality\":0.85,\"parallel_conversions\":3,\"output_format\":\"jpeg\"}"})");
  ASSERT_EQ(started.exit_code, 0) << started.stderr_text;
  const std::string id = started.answer["value"];
  // The log goes to standard error, so it does not mix with the JSON answer.
  EXPECT_NE(started.stderr_text.find("Started HEIC conversion session: " + id), std::string::npos);

  // The field `skipped` is given twice with different values. The call is refused instead of
  // picking one of them, and the duplicate survives as far as the reader because the text is
  // passed on as written.
  const std::string twice =
      R"({"sessionId":")" + id +
      R"(","result":{"total_files":5,"successful":3,"failed":1,"skipped":1,"skipped":0,)"
      R"("total_input_size":1234,"total_output_size":567}})";
  auto refused = run_invoke(home.path(), "complete_heic_conversion_session", twice);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(
      refused.error(),
      "invalid args `result` for command `complete_heic_conversion_session`: duplicate field `skipped`");
  // Read in a new process, the row shows that the refused completion stored nothing and that the
  // session can still be completed.
  auto still = run_invoke(home.path(), "get_session_details", Json{{"sessionId", id}}.dump());
  ASSERT_EQ(still.exit_code, 0) << still.stderr_text;
  EXPECT_EQ(still.answer["value"]["status"], "running");

  auto done = run_invoke(home.path(), "complete_heic_conversion_session",
                         R"({"sessionId":")" + id + R"(","result":)" + kBatch + "}");
  ASSERT_EQ(done.exit_code, 0) << done.stderr_text;
  EXPECT_TRUE(done.answer["value"].is_null());

  auto read = run_invoke(home.path(), "get_session_details", Json{{"sessionId", id}}.dump());
  ASSERT_EQ(read.exit_code, 0) << read.stderr_text;
  const Json& s = read.answer["value"];
  EXPECT_EQ(s["operation_type"], "heic_conversion");
  EXPECT_EQ(s["status"], "completed");
  // These processes use the real clock, so the exact times are unknown. The end may equal the
  // start when both calls fall within the same second, hence the comparison that allows equality.
  EXPECT_TRUE(s["end_timestamp"].is_number_integer());
  EXPECT_GE(s["end_timestamp"].get<std::int64_t>(), s["start_timestamp"].get<std::int64_t>());
  EXPECT_EQ(s["total_files"], 5);
  EXPECT_EQ(s["successful_files"], 3);
  EXPECT_EQ(s["failed_files"], 1);
  EXPECT_EQ(s["skipped_files"], 1);
  EXPECT_EQ(s["metadata"], R"({"total_input_size":1234,"total_output_size":567})");
  // The config comes back exactly as sent, with its spacing and key order, since it is stored as
  // text.
  EXPECT_EQ(s["config"], R"({"quality":0.85,"parallel_conversions":3,"output_format":"jpeg"})");
}
