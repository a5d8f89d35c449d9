// Large multipart uploads end to end: the commands through the real dispatcher (and the
// headless tool for a killed process) against moto behind the signature-checking front and
// the fault front. What landed is checked with boto3 (MD5 of the object against the file's),
// the part requests in the fault front's records, the rows in the real history file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "command_harness.hpp"
#include "commands/db.hpp"
#include "core/state.hpp"
#include "db_fixture.hpp"
#include "expected_matchers.hpp"
#include "invoke_tool.hpp"
#include "s3_ground.hpp"
#include "services/large_upload/upload_file.hpp"
#include "services/operation/run.hpp"
#include "temp_dir.hpp"

using testing_support::CommandHarness;
using testing_support::IsOk;
using testing_support::query_int;
using testing_support::S3Ground;

namespace {

constexpr std::int64_t kMiB = 1'048'576;

using testing_support::config_text;

// The number of stored parts in the history file of a killed process. The kill may land inside
// a write, which leaves a hot journal that a read-only connection refuses to read; a writable
// connection rolls it back first, as the next run of the program does.
std::int64_t stored_parts_after_kill(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  std::int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(raw, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM multipart_upload_parts", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(raw);
  return v;
}

// Pseudo-random bytes, so a misplaced or repeated part changes the digest.
void write_random(const std::filesystem::path& p, std::int64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(1 << 16);
  for (std::int64_t left = size; left > 0;) {
    for (auto& w : block) w = gen();
    auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(block.size() * 8));
    out.write(reinterpret_cast<const char*>(block.data()), n);
    left -= n;
  }
}

// Records events and runs a hook on each (on the thread that sends it).
class Events : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
    std::function<void(const std::string&, const Json&)> hook;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back({{"event", event}, {"payload", payload}});
      hook = hook_;
    }
    if (hook) hook(event, payload);
    return {};
  }
  void on(std::function<void(const std::string&, const Json&)> h) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(h);
  }
  std::vector<Json> of(const std::string& event) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& e : seen_)
      if (e["event"] == event) out.push_back(e["payload"]);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Json> seen_;
  std::function<void(const std::string&, const Json&)> hook_;
};

class LargeUpload : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ground_ = new S3Ground(); }
  static void TearDownTestSuite() {
    delete ground_;
    ground_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(ground_->ok()) << ground_->start_error();
    ground_->reset();
    bucket_ = "large-" + std::to_string(++bucket_count_);
    ground_->create_bucket(bucket_);
    events_ = std::make_shared<Events>();
    h_.app().set_event_sink(events_);
    h_.app().set_sleeper([this](std::chrono::milliseconds d) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(d.count());
    });
  }

  services::r2::R2Config cfg(bool faults = true) const {
    auto c = ground_->config(bucket_, true, faults);
    c.folder = "studio";
    return c;
  }
  void settings(const Json& chunk, std::uint64_t parallel, std::uint32_t retries = 4) {
    Json s = {{"chunk_size_mb", chunk},    {"parallel_parts", parallel},     {"max_concurrent_files", 1},
              {"retry_attempts", retries}, {"auto_resume_on_network", true}, {"stale_session_days", 7}};
    ASSERT_THAT(h_.call("save_large_upload_settings", {{"settings", s}}), IsOk());
  }
  std::filesystem::path file(const std::string& name, std::int64_t size, unsigned seed = 1) {
    auto p = dir_.path() / name;
    std::filesystem::create_directories(p.parent_path());
    write_random(p, size, seed);
    return p;
  }
  static Json entry(const std::filesystem::path& p, const std::string& rel) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    return {{"path", p.string()},
            {"name", p.filename().string()},
            {"size", ec ? 0 : size},
            {"relative_path", rel}};
  }
  commands::Answer start(const Json& files, bool faults = true) {
    return h_.call("start_large_upload",
                   {{"config", config_text(cfg(faults))}, {"eventId", "E1"}, {"files", files}});
  }
  std::filesystem::path db() const { return h_.data_dir() / "metadata.db"; }
  std::int64_t count(const std::string& sql) const { return query_int(db(), sql); }
  // MD5 of the object (boto3 download) and of the local file, as "object file".
  std::string digests(const std::string& key, const std::filesystem::path& p) const {
    return ground_->boto3(
        "import hashlib\n"
        "key, path = sys.stdin.read().split('\\n')\n"
        "body = s3.get_object(Bucket='" +
            bucket_ +
            "', Key=key)['Body'].read()\n"
            "print(hashlib.md5(body).hexdigest(), hashlib.md5(open(path, 'rb').read()).hexdigest(), end='')",
        key + "\n" + p.string());
  }
  void expect_landed(const std::filesystem::path& p) {
    std::string key = row_key_from_db(p);
    ASSERT_FALSE(key.empty());
    std::string d = digests(key, p);
    ASSERT_EQ(d.size(), 65u) << d;
    EXPECT_EQ(d.substr(0, 32), d.substr(33)) << "object differs from " << p;
  }
  std::string row_key_from_db(const std::filesystem::path& p) const {
    return testing_support::run_python(
               "import sqlite3, sys\n"
               "path, db = sys.stdin.read().split('\\n')\n"
               "r = sqlite3.connect(db).execute('SELECT r2_key FROM multipart_upload_sessions WHERE local_path = ?',"
               " (path,)).fetchone()\n"
               "print(r[0] if r else '', end='')",
               p.string() + "\n" + db().string())
        .value_or("");
  }
  // Part numbers of the UploadPart requests the fault front saw, in arrival order.
  std::vector<int> part_puts() const {
    std::vector<int> out;
    for (const auto& r : ground_->requests()) {
      std::string path = r["path"];
      auto at = path.find("partNumber=");
      if (r["method"] == "PUT" && at != std::string::npos) out.push_back(std::stoi(path.substr(at + 11)));
    }
    return out;
  }
  bool saw(const std::string& method, const std::string& query_part) const {
    for (const auto& r : ground_->requests())
      if (r["method"] == method && r["path"].get<std::string>().find(query_part) != std::string::npos)
        return true;
    return false;
  }
  std::string session_status(const std::filesystem::path& p) const {
    return testing_support::run_python(
               "import sqlite3, sys\n"
               "path, db = sys.stdin.read().split('\\n')\n"
               "r = sqlite3.connect(db).execute('SELECT status FROM multipart_upload_sessions WHERE local_path = ?',"
               " (path,)).fetchone()\n"
               "print(r[0] if r else '', end='')",
               p.string() + "\n" + db().string())
        .value_or("?");
  }
  // The multipart uploads the store holds open in the bucket, as "key upload-id" lines.
  std::string open_uploads() const {
    return ground_->boto3("for u in s3.list_multipart_uploads(Bucket='" + bucket_ +
                          "').get('Uploads', []): print(u['Key'], u['UploadId'])");
  }
  std::string row_upload_id(const std::filesystem::path& p) const {
    return testing_support::run_python(
               "import sqlite3, sys\n"
               "path, db = sys.stdin.read().split('\\n')\n"
               "r = sqlite3.connect(db).execute('SELECT upload_id FROM multipart_upload_sessions WHERE local_path = ?',"
               " (path,)).fetchone()\n"
               "print(r[0] if r else '', end='')",
               p.string() + "\n" + db().string())
        .value_or("");
  }
  std::size_t requests_of(const std::string& method, const std::string& query_part) const {
    std::size_t n = 0;
    for (const auto& r : ground_->requests())
      if (r["method"] == method && r["path"].get<std::string>().find(query_part) != std::string::npos) ++n;
    return n;
  }
  // Starts each file alone (named by its file name) and pauses it once its first part is
  // stored.
  void pause_each(const std::vector<std::filesystem::path>& files) {
    pause_after(1);
    for (const auto& p : files) EXPECT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    events_->on(nullptr);
  }
  // pause_each for `p` alone; answers the id of its listed session, or "" when it is not the
  // one session listed.
  std::string paused_after_first_part(const std::filesystem::path& p) {
    pause_each({p});
    auto listed = h_.call("get_recoverable_sessions", Json::object());
    if (!listed || listed->size() != 1) return "";
    return (*listed)[0]["session_id"];
  }
  // upload_large_file called on its own: one attempt per request of the client (Complete
  // bounded by `complete_wait`), 5 MiB parts, two at a time, one retry without a wait.
  services::large_upload::FileOutcome upload_directly(const std::filesystem::path& p, const std::string& key,
                                                      std::chrono::milliseconds complete_wait) {
    auto db = commands::open_db(h_.app());
    if (!db) return services::large_upload::FileOutcome::failed(db.error());
    services::r2::ClientOptions options;
    options.max_attempts = 1;
    options.complete_wait = complete_wait;
    services::operation::OperationRun run(h_.app(), *db);
    services::large_upload::Env env{
        services::r2::Client(cfg(), options), bucket_, *db, &run, &h_.app().tasks(),
        [](std::chrono::milliseconds) {}};
    return services::large_upload::upload_large_file(
        env, {"E1", p.string(), key, p.filename().string(), std::nullopt}, {5, 2, 1});
  }
  // The headless tool's history file and settings in `home`: 5 MiB parts, one at a time.
  static std::filesystem::path tool_db(const testing_support::TempDir& home) {
    return home.path() / "com.tessalylabs.corvane" / "metadata.db";
  }
  static void tool_settings(const testing_support::TempDir& home, int retry_attempts = 4) {
    Json s = {{"chunk_size_mb", 5},
              {"parallel_parts", 1},
              {"max_concurrent_files", 1},
              {"retry_attempts", retry_attempts},
              {"auto_resume_on_network", true},
              {"stale_session_days", 7}};
    ASSERT_TRUE(
        testing_support::run_invoke(home.path(), "save_large_upload_settings", Json{{"settings", s}}.dump())
            .ok());
  }
  std::string tool_start_args(const std::filesystem::path& p) const {
    return Json{{"config", config_text(cfg())},
                {"eventId", "E1"},
                {"files", Json::array({entry(p, p.filename().string())})}}
        .dump();
  }
  // A start by the headless tool in `home`, killed (SIGKILL) once `rule` holds a request at
  // the front; the reset then drops the held request and clears the records.
  void kill_tool_start_when_held(const testing_support::TempDir& home, const Json& rule,
                                 const std::string& args) {
    ground_->set_faults(Json::array({rule}));
    pid_t child = testing_support::start_invoke(home.path(), "start_large_upload", args);
    ASSERT_GT(child, 0);
    const bool held = ground_->wait_held();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ground_->reset();
    ASSERT_TRUE(held);
  }
  // The object of the completed session in the history file `db_path` equals the file `p`.
  void expect_tool_landed(const std::filesystem::path& db_path, const std::filesystem::path& p) const {
    std::string key =
        testing_support::run_python(
            "import sqlite3, sys\n"
            "print(sqlite3.connect(sys.stdin.read()).execute("
            "\"SELECT r2_key FROM multipart_upload_sessions WHERE status = 'completed'\").fetchone()[0], "
            "end='')",
            db_path.string())
            .value_or("");
    std::string d = digests(key, p);
    ASSERT_EQ(d.size(), 65u) << d;
    EXPECT_EQ(d.substr(0, 32), d.substr(33)) << "object differs from " << p;
  }
  std::int64_t object_count() const {
    return std::stoll(
        ground_->boto3("print(s3.list_objects_v2(Bucket='" + bucket_ + "').get('KeyCount', 0), end='')"));
  }
  void pause_after(int parts) {
    events_->on([this, parts](const std::string& ev, const Json& p) {
      if (ev == "large-upload-progress" && p["status"] == "uploading" && p["part_number"] == parts)
        h_.app().state<state::LargeUploadPauseFlag>()->flag->store(true);
    });
  }

  static inline S3Ground* ground_ = nullptr;
  static inline int bucket_count_ = 0;
  std::string bucket_;
  testing_support::TempDir dir_;
  CommandHarness h_;
  std::shared_ptr<Events> events_;
  std::mutex waits_mutex_;
  std::vector<std::int64_t> waits_;
};

}  // namespace

TEST_F(LargeUpload, SixtyMiBInEightMiBPartsLandsWhole) {
  settings(8, 4);
  auto p = file("clip.mp4", 60 * kMiB);
  ASSERT_THAT(start(Json::array({entry(p, "day1/clip.mp4")})), IsOk());

  auto parts = part_puts();
  EXPECT_EQ(std::set<int>(parts.begin(), parts.end()), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(parts.size(), 8u);
  expect_landed(p);
  std::string key = row_key_from_db(p);
  EXPECT_THAT(key, ::testing::MatchesRegex("E1/studio/large-uploads/[0-9a-f-]{36}/day1/clip\\.mp4"));
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM operation_files WHERE status = 'success' AND original_size = 62914560"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_sessions WHERE operation_type = 'large_upload' AND "
                  "status = 'completed' AND successful_files = 1 AND config LIKE '{\"chunk_size_mb\":8,%'"),
            1);

  auto progress = events_->of("large-upload-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front()["status"], "uploading");
  EXPECT_EQ(progress.front()["part_number"], 0);
  EXPECT_EQ(progress.back()["status"], "completed");
  EXPECT_EQ(progress.back()["bytes_uploaded"], 60 * kMiB);
  auto overall = events_->of("large-upload-overall");
  ASSERT_EQ(overall.size(), 3u);
  EXPECT_EQ(
      overall.back(),
      (Json{{"active_uploads", 0}, {"completed", 1}, {"failed", 0}, {"total", 1}, {"status", "completed"}}));
}

TEST_F(LargeUpload, PausedUploadIsListedAndResumesWithOnlyTheMissingParts) {
  settings(5, 1);
  auto p = file("long.mov", 5 * 5 * kMiB + 123);  // six parts, the last 123 bytes
  pause_after(3);
  ASSERT_THAT(start(Json::array({entry(p, "long.mov")})), IsOk());
  EXPECT_EQ(session_status(p), "paused");
  EXPECT_EQ(events_->of("large-upload-overall").back()["status"], "paused");
  EXPECT_EQ(events_->of("large-upload-progress").back(),
            (Json{{"session_id", events_->of("large-upload-progress").back()["session_id"]},
                  {"file_path", p.string()},
                  {"file_name", "long.mov"},
                  {"part_number", 0},
                  {"total_parts", 6},
                  {"bytes_uploaded", 3 * 5 * kMiB},
                  {"total_bytes", 5 * 5 * kMiB + 123},
                  {"speed_bps", 0.0},
                  {"status", "paused"},
                  {"error", nullptr}}));

  auto listed = h_.call("get_recoverable_sessions", {{"eventId", "E1"}});
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  const Json& s = (*listed)[0];
  EXPECT_EQ(s["local_path"], p.string());
  EXPECT_EQ(s["completed_parts"], 3);
  EXPECT_EQ(s["total_parts"], 6);
  EXPECT_EQ(s["completed_bytes"], 3 * 5 * kMiB);
  EXPECT_EQ(s["status"], "paused");
  EXPECT_NEAR(s["progress"].get<double>(), 100.0 * 15 / (25 + 123.0 / kMiB), 1e-9);
  EXPECT_THAT(h_.call("get_recoverable_sessions", {{"eventId", "E2"}}), ::testing::Optional(Json::array()));

  ground_->reset();
  events_->on(nullptr);
  ASSERT_THAT(start(Json::array({entry(p, "long.mov")})), IsOk());
  EXPECT_EQ(part_puts(), (std::vector<int>{4, 5, 6}));
  EXPECT_FALSE(saw("POST", "?uploads"));
  expect_landed(p);
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_THAT(h_.call("get_recoverable_sessions", Json::object()), ::testing::Optional(Json::array()));
}

// The process is killed at several moments of a part's life: before the store has its body
// (held at the front), with its body half sent, and once the store holds it but before its
// answer came (so the store has a part the history lacks). Each resumed run sends only the
// parts not recorded and completes with the file's bytes.
TEST_F(LargeUpload, KilledProcessResumesFromTheStoredParts) {
  struct Moment {
    const char* name;
    Json rule;
  };
  const Moment moments[] = {
      {"before the store has the part", {{"method", "PUT"}, {"query", "partNumber=4&"}, {"action", "hold"}}},
      {"in the middle of the body",
       {{"method", "PUT"}, {"query", "partNumber=4&"}, {"action", "stop_reading"}, {"bytes", 1 << 20}}},
      {"after the store stored the part", {{"method", "PUT"}, {"query", "partNumber=4&"}, {"action", "late"}}},
  };
  int round = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    ground_->reset();
    testing_support::TempDir home;
    auto db_path = tool_db(home);
    tool_settings(home);
    ++round;
    auto p = file("kill-" + std::to_string(round) + ".mp4", 8 * 5 * kMiB, static_cast<unsigned>(round));
    std::string args = tool_start_args(p);

    // Parts go one at a time, so once the fourth is stopped at the front the first three
    // are recorded; the reset drops the stopped request.
    kill_tool_start_when_held(home, m.rule, args);
    const std::int64_t stored = stored_parts_after_kill(db_path);
    ASSERT_EQ(stored, 3);

    auto r = testing_support::run_invoke(home.path(), "start_large_upload", args);
    ASSERT_TRUE(r.ok()) << r.error() << r.stderr_text.substr(0, 2000);
    EXPECT_EQ(part_puts().size(), static_cast<std::size_t>(8 - stored));
    EXPECT_FALSE(saw("POST", "?uploads"));
    expect_tool_landed(db_path, p);
  }
}

// A running large upload is live: the stuck-session repair that opening History runs
// leaves its session alone, and the upload goes on to complete it.
TEST_F(LargeUpload, RunningUploadOutlastsTheStuckSessionRepair) {
  settings(5, 1);
  auto p = file("live.mp4", 3 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "PUT"}, {"query", "partNumber=2&"}, {"action", "hold"}}}));
  auto running = std::async(std::launch::async, [&] { return start(Json::array({entry(p, "live.mp4")})); });
  S3Ground::ReleaseOnExit release{*ground_};  // goes first, so the upload can end
  ASSERT_TRUE(ground_->wait_held());

  const char* sql =
      "SELECT COUNT(*) FROM operation_sessions WHERE operation_type = 'large_upload' AND status = '";
  EXPECT_THAT(h_.call("fix_stuck_sessions"), ::testing::Optional(Json(0)));
  EXPECT_EQ(count(std::string(sql) + "running'"), 1);

  ground_->release();
  ASSERT_THAT(running.get(), IsOk());
  EXPECT_EQ(count(std::string(sql) + "completed' AND successful_files = 1"), 1);
  expect_landed(p);
}

TEST_F(LargeUpload, CancelAbortsTheUploadAtTheStore) {
  settings(5, 1);
  auto p = file("cancel.mp4", 4 * 5 * kMiB);
  auto q = file("never.mp4", 10);
  events_->on([this](const std::string& ev, const Json& pl) {
    if (ev == "large-upload-progress" && pl["part_number"] == 1)
      h_.app().state<state::LargeUploadCancelFlag>()->flag->store(true);
  });
  ASSERT_THAT(start(Json::array({entry(p, "cancel.mp4"), entry(q, "never.mp4")})), IsOk());
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_FALSE(saw("POST", "uploadId="));
  EXPECT_EQ(session_status(p), "aborted");
  EXPECT_EQ(session_status(q), "");
  EXPECT_EQ(
      events_->of("large-upload-overall").back(),
      (Json{{"active_uploads", 0}, {"completed", 0}, {"failed", 0}, {"total", 2}, {"status", "cancelled"}}));
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "cancelled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_sessions WHERE status = 'cancelled' AND skipped_files = 2"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files"), 0);
}

// A cancel reaches the part in flight: a stalled one would otherwise hold the upload until
// the stall limit ran out. The upload is still released at the store.
TEST_F(LargeUpload, CancelEndsAStalledPart) {
  settings(5, 1);
  auto p = file("stalled.mp4", 2 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "PUT"}, {"query", "partNumber=1&"}, {"action", "stall"}}}));
  auto running =
      std::async(std::launch::async, [&] { return start(Json::array({entry(p, "stalled.mp4")})); });
  S3Ground::ReleaseOnExit release{*ground_};
  ASSERT_TRUE(ground_->wait_held());
  ASSERT_THAT(h_.call("cancel_large_upload"), IsOk());
  // Answered while the part is still held at the store.
  ASSERT_THAT(running.get(), IsOk());
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_EQ(session_status(p), "aborted");
  EXPECT_EQ(events_->of("large-upload-overall").back()["status"], "cancelled");
}

// Sizes and settings at the edges all complete with the file's bytes.
TEST_F(LargeUpload, EdgeSizesAndSettingsComplete) {
  struct Case {
    const char* name;
    std::int64_t size;
    Json chunk;
    std::uint64_t parallel;
    std::size_t parts;  // UploadPart requests expected
  };
  const Case cases[] = {
      {"empty.zip", 0, nullptr, 4, 0},
      {"auto.mp4", 3 * kMiB + 1, 0, 0, 1},  // 0: automatic 10 MiB parts; parallel 0 runs with 1
      {"small.mp4", 6 * kMiB, 2, 2, 2},     // 2 MiB is raised to the 5 MiB minimum
      {"one-byte.gz", 1, 8, 4, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_->reset();
    settings(c.chunk, c.parallel);
    auto p = file(c.name, c.size);
    ASSERT_THAT(start(Json::array({entry(p, c.name)})), IsOk());
    EXPECT_EQ(part_puts().size(), c.parts);
    EXPECT_EQ(session_status(p), "completed");
    expect_landed(p);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 4);
}

TEST_F(LargeUpload, FileChangedBeforeResumeStartsAFreshUpload) {
  settings(5, 1);
  // A new size, and the same size with parts 1 and 3 rewritten in place (same inode): the
  // stored part 1 is not the file's in either case.
  for (bool same_size : {false, true}) {
    SCOPED_TRACE(same_size ? "rewritten at the same size" : "new size");
    auto p = file(same_size ? "edit-same.mp4" : "edit.mp4", 3 * 5 * kMiB);
    pause_after(1);
    ASSERT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    ASSERT_EQ(session_status(p), "paused");
    std::string old_key = row_key_from_db(p);

    if (same_size) {
      auto before = std::filesystem::last_write_time(p);
      std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
      std::string junk(4096, 'x');
      for (std::int64_t at : {std::int64_t{0}, 2 * 5 * kMiB}) f.seekp(at).write(junk.data(), 4096);
      f.close();
      // The modification time moves on, whatever the resolution of the file system's clock.
      std::filesystem::last_write_time(p, before + std::chrono::seconds(1));
      ASSERT_EQ(std::filesystem::file_size(p), static_cast<std::uintmax_t>(3 * 5 * kMiB));
    } else {
      write_random(p, 2 * 5 * kMiB + 7, 99);
    }
    ground_->reset();
    events_->on(nullptr);
    ASSERT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    EXPECT_TRUE(saw("DELETE", "uploadId="));  // the old upload is released
    EXPECT_TRUE(saw("POST", "?uploads"));
    EXPECT_EQ(part_puts(), (std::vector<int>{1, 2, 3}));
    EXPECT_NE(row_key_from_db(p), old_key);
    EXPECT_EQ(session_status(p), "completed");
    EXPECT_EQ(open_uploads(), "");
    expect_landed(p);
  }
}

TEST_F(LargeUpload, CreateWhoseAnswerIsLostLeavesNoOpenUploadAtTheStore) {
  settings(5, 1);
  auto p = file("lost.mp4", 2 * 5 * kMiB);
  // The store creates the upload; the answer breaks off halfway.
  ground_->set_faults(
      Json::array({{{"method", "POST"}, {"query", "uploads"}, {"action", "reset_body"}, {"count", 9}}}));
  ASSERT_THAT(start(Json::array({entry(p, "lost.mp4")})), IsOk());
  auto failed = events_->of("large-upload-progress").back();
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_THAT(failed["error"].get<std::string>(),
              ::testing::StartsWith("Failed to create multipart upload: "));
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_EQ(ground_->boto3("print(len(s3.list_multipart_uploads(Bucket='" + bucket_ +
                           "').get('Uploads', [])), end='')"),
            "0");
}

TEST_F(LargeUpload, PartRetriesWaitTheFixedStepsThroughTheSleeper) {
  settings(5, 2);
  auto p = file("retry.mp4", 2 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "PUT"},
                                    {"query", "partNumber=1&"},
                                    {"action", "status"},
                                    {"status", 503},
                                    {"count", 2}}}));
  ASSERT_THAT(start(Json::array({entry(p, "retry.mp4")})), IsOk());
  {
    std::lock_guard lock(waits_mutex_);
    EXPECT_EQ(waits_, (std::vector<std::int64_t>{1000, 3000}));
  }
  auto parts = part_puts();
  EXPECT_EQ(std::count(parts.begin(), parts.end(), 1), 3);
  EXPECT_EQ(session_status(p), "completed");
  expect_landed(p);
}

// Each bad input ends as a counted failure with a clear text; nothing is reported completed
// that the store does not hold whole.
TEST_F(LargeUpload, BadInputsFailWithClearTextsAndTruthfulRows) {
  struct Case {
    const char* name;
    std::function<std::filesystem::path()> make;  // the file to queue
    Json faults;
    bool wrong_secret;
    std::function<void()> on_first_part;
    std::string error_prefix;
    std::string row_status;  // "" when no session row is made
  };
  std::filesystem::path shrink = dir_.path() / "shrink.mp4";
  const Case cases[] = {
      {"vanished path",
       [&] { return dir_.path() / "cancelled-shoot" / "gone.mp4"; },
       Json::array(),
       false,
       {},
       "Failed to get file metadata for " + (dir_.path() / "cancelled-shoot" / "gone.mp4").string() +
           ": No such file or directory",
       ""},
      {"folder as file",
       [&] {
         std::filesystem::create_directories(dir_.path() / "paused.mp4");
         return dir_.path() / "paused.mp4";
       },
       Json::array(),
       false,
       {},
       "Failed to get file metadata for " + (dir_.path() / "paused.mp4").string() + ": Is a directory",
       ""},
      {"wrong secret",
       [&] { return file("secret.mp4", 6 * kMiB); },
       Json::array(),
       true,
       {},
       "Failed to create multipart upload: ServiceError: SignatureDoesNotMatch",
       ""},
      {"complete refused",
       [&] { return file("small-parts.mp4", 6 * kMiB); },
       Json::array({{{"method", "POST"},
                     {"query", "uploadId="},
                     {"action", "error_200"},
                     {"code", "EntityTooSmall"}}}),
       false,
       {},
       "Failed to complete multipart upload: ServiceError: EntityTooSmall",
       "active"},
      {"complete malformed",
       [&] { return file("malformed.mp4", 6 * kMiB); },
       Json::array({{{"method", "POST"},
                     {"query", "uploadId="},
                     {"action", "status"},
                     {"status", 400},
                     {"code", "MalformedXML"}}}),
       false,
       {},
       "Failed to complete multipart upload: ServiceError: MalformedXML",
       "active"},
      {"file shrinks", [&] { return file("shrink.mp4", 3 * 5 * kMiB); }, Json::array(), false,
       [&] { std::filesystem::resize_file(shrink, 7 * kMiB); },
       "file changed during upload: " + shrink.string() + " (was 15728640 bytes, now 7340032 bytes)",
       "failed"},
      {"file grows", [&] { return file("grow.mp4", 2 * 5 * kMiB); }, Json::array(), false,
       [&] { std::ofstream(dir_.path() / "grow.mp4", std::ios::app) << "more"; },
       "file changed during upload: " + (dir_.path() / "grow.mp4").string(), "failed"},
  };
  settings(5, 1, 0);
  int failed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_->reset();
    ground_->set_faults(c.faults);
    auto p = c.make();
    std::once_flag once;
    events_->on([&](const std::string& ev, const Json& pl) {
      if (c.on_first_part && ev == "large-upload-progress" && pl["part_number"] == 1 &&
          pl["status"] == "uploading")
        std::call_once(once, c.on_first_part);
    });
    auto config = cfg();
    if (c.wrong_secret) config.secret_key = "not-the-secret";
    auto r = h_.call(
        "start_large_upload",
        {{"config", config_text(config)}, {"eventId", "E1"}, {"files", Json::array({entry(p, c.name)})}});
    ASSERT_THAT(r, IsOk());
    ++failed;
    auto overall = events_->of("large-upload-overall").back();
    EXPECT_EQ(overall["status"], "failed");
    // The page learns of every failure, one before the file's session exists included: one
    // "failed" event with the text, as the last event of the file.
    std::vector<Json> mine;
    for (const auto& e : events_->of("large-upload-progress"))
      if (e["file_path"] == p.string()) mine.push_back(e);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back()["status"], "failed");
    EXPECT_THAT(mine.back()["error"].get<std::string>(), ::testing::StartsWith(c.error_prefix));
    EXPECT_EQ(std::count_if(mine.begin(), mine.end(), [](const Json& e) { return e["status"] == "failed"; }),
              1);
    std::string error =
        testing_support::run_python(
            "import sqlite3, sys\n"
            "print(sqlite3.connect(sys.stdin.read()).execute("
            "\"SELECT error_message FROM operation_files WHERE status = 'failed' ORDER BY id DESC\")"
            ".fetchone()[0], end='')",
            db().string())
            .value_or("");
    EXPECT_THAT(error, ::testing::StartsWith(c.error_prefix));
    EXPECT_EQ(error.find("not-the-secret"), std::string::npos);
    EXPECT_EQ(session_status(p), c.row_status);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files WHERE status = 'failed'"), failed);
  }
  events_->on(nullptr);
  // No object landed for any of them.
  EXPECT_EQ(ground_->boto3("print(s3.list_objects_v2(Bucket='" + bucket_ + "').get('KeyCount', 0), end='')"),
            "0");
}

TEST_F(LargeUpload, SettingsLoadSaveAndStrictReading) {
  EXPECT_THAT(h_.call("load_large_upload_settings"),
              ::testing::Optional(Json::parse(
                  R"({"chunk_size_mb":null,"parallel_parts":4,"max_concurrent_files":1,)"
                  R"("retry_attempts":4,"auto_resume_on_network":true,"stale_session_days":7})")));
  settings(16, 3, 2);
  EXPECT_THAT(h_.call("load_large_upload_settings"),
              ::testing::Optional(Json::parse(
                  R"({"chunk_size_mb":16,"parallel_parts":3,"max_concurrent_files":1,)"
                  R"("retry_attempts":2,"auto_resume_on_network":true,"stale_session_days":7})")));

  struct Case {
    const char* stored;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"parallel_parts":4,"max_concurrent_files":1,"retry_attempts":4,"auto_resume_on_network":true})",
       "stale_session_days"},
      {R"({"parallel_parts":4,"max_concurrent_files":1,"retry_attempts":4294967296,"auto_resume_on_network":true,"stale_session_days":7})",
       "4294967296"},
      {R"({"parallel_parts":-1,"max_concurrent_files":1,"retry_attempts":4,"auto_resume_on_network":true,"stale_session_days":7})",
       "-1"},
      {R"({"parallel_parts":4,"max_concurrent_files":1,"retry_attempts":4,"auto_resume_on_network":1,"stale_session_days":7})",
       "1"},
      {R"("fast")", "fast"},
  };
  auto store = h_.app().store("settings.json");
  ASSERT_TRUE(store);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    (*store)->set("large_upload_settings", Json::parse(c.stored));
    auto load = h_.call("load_large_upload_settings");
    ASSERT_FALSE(load);
    EXPECT_THAT(load.error(), ::testing::StartsWith("Failed to deserialize: "));
    EXPECT_THAT(load.error(), ::testing::HasSubstr(c.error_part));
    auto r = start(Json::array());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), load.error());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_sessions"), 0);
}

TEST_F(LargeUpload, DiscardAbortsTheStoredUploadOrKeepsItWhileTheStoreFails) {
  settings(5, 1);
  auto p = file("discard.mp4", 3 * 5 * kMiB);
  std::string id = paused_after_first_part(p);
  ASSERT_FALSE(id.empty());
  auto discard = [&](const std::string& session) {
    return h_.call("discard_large_upload_session", {{"sessionId", session}, {"config", config_text(cfg())}});
  };

  EXPECT_THAT(discard("no-such-session"),
              testing_support::IsErr("Upload session not found: no-such-session"));

  ground_->reset();
  ground_->set_faults(
      Json::array({{{"method", "DELETE"}, {"action", "status"}, {"status", 500}, {"count", 9}}}));
  auto refused = discard(id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(),
              ::testing::StartsWith("Failed to abort multipart upload: ServiceError: InternalError"));
  EXPECT_EQ(session_status(p), "paused");

  ground_->reset();
  EXPECT_THAT(discard(id), IsOk());
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_EQ(session_status(p), "aborted");
  EXPECT_THAT(h_.call("get_recoverable_sessions", Json::object()), ::testing::Optional(Json::array()));
  // Gone at the store: a second abort is answered NoSuchUpload, which counts as done, but the
  // row is no longer unfinished.
  EXPECT_THAT(discard(id), testing_support::IsErr("Upload session not found: " + id));

  // The same file uploads again from its first part.
  ground_->reset();
  ASSERT_THAT(start(Json::array({entry(p, "discard.mp4")})), IsOk());
  EXPECT_EQ(part_puts(), (std::vector<int>{1, 2, 3}));
  expect_landed(p);
}

// The store assembles a large upload before it answers Complete; a wait of 30 s (three times
// the stall limit of a moving body) ends in a completed upload, with one completion sent.
TEST_F(LargeUpload, CompleteAnsweredAfterThirtySecondsCompletes) {
  settings(5, 2);
  auto p = file("slow-complete.mp4", 2 * 5 * kMiB + 17);
  ground_->set_faults(
      Json::array({{{"method", "POST"}, {"query", "uploadId="}, {"action", "delay"}, {"delay_ms", 30000}}}));
  ASSERT_THAT(start(Json::array({entry(p, "slow-complete.mp4")})), IsOk());
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
  EXPECT_EQ(requests_of("POST", "uploadId="), 1u);
  EXPECT_EQ(session_status(p), "completed");
  expect_landed(p);
}

// The store completes the object but its answer comes only after the client's bound (a
// short one here): the store is asked, and the object under the key with the file's size
// makes the file completed, with its history row.
TEST_F(LargeUpload, CompleteAnsweredAfterTheBoundIsFoundByHeadObject) {
  auto p = file("late.mp4", 2 * 5 * kMiB);
  ground_->set_faults(
      Json::array({{{"method", "POST"}, {"query", "uploadId="}, {"action", "late"}, {"count", 9}}}));
  S3Ground::ReleaseOnExit release{*ground_};
  auto out = upload_directly(p, "E1/studio/late.mp4", std::chrono::seconds(2));
  EXPECT_EQ(out.kind, services::large_upload::FileOutcome::Kind::Completed) << out.message;
  EXPECT_TRUE(saw("HEAD", "late.mp4"));
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
  expect_landed(p);
}

// Transient failures of every request kind are sent again and the file completes: a 503 on
// Create, on a part and on Complete, a part whose answer's head is cut, a Create whose
// answer is lost after the store made the upload (which must not stay open beside the one
// used).
TEST_F(LargeUpload, TransientFailuresOfEveryRequestAreRetried) {
  struct Case {
    const char* name;
    Json rule;
    const char* method;
    const char* query;  // of the request kind that failed
    std::size_t sent;   // requests of that kind
  };
  auto status = [](const char* method, const char* query, int code, const char* error_code) {
    return Json{{"method", method}, {"query", query}, {"action", "status"}, {"status", code}, {"code", error_code}};
  };
  const Case cases[] = {
      {"503 on Create", status("POST", "uploads", 503, "SlowDown"), "POST", "?uploads", 2},
      {"503 on a part", status("PUT", "partNumber=2&", 503, "ServiceUnavailable"), "PUT", "partNumber=2&", 2},
      {"503 on Complete", status("POST", "uploadId=", 503, "SlowDown"), "POST", "uploadId=", 2},
      {"part answer cut", Json{{"method", "PUT"}, {"query", "partNumber=2&"}, {"action", "cut_head"}, {"bytes", 68}},
       "PUT", "partNumber=2&", 2},
      {"Create answer lost", Json{{"method", "POST"}, {"query", "uploads"}, {"action", "cut_head"}, {"bytes", 0}},
       "POST", "?uploads", 2},
  };
  settings(5, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_->reset();
    ground_->set_faults(Json::array({c.rule}));
    auto p = file(std::string("retry-") + std::to_string(&c - cases) + ".mp4", 3 * 5 * kMiB);
    ASSERT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
    EXPECT_EQ(requests_of(c.method, c.query), c.sent);
    EXPECT_EQ(session_status(p), "completed");
    expect_landed(p);
    EXPECT_EQ(open_uploads(), "");
  }
}

// After a run, every upload the program made is completed, aborted or held by a session that
// a later start resumes: a part that keeps failing leaves its session resumable (and the
// next start completes it), a file that changed aborts its upload, and a cancel while
// CreateMultipartUpload is in flight aborts what the store made of it.
TEST_F(LargeUpload, NoUploadIsLeftOpenThatNoSessionHolds) {
  settings(5, 1, 1);
  auto kept = file("kept.mp4", 3 * 5 * kMiB);
  ground_->set_faults(Json::array(
      {{{"method", "PUT"}, {"query", "partNumber=2&"}, {"action", "status"}, {"status", 500}, {"count", 2}}}));
  ASSERT_THAT(start(Json::array({entry(kept, "kept.mp4")})), IsOk());
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "failed");
  EXPECT_EQ(session_status(kept), "active");
  std::string held = row_upload_id(kept);
  EXPECT_THAT(open_uploads(), ::testing::HasSubstr(held));
  auto listed = h_.call("get_recoverable_sessions", Json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  ground_->reset();
  ASSERT_THAT(start(Json::array({entry(kept, "kept.mp4")})), IsOk());
  EXPECT_EQ(part_puts(), (std::vector<int>{2, 3}));
  EXPECT_EQ(session_status(kept), "completed");
  expect_landed(kept);
  EXPECT_EQ(open_uploads(), "");

  ground_->reset();
  auto shrink = file("shrinks.mp4", 3 * 5 * kMiB);
  events_->on([&](const std::string& ev, const Json& pl) {
    if (ev == "large-upload-progress" && pl["part_number"] == 1 && pl["status"] == "uploading")
      std::filesystem::resize_file(shrink, 7 * kMiB);
  });
  ASSERT_THAT(start(Json::array({entry(shrink, "shrinks.mp4")})), IsOk());
  events_->on(nullptr);
  EXPECT_EQ(session_status(shrink), "failed");
  EXPECT_EQ(open_uploads(), "");

  // The store makes the upload; its answer is kept back until after the cancel.
  ground_->reset();
  auto cancelled = file("cancel-create.mp4", 2 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "POST"}, {"query", "uploads"}, {"action", "late"}}}));
  S3Ground::ReleaseOnExit release{*ground_};
  auto running = std::async(std::launch::async,
                            [&] { return start(Json::array({entry(cancelled, "cancel-create.mp4")})); });
  ASSERT_TRUE(ground_->wait_held());
  ASSERT_THAT(h_.call("cancel_large_upload"), IsOk());
  ASSERT_THAT(running.get(), IsOk());
  EXPECT_EQ(events_->of("large-upload-overall").back()["status"], "cancelled");
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_EQ(open_uploads(), "");
}

// The store no longer has a paused session's upload (aborted by a lifecycle rule, say): the
// session ends and the file is uploaded afresh in the same run.
TEST_F(LargeUpload, UploadGoneAtTheStoreStartsAfreshInTheSameRun) {
  settings(5, 1);
  auto p = file("gone.mp4", 3 * 5 * kMiB);
  pause_after(1);
  ASSERT_THAT(start(Json::array({entry(p, "gone.mp4")})), IsOk());
  events_->on(nullptr);
  ASSERT_EQ(session_status(p), "paused");
  std::string old_id = row_upload_id(p);
  ground_->boto3("key, uid = sys.stdin.read().split('\\n')\n"
                 "s3.abort_multipart_upload(Bucket='" + bucket_ + "', Key=key, UploadId=uid)",
                 row_key_from_db(p) + "\n" + old_id);
  ground_->reset();
  ASSERT_THAT(start(Json::array({entry(p, "gone.mp4")})), IsOk());
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
  EXPECT_TRUE(saw("POST", "?uploads"));
  auto parts = part_puts();
  EXPECT_EQ(std::set<int>(parts.begin(), parts.end()), (std::set<int>{1, 2, 3}));
  EXPECT_NE(row_upload_id(p), old_id);
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 1);
  expect_landed(p);
}

// A resumed session's recorded parts are checked against the store's before Complete: a
// part the store holds with other bytes (a killed run's request that landed late) or whose
// recorded ETag is not the store's is sent again, and Complete never fails on it.
TEST_F(LargeUpload, ResumedPartsThatDifferFromTheStoreAreSentAgain) {
  settings(5, 1);
  for (bool store_side : {true, false}) {
    SCOPED_TRACE(store_side ? "the store holds other bytes" : "the recorded ETag differs");
    ground_->reset();
    auto p = file(store_side ? "differs-store.mp4" : "differs-db.mp4", 3 * 5 * kMiB, store_side ? 3 : 4);
    pause_after(2);
    ASSERT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    events_->on(nullptr);
    ASSERT_EQ(session_status(p), "paused");
    if (store_side) {
      ground_->boto3("key, uid = sys.stdin.read().split('\\n')\n"
                     "s3.upload_part(Bucket='" + bucket_ +
                         "', Key=key, UploadId=uid, PartNumber=1, Body=b'z' * (5 * 1048576))",
                     row_key_from_db(p) + "\n" + row_upload_id(p));
    } else {
      ASSERT_TRUE(testing_support::run_python(
          "import sqlite3, sys\n"
          "c = sqlite3.connect(sys.stdin.read())\n"
          "c.execute(\"UPDATE multipart_upload_parts SET etag = '\\\"0123456789abcdef0123456789abcdef\\\"' "
          "WHERE part_number = 1\")\n"
          "c.commit()",
          db().string()));
    }
    ground_->reset();
    ASSERT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
    EXPECT_EQ(part_puts(), (std::vector<int>{1, 3}));
    EXPECT_EQ(requests_of("POST", "uploadId="), 1u);
    EXPECT_EQ(session_status(p), "completed");
    expect_landed(p);
  }
}

// Across runs a file is the same file by its path, size and modification time: moved away
// and copied back with its times kept (a new inode, as a card plugged in again gets), a
// paused upload resumes with its missing parts only.
TEST_F(LargeUpload, FileMovedAwayAndBackResumes) {
  settings(5, 1);
  auto p = file("card.mp4", 3 * 5 * kMiB);
  pause_after(1);
  ASSERT_THAT(start(Json::array({entry(p, "card.mp4")})), IsOk());
  events_->on(nullptr);
  ASSERT_EQ(session_status(p), "paused");
  auto away = dir_.path() / "elsewhere.mp4";
  std::filesystem::rename(p, away);
  std::filesystem::copy_file(away, p);
  std::filesystem::last_write_time(p, std::filesystem::last_write_time(away));
  std::filesystem::remove(away);

  ground_->reset();
  ASSERT_THAT(start(Json::array({entry(p, "card.mp4")})), IsOk());
  EXPECT_FALSE(saw("POST", "?uploads"));
  EXPECT_EQ(part_puts(), (std::vector<int>{2, 3}));
  EXPECT_EQ(session_status(p), "completed");
  expect_landed(p);
}

// A cancel that arrives once Complete was sent leaves the decision to the store: its answer
// completes the file, which is not aborted and not uploaded again.
TEST_F(LargeUpload, CancelDuringCompleteKeepsTheCompletedObject) {
  settings(5, 1);
  auto p = file("cancel-late.mp4", 2 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "POST"}, {"query", "uploadId="}, {"action", "hold"}}}));
  S3Ground::ReleaseOnExit release{*ground_};
  auto running =
      std::async(std::launch::async, [&] { return start(Json::array({entry(p, "cancel-late.mp4")})); });
  ASSERT_TRUE(ground_->wait_held());
  ASSERT_THAT(h_.call("cancel_large_upload"), IsOk());
  ground_->release();
  ASSERT_THAT(running.get(), IsOk());
  EXPECT_FALSE(saw("DELETE", "uploadId="));
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "completed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 1);
  expect_landed(p);
}

// "Recoverable Uploads" offers exactly what a start would take up: a paused session whose
// file changed since is not listed (a start would begin afresh), nor a cancelled one.
TEST_F(LargeUpload, RecoverableListsOnlyWhatAStartWouldResume) {
  settings(5, 1);
  auto kept = file("kept-listed.mp4", 3 * 5 * kMiB);
  auto changed = file("changed-listed.mp4", 3 * 5 * kMiB, 2);
  pause_each({kept, changed});
  ASSERT_EQ(session_status(changed), "paused");
  std::filesystem::resize_file(changed, 2 * 5 * kMiB);
  auto listed = h_.call("get_recoverable_sessions", Json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["local_path"], kept.string());

  events_->on([this](const std::string& ev, const Json& pl) {
    if (ev == "large-upload-progress" && pl["status"] == "uploading")
      h_.app().state<state::LargeUploadCancelFlag>()->flag->store(true);
  });
  ASSERT_THAT(start(Json::array({entry(kept, "kept-listed.mp4")})), IsOk());
  EXPECT_EQ(session_status(kept), "aborted");
  EXPECT_THAT(h_.call("get_recoverable_sessions", Json::object()), ::testing::Optional(Json::array()));
}

// Discard of the session that is being uploaded is refused: nothing is aborted under its
// running parts, and the upload goes on to complete.
TEST_F(LargeUpload, DiscardOfTheRunningSessionIsRefused) {
  settings(5, 1);
  auto p = file("running.mp4", 3 * 5 * kMiB);
  ground_->set_faults(Json::array({{{"method", "PUT"}, {"query", "partNumber=2&"}, {"action", "hold"}}}));
  auto running = std::async(std::launch::async, [&] { return start(Json::array({entry(p, "running.mp4")})); });
  S3Ground::ReleaseOnExit release{*ground_};
  ASSERT_TRUE(ground_->wait_held());
  auto listed = h_.call("get_recoverable_sessions", Json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  std::string id = (*listed)[0]["session_id"];
  auto discard = h_.call("discard_large_upload_session", {{"sessionId", id}, {"config", config_text(cfg())}});
  EXPECT_THAT(discard, testing_support::IsErr("Upload session " + id +
                                                " is being uploaded: cancel or pause it before discarding it"));
  ground_->release();
  ASSERT_THAT(running.get(), IsOk());
  EXPECT_FALSE(saw("DELETE", "uploadId="));
  EXPECT_EQ(session_status(p), "completed");
  expect_landed(p);
}

// Two cameras write the same name: picked from two folders into one queue, each file is its
// own object (the first under its name, the second numbered) and its own history row. A path
// queued twice is sent once.
TEST_F(LargeUpload, FilesOfOneNameFromTwoFoldersLandAsTwoObjects) {
  settings(5, 2);
  auto a = file("cardA/DCIM/MVI_0001.MP4", 2 * 5 * kMiB + 11, 21);
  auto b = file("cardB/DCIM/MVI_0001.MP4", 2 * 5 * kMiB + 11, 22);
  ASSERT_THAT(
      start(Json::array({entry(a, "MVI_0001.MP4"), entry(b, "MVI_0001.MP4"), entry(a, "MVI_0001.MP4")})),
      IsOk());
  EXPECT_EQ(part_puts().size(), 6u);
  EXPECT_EQ(requests_of("POST", "?uploads"), 2u);
  EXPECT_THAT(row_key_from_db(a),
              ::testing::MatchesRegex("E1/studio/large-uploads/[0-9a-f-]{36}/MVI_0001\\.MP4"));
  EXPECT_THAT(row_key_from_db(b),
              ::testing::MatchesRegex("E1/studio/large-uploads/[0-9a-f-]{36}/MVI_0001 \\(2\\)\\.MP4"));
  expect_landed(a);
  expect_landed(b);
  EXPECT_EQ(ground_->boto3("print(s3.list_objects_v2(Bucket='" + bucket_ + "')['KeyCount'], end='')"), "2");
  EXPECT_EQ(count("SELECT COUNT(DISTINCT file_path) FROM operation_files WHERE status = 'success'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_files"), 2);
  EXPECT_EQ(
      events_->of("large-upload-overall").back(),
      (Json{{"active_uploads", 0}, {"completed", 2}, {"failed", 0}, {"total", 2}, {"status", "completed"}}));
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM operation_sessions WHERE total_files = 2 AND successful_files = 2 AND "
            "skipped_files = 0"),
      1);
}

// AbortMultipartUpload and the listing of open uploads are retried on the waits of every
// request: three 503 SlowDown answers still end with the upload released at the store.
TEST_F(LargeUpload, AbortAndItsListingOutlastThreeSlowDowns) {
  auto slow = [](const char* method, const char* query) {
    return Json{{"method", method}, {"query", query},     {"action", "status"},
                {"status", 503},    {"code", "SlowDown"}, {"count", 3}};
  };
  settings(5, 1);
  auto cancel_at_first_part = [this](const std::string& ev, const Json& pl) {
    if (ev == "large-upload-progress" && pl["part_number"] == 1)
      h_.app().state<state::LargeUploadCancelFlag>()->flag->store(true);
  };

  SCOPED_TRACE("cancel during the upload");
  auto cancelled = file("slow-abort.mp4", 3 * 5 * kMiB);
  ground_->set_faults(Json::array({slow("DELETE", "uploadId=")}));
  events_->on(cancel_at_first_part);
  ASSERT_THAT(start(Json::array({entry(cancelled, "slow-abort.mp4")})), IsOk());
  events_->on(nullptr);
  EXPECT_EQ(session_status(cancelled), "aborted");
  EXPECT_EQ(requests_of("DELETE", "uploadId="), 4u);
  EXPECT_EQ(open_uploads(), "");
  {
    std::lock_guard lock(waits_mutex_);
    EXPECT_EQ(waits_, (std::vector<std::int64_t>{1000, 3000, 10000}));
    waits_.clear();
  }

  SCOPED_TRACE("discard");
  ground_->reset();
  auto paused = file("slow-discard.mp4", 3 * 5 * kMiB);
  std::string id = paused_after_first_part(paused);
  ASSERT_FALSE(id.empty());
  ground_->reset();
  ground_->set_faults(Json::array({slow("DELETE", "uploadId=")}));
  EXPECT_THAT(h_.call("discard_large_upload_session", {{"sessionId", id}, {"config", config_text(cfg())}}),
              IsOk());
  EXPECT_EQ(session_status(paused), "aborted");
  EXPECT_EQ(requests_of("DELETE", "uploadId="), 4u);
  EXPECT_EQ(open_uploads(), "");

  SCOPED_TRACE("the listing after a Create whose answer was lost");
  ground_->reset();
  auto lost = file("slow-listing.mp4", 2 * 5 * kMiB);
  ground_->set_faults(
      Json::array({{{"method", "POST"}, {"query", "uploads"}, {"action", "cut_head"}, {"bytes", 0}},
                   slow("GET", "uploads")}));
  ASSERT_THAT(start(Json::array({entry(lost, "slow-listing.mp4")})), IsOk());
  EXPECT_EQ(session_status(lost), "completed");
  EXPECT_EQ(requests_of("GET", "uploads"), 4u);
  EXPECT_TRUE(saw("DELETE", "uploadId="));
  EXPECT_EQ(open_uploads(), "");
  expect_landed(lost);
}

// Opening the Large Upload screen only reads: the listing sends no request to the store and
// changes no session, also with the store's config and while the store does not answer at
// all. A second card mounted where the first was (the same path, another file), two files
// rewritten since their uploads began and a card not plugged in are left out; the first card
// back is listed again and its start sends only the missing parts, and the unplugged card is
// listed again once it is back.
TEST_F(LargeUpload, ListingSendsNothingToTheStoreAndChangesNoSession) {
  settings(5, 1);
  const auto mount = dir_.path() / "media" / "EOS_DIGITAL";
  auto card1 = file("media/EOS_DIGITAL/DCIM/100CANON/MVI_0001.MP4", 3 * 5 * kMiB, 41);
  auto shrunk = file("shrunk.mp4", 3 * 5 * kMiB, 42);
  auto rewritten = file("rewritten.mp4", 3 * 5 * kMiB, 43);
  auto unplugged = file("reader/DCIM/MVI_0002.MP4", 3 * 5 * kMiB, 46);
  pause_each({card1, shrunk, rewritten, unplugged});
  std::map<std::filesystem::path, std::string> uploads;
  for (const auto& p : {card1, shrunk, rewritten, unplugged}) {
    ASSERT_EQ(session_status(p), "paused");
    uploads[p] = row_upload_id(p);
  }
  const auto card1_away = dir_.path() / "card1";
  std::filesystem::rename(mount, card1_away);
  file("media/EOS_DIGITAL/DCIM/100CANON/MVI_0001.MP4", 2 * 5 * kMiB, 44);  // card 2
  std::filesystem::resize_file(shrunk, 2 * 5 * kMiB);
  const auto was = std::filesystem::last_write_time(rewritten);
  write_random(rewritten, 3 * 5 * kMiB, 45);
  std::filesystem::last_write_time(rewritten, was + std::chrono::seconds(1));
  const auto reader_away = dir_.path() / "reader-unplugged";
  std::filesystem::rename(dir_.path() / "reader", reader_away);
  auto listing = [&] {
    return h_.call("get_recoverable_sessions", {{"eventId", "E1"}, {"config", config_text(cfg())}});
  };

  ground_->reset();
  ground_->set_faults(Json::array({{{"action", "reset"}, {"count", 1000}}}));  // the store unreachable
  EXPECT_THAT(listing(), ::testing::Optional(Json::array()));
  EXPECT_EQ(ground_->requests().size(), 0u);
  {
    std::lock_guard lock(waits_mutex_);
    EXPECT_TRUE(waits_.empty());
  }
  for (const auto& [p, upload] : uploads) {
    EXPECT_EQ(session_status(p), "paused") << p;
    EXPECT_THAT(open_uploads(), ::testing::HasSubstr(upload)) << p;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM multipart_upload_sessions WHERE error_message IS NOT NULL"), 0);

  ground_->reset();
  std::filesystem::remove_all(mount);
  std::filesystem::rename(card1_away, mount);
  auto back = listing();
  ASSERT_THAT(back, IsOk());
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0]["local_path"], card1.string());
  EXPECT_EQ(ground_->requests().size(), 0u);
  ASSERT_THAT(start(Json::array({entry(card1, "MVI_0001.MP4")})), IsOk());
  EXPECT_FALSE(saw("POST", "?uploads"));
  EXPECT_EQ(part_puts(), (std::vector<int>{2, 3}));
  EXPECT_EQ(session_status(card1), "completed");
  expect_landed(card1);
  EXPECT_EQ(object_count(), 1);
  EXPECT_THAT(open_uploads(), ::testing::Not(::testing::HasSubstr(uploads[card1])));

  std::filesystem::rename(reader_away, dir_.path() / "reader");
  auto plugged = listing();
  ASSERT_THAT(plugged, IsOk());
  ASSERT_EQ(plugged->size(), 1u);
  EXPECT_EQ((*plugged)[0]["local_path"], unplugged.string());
  EXPECT_EQ((*plugged)[0]["completed_parts"], 1);
}

// A store that refuses a release for good (403 AccessDenied: a key that may upload but
// neither list nor abort open uploads) holds no file back. A session left by a Create whose
// answers were lost is uploaded afresh by the next start; a discard of such a session, or of a
// paused upload whose abort is refused, answers null and marks it aborted. Each refusal is
// sent once: it is not a failure that may pass (as 409 OperationAborted is).
TEST_F(LargeUpload, ReleaseTheStoreRefusesIsFinal) {
  settings(5, 1, 1);
  // Every Create answer lost and the listing failing: the session stays with no upload id.
  auto lost_create = [&](const std::filesystem::path& p) {
    ground_->reset();
    ground_->set_faults(Json::array(
        {{{"method", "POST"}, {"query", "uploads"}, {"action", "cut_head"}, {"bytes", 0}, {"count", 2}},
         {{"method", "GET"}, {"query", "uploads"}, {"action", "status"}, {"status", 503}, {"count", 2}}}));
    EXPECT_THAT(start(Json::array({entry(p, p.filename().string())})), IsOk());
    EXPECT_EQ(session_status(p), "active");
    EXPECT_EQ(row_upload_id(p), "");
  };
  auto refuse = [](const char* method, const char* query) {
    return Json{{"method", method}, {"query", query},         {"action", "status"},
                {"status", 403},    {"code", "AccessDenied"}, {"count", 9}};
  };
  auto session_of = [&](const std::filesystem::path& p) {
    return testing_support::run_python(
               "import sqlite3, sys\n"
               "path, db = sys.stdin.read().split('\\n')\n"
               "print(sqlite3.connect(db).execute('SELECT id FROM multipart_upload_sessions WHERE local_path = ?',"
               " (path,)).fetchone()[0], end='')",
               p.string() + "\n" + db().string())
        .value_or("");
  };
  auto discard = [&](const std::string& id) {
    return h_.call("discard_large_upload_session", {{"sessionId", id}, {"config", config_text(cfg())}});
  };

  SCOPED_TRACE("the next start");
  auto started = file("refused-start.mp4", 2 * 5 * kMiB, 51);
  lost_create(started);
  ground_->reset();
  ground_->set_faults(Json::array({refuse("GET", "uploads")}));
  ASSERT_THAT(start(Json::array({entry(started, "refused-start.mp4")})), IsOk());
  EXPECT_EQ(requests_of("GET", "uploads"), 1u);
  EXPECT_EQ(events_->of("large-upload-overall").back()["status"], "completed");
  EXPECT_EQ(session_status(started), "completed");
  expect_landed(started);

  SCOPED_TRACE("a discard of a Create whose answers were lost");
  auto lost = file("refused-discard.mp4", 2 * 5 * kMiB, 52);
  lost_create(lost);
  ground_->reset();
  ground_->set_faults(Json::array({refuse("GET", "uploads")}));
  EXPECT_THAT(discard(session_of(lost)), ::testing::Optional(Json(nullptr)));
  EXPECT_EQ(requests_of("GET", "uploads"), 1u);
  EXPECT_EQ(session_status(lost), "aborted");

  SCOPED_TRACE("a discard whose abort is refused");
  auto paused = file("refused-abort.mp4", 3 * 5 * kMiB, 53);
  pause_each({paused});
  const std::string upload = row_upload_id(paused);
  // 409 OperationAborted asks for another try: not a refusal, the row stays.
  ground_->reset();
  ground_->set_faults(Json::array({{{"method", "DELETE"},
                                    {"action", "status"},
                                    {"status", 409},
                                    {"code", "OperationAborted"},
                                    {"count", 9}}}));
  auto again = discard(session_of(paused));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error(), ::testing::StartsWith("Failed to abort multipart upload: ServiceError: OperationAborted"));
  EXPECT_EQ(session_status(paused), "paused");
  ground_->reset();
  ground_->set_faults(Json::array({refuse("DELETE", "uploadId=")}));
  EXPECT_THAT(discard(session_of(paused)), ::testing::Optional(Json(nullptr)));
  EXPECT_EQ(requests_of("DELETE", "uploadId="), 1u);
  EXPECT_EQ(session_status(paused), "aborted");
  EXPECT_THAT(open_uploads(), ::testing::HasSubstr(upload));  // refused: the store keeps it
  EXPECT_THAT(h_.call("get_recoverable_sessions", Json::object()), ::testing::Optional(Json::array()));
}

// The card is pulled (or its reader drops off the bus) while the last part is on its way: the
// file fails this run with its reason, its session stays resumable and its upload open; with
// the card back the next start sends no part the store has and completes. The moments: the
// held part's answer comes after the pull (the completion finds no file); the part fails and
// the card is pulled during the wait before its retry (the retry finds no file); the card is
// back before the held part's answer, mounted again (another inode).
TEST_F(LargeUpload, CardPulledDuringTheUploadKeepsItsUpload) {
  struct Moment {
    const char* name;
    bool in_retry_wait;  // pulled while the failed part waits for its retry, else while it is held
    bool remounted;      // the card is back before the held part's answer
    const char* error_prefix;
    std::vector<int> resent;  // parts of the next start
  };
  const Moment moments[] = {
      {"the part answered after the pull", false, false, "Failed to get file metadata for ", {}},
      {"the part failed, then the pull", true, false, "Failed to open file ", {3}},
      {"the card mounted again before the answer", false, true, "file mounted again or replaced during upload: ",
       {}},
  };
  settings(5, 1);
  int round = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    ground_->reset();
    const std::string card_name = "card" + std::to_string(++round);
    const auto card = dir_.path() / card_name;
    const auto away = dir_.path() / "pulled";
    auto p = file(card_name + "/DCIM/MVI_0001.MP4", 3 * 5 * kMiB, 60u + round);
    const auto rel = card_name + "/DCIM/MVI_0001.MP4";
    if (m.in_retry_wait) {
      ground_->set_faults(
          Json::array({{{"method", "PUT"}, {"query", "partNumber=3"}, {"action", "status"}, {"status", 500}}}));
      h_.app().set_sleeper([&](std::chrono::milliseconds) { std::filesystem::rename(card, away); });
      ASSERT_THAT(start(Json::array({entry(p, rel)})), IsOk());
      h_.app().set_sleeper([](std::chrono::milliseconds) {});
    } else {
      ground_->set_faults(Json::array({{{"method", "PUT"}, {"query", "partNumber=3"}, {"action", "hold"}}}));
      S3Ground::ReleaseOnExit release{*ground_};
      auto run = std::async(std::launch::async, [&] { return start(Json::array({entry(p, rel)})); });
      ASSERT_TRUE(ground_->wait_held());
      const auto mtime = std::filesystem::last_write_time(p);
      std::filesystem::rename(card, away);
      if (m.remounted) {
        std::filesystem::copy(away, card, std::filesystem::copy_options::recursive);
        std::filesystem::last_write_time(p, mtime);
        std::filesystem::remove_all(away);
      }
      ground_->release();
      ASSERT_THAT(run.get(), IsOk());
    }
    std::vector<Json> mine;
    for (const auto& e : events_->of("large-upload-progress"))
      if (e["file_path"] == p.string()) mine.push_back(e);
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(mine.back()["status"], "failed");
    EXPECT_THAT(mine.back()["error"].get<std::string>(), ::testing::StartsWith(m.error_prefix + p.string()));
    EXPECT_EQ(events_->of("large-upload-overall").back()["status"], "failed");
    EXPECT_EQ(session_status(p), "active");
    EXPECT_THAT(open_uploads(), ::testing::HasSubstr(row_upload_id(p)));

    if (!m.remounted) std::filesystem::rename(away, card);
    ground_->reset();
    ASSERT_THAT(start(Json::array({entry(p, rel)})), IsOk());
    EXPECT_FALSE(saw("POST", "?uploads"));
    EXPECT_FALSE(saw("DELETE", "uploadId="));
    EXPECT_EQ(part_puts(), m.resent);
    EXPECT_EQ(session_status(p), "completed");
    expect_landed(p);
    EXPECT_EQ(open_uploads(), "");
  }
}

// An object under the key with the file's size but other bytes (another file's) is not this
// upload: a Complete that keeps failing leaves the file failed with its upload open and its
// session resumable, and the next start completes it over the other object.
TEST_F(LargeUpload, ObjectOfTheSameSizeButOtherBytesIsNotTheCompletedUpload) {
  auto p = file("twin.mp4", 2 * 5 * kMiB, 5);
  const std::string key = "E1/studio/twin.mp4";
  ground_->boto3("s3.put_object(Bucket='" + bucket_ + "', Key='" + key + "', Body=b'v' * (10 * 1048576))");
  ground_->set_faults(Json::array({{{"method", "POST"},
                                    {"query", "uploadId="},
                                    {"action", "status"},
                                    {"status", 503},
                                    {"code", "SlowDown"},
                                    {"count", 9}}}));
  auto out = upload_directly(p, key, std::chrono::minutes(15));
  EXPECT_EQ(out.kind, services::large_upload::FileOutcome::Kind::Failed);
  EXPECT_THAT(out.message, ::testing::StartsWith("Failed to complete multipart upload: "));
  EXPECT_TRUE(saw("HEAD", "twin.mp4"));
  EXPECT_EQ(session_status(p), "active");
  EXPECT_THAT(open_uploads(), ::testing::HasSubstr(row_upload_id(p)));
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "failed");

  ground_->reset();
  out = upload_directly(p, key, std::chrono::minutes(15));
  EXPECT_EQ(out.kind, services::large_upload::FileOutcome::Kind::Completed) << out.message;
  EXPECT_TRUE(part_puts().empty());
  EXPECT_EQ(session_status(p), "completed");
  expect_landed(p);
  EXPECT_EQ(open_uploads(), "");
}

// The process is killed while the store carries out Complete (its answer held back), or
// before the store has it (the request held). The next start sends no part: the object the
// store made of the recorded parts completes the file, or the upload still open is completed.
// Either way one object equal to the file, a completed session and a success row.
TEST_F(LargeUpload, KilledDuringCompleteCompletesOnTheNextStartWithoutSendingParts) {
  struct Moment {
    const char* name;
    const char* action;
    std::size_t completes;  // Complete requests of the next start
  };
  const Moment moments[] = {{"the store carried Complete out", "late", 0},
                            {"Complete held before the store", "hold", 1}};
  int round = 0;
  for (const auto& m : moments) {
    SCOPED_TRACE(m.name);
    ground_->reset();
    testing_support::TempDir home;
    tool_settings(home);
    ++round;
    auto p = file("complete-kill-" + std::to_string(round) + ".mp4", 3 * 5 * kMiB, 10u + round);
    std::string args = tool_start_args(p);
    kill_tool_start_when_held(home, {{"method", "POST"}, {"query", "uploadId="}, {"action", m.action}}, args);
    EXPECT_EQ(open_uploads().empty(), m.completes == 0);

    auto r = testing_support::run_invoke(home.path(), "start_large_upload", args);
    ASSERT_TRUE(r.ok()) << r.error() << r.stderr_text.substr(0, 2000);
    EXPECT_TRUE(part_puts().empty());
    EXPECT_FALSE(saw("POST", "?uploads"));
    EXPECT_EQ(requests_of("POST", "uploadId="), m.completes);
    Json last_file, last_overall;
    for (const auto& e : r.events) {
      if (e["event"] == "large-upload-progress") last_file = e["payload"];
      if (e["event"] == "large-upload-overall") last_overall = e["payload"];
    }
    EXPECT_EQ(last_file["status"], "completed");
    EXPECT_EQ(last_overall["status"], "completed");
    EXPECT_EQ(last_overall["completed"], 1);
    const auto db_path = tool_db(home);
    EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'completed'"),
              1);
    EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 1);
    EXPECT_EQ(object_count(), round);  // one object per file
    EXPECT_EQ(open_uploads(), "");
    expect_tool_landed(db_path, p);
  }
}

// After a kill while the store carried out Complete, the next start cannot always ask for the
// object: a store that cannot answer now keeps the session (a later start completes it with
// no part sent), and one that refuses to show objects (a key that may write but not read)
// has the file uploaded anew instead of failing it at every start.
TEST_F(LargeUpload, ObjectThatCannotBeCheckedAfterAKilledComplete) {
  testing_support::TempDir home;
  tool_settings(home, 0);
  const auto db_path = tool_db(home);
  auto p = file("head-check.mp4", 3 * 5 * kMiB, 31);
  const std::string args = tool_start_args(p);
  kill_tool_start_when_held(home, {{"method", "POST"}, {"query", "uploadId="}, {"action", "late"}}, args);

  ground_->set_faults(Json::array({{{"method", "HEAD"}, {"action", "status"}, {"status", 503}, {"count", 1}}}));
  auto kept = testing_support::run_invoke(home.path(), "start_large_upload", args);
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(part_puts().empty());
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'active'"), 1);
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 0);

  ground_->reset();
  ground_->set_faults(Json::array({{{"method", "HEAD"}, {"action", "status"}, {"status", 403}, {"count", 1}}}));
  auto anew = testing_support::run_invoke(home.path(), "start_large_upload", args);
  ASSERT_TRUE(anew.ok()) << anew.error();
  EXPECT_EQ(part_puts().size(), 3u);
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'completed'"), 1);
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM operation_files WHERE status = 'success'"), 1);
  EXPECT_EQ(open_uploads(), "");
  expect_tool_landed(db_path, p);
}

// The process is killed while the store carries out CreateMultipartUpload (its answer held
// back). The session was recorded with its key before the request went out, so the upload the
// store made is found under that key: the next start aborts it and uploads the file, and the
// Recoverable card's discard aborts it. No upload is left open either way.
TEST_F(LargeUpload, KilledDuringCreateLeavesNoUploadOpen) {
  const Json create_late = {{"method", "POST"}, {"query", "uploads"}, {"action", "late"}};
  testing_support::TempDir home;
  tool_settings(home);
  const auto db_path = tool_db(home);

  auto started = file("create-kill.mp4", 2 * 5 * kMiB, 21);
  kill_tool_start_when_held(home, create_late, tool_start_args(started));
  ASSERT_THAT(open_uploads(), ::testing::HasSubstr("create-kill.mp4"));
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE upload_id = ''"), 1);
  auto r = testing_support::run_invoke(home.path(), "start_large_upload", tool_start_args(started));
  ASSERT_TRUE(r.ok()) << r.error() << r.stderr_text.substr(0, 2000);
  EXPECT_EQ(requests_of("POST", "?uploads"), 1u);
  EXPECT_EQ(open_uploads(), "");
  EXPECT_EQ(object_count(), 1);
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'completed'"),
            1);
  expect_tool_landed(db_path, started);

  ground_->reset();
  auto discarded = file("create-discard.mp4", 2 * 5 * kMiB, 22);
  kill_tool_start_when_held(home, create_late, tool_start_args(discarded));
  ASSERT_THAT(open_uploads(), ::testing::HasSubstr("create-discard.mp4"));
  auto listed = testing_support::run_invoke(home.path(), "get_recoverable_sessions", "{}");
  ASSERT_TRUE(listed.ok()) << listed.error();
  const Json& sessions = listed.answer["value"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["local_path"], discarded.string());
  EXPECT_EQ(sessions[0]["completed_parts"], 0);
  const std::string discard_args =
      Json{{"sessionId", sessions[0]["session_id"]}, {"config", config_text(cfg())}}.dump();
  // While the store fails to list what is open under the key, the session is kept (with no
  // retries, so that the discard answers at once instead of after the retries' waits).
  tool_settings(home, 0);
  ground_->set_faults(Json::array(
      {{{"method", "GET"}, {"query", "uploads"}, {"action", "status"}, {"status", 503}, {"count", 1}}}));
  auto refused = testing_support::run_invoke(home.path(), "discard_large_upload_session", discard_args);
  EXPECT_THAT(refused.error(), ::testing::AllOf(::testing::StartsWith("Failed to abort multipart upload: "),
                                                ::testing::HasSubstr("status 503")));
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'active'"), 1);
  ground_->reset();
  auto discard = testing_support::run_invoke(home.path(), "discard_large_upload_session", discard_args);
  ASSERT_TRUE(discard.ok()) << discard.error();
  EXPECT_EQ(open_uploads(), "");
  EXPECT_EQ(query_int(db_path, "SELECT COUNT(*) FROM multipart_upload_sessions WHERE status = 'aborted'"), 1);
  EXPECT_EQ(object_count(), 1);
}

// Every CreateMultipartUpload answer is lost (the store made each upload) and the store
// cannot list what is open under the key: the session stays with its key and no upload id,
// listed on the card, and the next start releases what the store made and uploads the file.
TEST_F(LargeUpload, UnansweredCreateThatCannotBeReleasedKeepsItsSession) {
  settings(5, 1, 1);
  auto p = file("create-unreleased.mp4", 2 * 5 * kMiB, 23);
  ground_->set_faults(Json::array(
      {{{"method", "POST"}, {"query", "uploads"}, {"action", "cut_head"}, {"bytes", 0}, {"count", 2}},
       {{"method", "GET"}, {"query", "uploads"}, {"action", "status"}, {"status", 503}, {"count", 2}}}));
  ASSERT_THAT(start(Json::array({entry(p, "create-unreleased.mp4")})), IsOk());
  EXPECT_EQ(events_->of("large-upload-progress").back()["status"], "failed");
  EXPECT_EQ(requests_of("POST", "?uploads"), 2u);
  EXPECT_THAT(open_uploads(), ::testing::HasSubstr("create-unreleased.mp4"));
  EXPECT_EQ(session_status(p), "active");
  EXPECT_EQ(row_upload_id(p), "");
  auto listed = h_.call("get_recoverable_sessions", Json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["local_path"], p.string());

  ground_->reset();
  ASSERT_THAT(start(Json::array({entry(p, "create-unreleased.mp4")})), IsOk());
  EXPECT_EQ(session_status(p), "completed");
  EXPECT_EQ(open_uploads(), "");
  expect_landed(p);
}
