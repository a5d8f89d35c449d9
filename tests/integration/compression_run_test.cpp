// The compression run end to end, in process: real photos, the real history file, the
// events the page receives, and the threads the run leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "command_harness.hpp"
#include "db_fixture.hpp"
#include "invoke_tool.hpp"
#include "photos.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "temp_dir.hpp"
#include "util/temp_file.hpp"
#include "watchdog.hpp"

namespace fs = std::filesystem;

using testing_support::IsOk;

namespace {

class RecordingSink final : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
    if (on_event_) on_event_(event);
    return {};
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::function<void(const std::string&)> on_event_;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
};

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* d = ::opendir("/proc/self/task");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.push_back(name);
  }
  if (d) ::closedir(d);
  return names;
}

class CompressionRun : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  void SetUp() override {
    core::log::set_console(core::log::Console::Off);
    app().set_event_sink(sink_);
  }

  // A folder of real photos (with EXIF) plus a file that is not a JPEG.
  fs::path make_input() {
    auto photos = testsupport::sample_photos();
    if (photos.empty()) return {};
    fs::path in = home().path() / "shoot";
    fs::create_directories(in / "day2");
    int n = 0;
    for (const auto& e : fs::directory_iterator(photos / "phone")) {
      fs::copy_file(e.path(), (n % 2 ? in / "day2" : in) / e.path().filename());
      if (++n == 4) break;
    }
    std::ofstream(in / "notes.jpg") << "not a photo";
    return in;
  }

  Json discover(const fs::path& dir) {
    auto r = call("discover_files", {{"directory", dir.string()}});
    EXPECT_THAT(r, IsOk());
    return *r;
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

std::int64_t count(const fs::path& db, const char* sql) { return testing_support::query_int(db, sql); }

// Every history connection of this process gets history_gate(), which answers 1 (refuse)
// while refusals are left, one refusal per call. A trigger that raises when it answers 1
// makes the next N batch inserts fail the way a full disk fails them.
std::atomic<int> g_refusals{0};

void history_gate(sqlite3_context* ctx, int, sqlite3_value**) {
  int left = g_refusals.load();
  while (left > 0 && !g_refusals.compare_exchange_weak(left, left - 1)) {
  }
  sqlite3_result_int(ctx, left > 0 ? 1 : 0);
}

int register_history_gate(sqlite3* db, char**, const sqlite3_api_routines*) {
  return sqlite3_create_function(db, "history_gate", 0, SQLITE_UTF8, nullptr, history_gate, nullptr, nullptr);
}

// The temporary files of our naming below `root`, links not followed.
std::set<fs::path> temp_files_below(const fs::path& root) {
  std::set<fs::path> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (util::is_temp_file_name(it->path().filename().string())) found.insert(it->path());
  return found;
}

}  // namespace

TEST_F(CompressionRun, CompressesRecordsAndSkipsOnTheSecondRun) {
  auto in = make_input();
  if (in.empty()) GTEST_SKIP() << "no sample photos";
  Json discovery = discover(in);
  ASSERT_EQ(discovery["files"].size(), 5u);
  // A file that vanished after discovery fails on its own.
  Json vanished = discovery["files"][0];
  vanished["absolute_path"] = (in / "gone.jpg").string();
  vanished["relative_path"] = "shoot/gone.jpg";
  vanished["file_name"] = "gone.jpg";
  discovery["files"].push_back(vanished);
  fs::path out = home().path() / "out";

  auto first = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ((*first)["total_files"], 6);
  EXPECT_EQ((*first)["failed"], 2) << first->dump();
  EXPECT_EQ((*first)["successful"], 4) << "files compressed, not files merely finished";
  EXPECT_GT((*first)["total_original_size"].get<std::uint64_t>(),
            (*first)["total_compressed_size"].get<std::uint64_t>());

  auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "compression-complete") << "no progress after the run's end";
  int complete = 0, progress = 0;
  for (const auto& [name, payload] : events) {
    if (name == "compression-complete") ++complete;
    if (name == "compression-progress") {
      ++progress;
      EXPECT_EQ(payload.begin().key(), "files_completed");
      EXPECT_EQ(payload["total_files"], 6);
    }
  }
  EXPECT_EQ(complete, 1);
  EXPECT_GE(progress, 1);
  EXPECT_EQ(events.back().second.dump().substr(0, 30), R"({"total_files":4,"successful":)");

  auto db = home().path() / "data" / "metadata.db";
  EXPECT_EQ(
      count(db, "SELECT COUNT(*) FROM compression_metadata WHERE success = 1 AND compression_config = '{}'"),
      4);
  // The digest of each source sits in its output's EXIF comment.
  for (const auto& f : discovery["files"]) {
    fs::path src = f["absolute_path"].get<std::string>();
    if (src.filename() == "notes.jpg" || src.filename() == "gone.jpg") continue;
    fs::path dst = out / f["relative_path"].get<std::string>();
    ASSERT_TRUE(fs::exists(dst)) << dst;
    auto md5 =
        testsupport::run_command("md5sum " + testsupport::shell_quote(src.string()) + " | cut -c1-32").out;
    md5.resize(32);
    EXPECT_EQ(services::exif::read_exif_metadata(dst.string()).entries["md5_raw"], md5) << dst;
  }
  EXPECT_FALSE(fs::exists(out / "shoot" / "notes.jpg"));

  // The same call again skips every compressed photo and compresses nothing.
  auto threads_after_first = thread_names().size();
  auto mtime = fs::last_write_time(out / discovery["files"][1]["relative_path"].get<std::string>());
  // The second run's summary counts its own rows, none, not the first run's: also when it
  // starts within the same second as they were written, or its clock is behind them.
  app().set_clock([] { return std::time(nullptr) - 3600; });
  auto second = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ((*second)["successful"], 4);
  EXPECT_EQ((*second)["total_original_size"], 0);
  EXPECT_EQ(mtime, fs::last_write_time(out / discovery["files"][1]["relative_path"].get<std::string>()));
  EXPECT_EQ(sink_->events().back().second["total_files"], 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM compression_metadata"), 4);

  // No thread of a finished run is left: no pool thread, no reporter, no stage thread.
  for (const auto& name : thread_names()) EXPECT_NE(name.rfind("compress-", 0), 0u) << name;
  EXPECT_LE(thread_names().size(), threads_after_first);

  auto stats = call("get_compression_performance_stats", Json::object());
  ASSERT_TRUE(stats);
  EXPECT_EQ((*stats)["total_compressions"], 4);
  EXPECT_EQ((*stats)["failed_compressions"], 0);
  EXPECT_EQ(stats->rbegin().key(), "space_saved_bytes");
}

// Each run is a "compression" operation in History: its session with the counts and a row
// per file, read back through the history commands the page uses.
TEST_F(CompressionRun, EachRunIsACompressionSessionWithItsFiles) {
  auto in = make_input();
  if (in.empty()) GTEST_SKIP() << "no sample photos";
  Json discovery = discover(in);
  ASSERT_EQ(discovery["files"].size(), 5u);
  fs::path out = home().path() / "out";
  const Json args = {{"fileDiscovery", discovery}, {"outputFolder", out.string()}};

  auto sessions = [&] {
    auto listed = call("get_history_sessions", {{"operationType", "compression"}});
    EXPECT_THAT(listed, IsOk());
    return listed ? *listed : Json::array();
  };
  auto files_of = [&](const Json& session, const char* status) {
    auto listed = call("get_session_files", {{"sessionId", session["session_id"]}, {"statusFilter", status}});
    EXPECT_THAT(listed, IsOk());
    return listed ? *listed : Json::array();
  };

  auto answer = call("compress_folder_fast", args);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((std::vector<int>{(*answer)["successful"], (*answer)["failed"], (*answer)["skipped"]}),
            (std::vector<int>{4, 1, 0}));
  Json listed = sessions();
  ASSERT_EQ(listed.size(), 1u);
  const Json first = listed[0];
  EXPECT_EQ(first["operation_type"], "compression");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["output_folder"], out.string());
  EXPECT_TRUE(first["end_timestamp"].is_number());
  EXPECT_EQ((std::vector<int>{first["total_files"], first["successful_files"], first["failed_files"],
                              first["skipped_files"]}),
            (std::vector<int>{5, 4, 1, 0}));
  EXPECT_THAT(call("get_session_details", {{"sessionId", first["session_id"]}}), ::testing::Optional(first));

  for (const auto& f : files_of(first, "success")) {
    fs::path src = f["file_path"].get<std::string>();
    EXPECT_EQ(f["original_size"], fs::file_size(src)) << src;
    EXPECT_GT(f["processed_size"].get<std::uint64_t>(), 0u) << src;
    EXPECT_LT(f["processed_size"].get<std::uint64_t>(), f["original_size"].get<std::uint64_t>()) << src;
    EXPECT_TRUE(f["error_message"].is_null());
  }
  Json failed = files_of(first, "failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["file_name"], "notes.jpg");
  EXPECT_FALSE(failed[0]["error_message"].get<std::string>().empty());

  // The second run skips the four compressed photos: their rows and its answer say so.
  answer = call("compress_folder_fast", args);
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ((std::vector<int>{(*answer)["successful"], (*answer)["failed"], (*answer)["skipped"]}),
            (std::vector<int>{4, 1, 4}));
  listed = sessions();
  ASSERT_EQ(listed.size(), 2u);
  const Json second = listed[0]["session_id"] == first["session_id"] ? listed[1] : listed[0];
  EXPECT_EQ(second["status"], "completed");
  EXPECT_EQ((std::vector<int>{second["total_files"], second["successful_files"], second["failed_files"],
                              second["skipped_files"]}),
            (std::vector<int>{5, 0, 1, 4}));
  Json skipped = files_of(second, "skipped");
  ASSERT_EQ(skipped.size(), 4u);
  for (const auto& f : skipped) {
    EXPECT_EQ(f["reason"], "Already compressed (skipped)");
    EXPECT_EQ(f["original_size"], fs::file_size(f["file_path"].get<std::string>()));
  }
  EXPECT_EQ(files_of(second, "success").size(), 0u);

  // Nothing of either run is left for the stuck-session repair.
  EXPECT_THAT(call("fix_stuck_sessions", Json::object()), ::testing::Optional(Json(0)));
}

TEST_F(CompressionRun, TwoRunsAtOnceEachSummariseTheirOwnFiles) {
  auto photos = testsupport::sample_photos();
  if (photos.empty()) GTEST_SKIP() << "no sample photos";
  // Two folders of different sizes, compressed at the same time into folders of their own.
  const fs::path a = home().path() / "a", b = home().path() / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  int n = 0;
  for (const auto& e : fs::directory_iterator(photos / "phone")) {
    fs::copy_file(e.path(), (n < 1 ? a : b) / e.path().filename());
    if (++n == 4) break;
  }
  ASSERT_EQ(n, 4);
  Json da = discover(a), db = discover(b);
  auto run = [&](const Json& discovery, const char* out) {
    return std::async(std::launch::async, [this, discovery, out = (home().path() / out).string()] {
      return call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out}});
    });
  };
  auto ra = run(da, "out-a");
  auto rb = run(db, "out-b");
  ASSERT_THAT(ra.get(), IsOk());
  ASSERT_THAT(rb.get(), IsOk());

  std::multiset<int> summarised;
  std::uint64_t bytes = 0;
  for (const auto& [name, payload] : sink_->events()) {
    if (name != "compression-complete") continue;
    summarised.insert(payload["total_files"].get<int>());
    EXPECT_EQ(payload["successful"], payload["total_files"]) << payload.dump();
    bytes += payload["total_original_size"].get<std::uint64_t>();
  }
  EXPECT_EQ(summarised, (std::multiset<int>{1, 3}));
  // Together the two summaries count every input once.
  std::uint64_t inputs = 0;
  for (const auto& dir : {a, b})
    for (const auto& e : fs::directory_iterator(dir)) inputs += fs::file_size(e.path());
  EXPECT_EQ(bytes, inputs);
}

TEST_F(CompressionRun, SourcesThatAreNoRegularFilesFailAndTheRunGoesOn) {
  auto photos = testsupport::sample_photos();
  if (photos.empty()) GTEST_SKIP() << "no sample photos";
  fs::path in = home().path() / "shoot";
  fs::create_directories(in);
  fs::copy_file(photos / "camera" / "Grey.jpg", in / "a.jpg");
  fs::copy_file(photos / "camera" / "Grey.jpg", in / "b.jpg");
  Json discovery = discover(in);
  ASSERT_EQ(discovery["files"].size(), 2u);
  // b.jpg becomes a FIFO after discovery (opening it for reading would wait for a writer
  // for ever), and a record names /dev/zero (which reads without end).
  fs::remove(in / "b.jpg");
  ASSERT_EQ(::mkfifo((in / "b.jpg").c_str(), 0644), 0);
  Json zero = discovery["files"][0];
  zero["absolute_path"] = "/dev/zero";
  zero["relative_path"] = "shoot/zero.jpg";
  zero["file_name"] = "zero.jpg";
  discovery["files"].push_back(zero);
  Json null_device = zero;
  null_device["absolute_path"] = "/dev/null";
  null_device["relative_path"] = "shoot/null.jpg";
  null_device["file_name"] = "null.jpg";
  discovery["files"].push_back(null_device);

  core::log::Capture logs;
  testing_support::Watchdog guard(std::chrono::seconds(120),
                                  "compress_folder_fast over a FIFO and /dev/zero");
  auto r = call("compress_folder_fast",
                {{"fileDiscovery", discovery}, {"outputFolder", (home().path() / "out").string()}});
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ((*r)["total_files"], 4);
  EXPECT_EQ((*r)["successful"], 1);
  EXPECT_EQ((*r)["failed"], 3);
  // The answer names the reason most failed files share, as their rows hold it.
  EXPECT_EQ((*r)["failure_reason"],
            (Json{{"reason", "Failed to open file: not a regular file (a character device)"}, {"count", 2}}))
      << r->dump();
  EXPECT_TRUE(fs::exists(home().path() / "out" / "shoot" / "a.jpg"));
  EXPECT_FALSE(fs::exists(home().path() / "out" / "shoot" / "b.jpg"));
  EXPECT_FALSE(fs::exists(home().path() / "out" / "shoot" / "zero.jpg"));
  EXPECT_TRUE(
      logs.contains(core::log::Level::Error,
                    "⚡ STAGE 2: Failed to compress b.jpg: Failed to open file: not a regular file (a FIFO)"));
  EXPECT_TRUE(logs.contains(core::log::Level::Error,
                            "⚡ STAGE 2: Failed to compress zero.jpg: Failed to open "
                            "file: not a regular file (a character device)"));
}

TEST_F(CompressionRun, CancelDuringARunStillAnswersAndCompletes) {
  auto in = make_input();
  if (in.empty()) GTEST_SKIP() << "no sample photos";
  // Many copies, so the run is still busy when the cancel arrives.
  for (int i = 0; i < 30; ++i)
    for (const auto& e : fs::directory_iterator(in / "day2"))
      if (e.is_regular_file())
        fs::copy_file(e.path(), in / ("copy" + std::to_string(i) + "_" + e.path().filename().string()));
  Json discovery = discover(in);
  std::atomic<bool> asked{false};
  sink_->on_event_ = [&](const std::string& name) {
    if (name == "compression-progress" && !asked.exchange(true))
      app().tasks().spawn("cancel", [this] { call("cancel_compression", Json::object()); });
  };
  const fs::path out = home().path() / "out";
  auto r = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_THAT(r, IsOk());
  EXPECT_TRUE(app().state<state::CompressionCancelFlag>()->flag->load());
  EXPECT_LT((*r)["successful"].get<int>() + (*r)["failed"].get<int>(), (*r)["total_files"].get<int>());
  EXPECT_EQ(sink_->events().back().first, "compression-complete");
  // The photos being written when the cancel came were finished: every name in the output
  // folder holds a whole photo that the answer counts, and no temporary file is left.
  EXPECT_EQ(temp_files_below(out), std::set<fs::path>{});
  int outputs = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++outputs;
    auto decoded =
        testsupport::run_command("djpeg " + testsupport::shell_quote(e.path().string()) + " 2>&1 >/dev/null");
    EXPECT_EQ(decoded.exit_code, 0) << e.path() << ": " << decoded.out;
    EXPECT_EQ(decoded.out, "") << e.path();
  }
  EXPECT_GT(outputs, 0);
  EXPECT_EQ((*r)["successful"], outputs);
  app().tasks().wait_idle(std::chrono::seconds(10));
}

TEST_F(CompressionRun, EmptyListsAndOutputFoldersThatCannotBeMade) {
  Json empty = {
      {"files", Json::array()},         {"total_count", 0},        {"jpeg_count", 0}, {"total_size", 0},
      {"skipped_files", Json::array()}, {"total_files_scanned", 0}};
  fs::path out = home().path() / "never";
  auto r = call("compress_folder_fast", {{"fileDiscovery", empty}, {"outputFolder", out.string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      r->dump(),
      R"({"successful":0,"failed":0,"skipped":0,"total_files":0,"total_original_size":0,"total_compressed_size":0,"space_saved":0,"average_compression_ratio":0.0,"failure_reason":null})");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(sink_->events().empty());

  std::ofstream(home().path() / "afile") << "x";
  Json one = empty;
  one["files"] = Json::array({{{"absolute_path", "/nonexistent/a.jpg"},
                               {"relative_path", "x/a.jpg"},
                               {"file_name", "a.jpg"},
                               {"size", 1}}});
  auto bad = call("compress_folder_fast",
                  {{"fileDiscovery", one}, {"outputFolder", (home().path() / "afile" / "out").string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to create output directory: ", 0), 0u) << bad.error();

  auto stats = call("get_compression_performance_stats", Json::object());
  ASSERT_TRUE(stats);
  EXPECT_EQ(
      stats->dump(),
      R"({"total_compressions":0,"successful_compressions":0,"failed_compressions":0,"total_original_size":0,"total_compressed_size":0,"overall_compression_ratio":0.0,"space_saved_bytes":0})");
}

TEST_F(CompressionRun, HistoryThatCannotBeWrittenIsRetriedOnceThenAnsweredAsAFailure) {
  auto in = make_input();
  if (in.empty()) GTEST_SKIP() << "no sample photos";
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_history_gate));
  Json discovery = discover(in);
  fs::path out = home().path() / "out";
  auto db = home().path() / "data" / "metadata.db";
  ASSERT_TRUE(call("get_compression_performance_stats", Json::object()));  // creates the file
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h,
                         "CREATE TRIGGER refuse BEFORE INSERT ON compression_metadata WHEN history_gate() "
                         "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);

  // Every attempt refused: the outputs stay, the page gets the real totals, the answer is a failure.
  g_refusals = 1000;
  core::log::Capture logs;
  auto refused = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Failed to record history for 4 compressed files: database or disk is full; the compressed files "
            "were kept");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM compression_metadata"), 0);
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "📝 STAGE 3: Failed to insert metadata batch of "));
  EXPECT_TRUE(logs.contains(core::log::Level::Error, "📝 STAGE 3: Failed to insert metadata batch of "));
  for (const auto& f : discovery["files"])
    EXPECT_EQ(fs::exists(out / f["relative_path"].get<std::string>()), f["file_name"] != "notes.jpg") << f;
  auto events = sink_->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "compression-complete");
  EXPECT_EQ(events.back().second["total_files"], 4);
  EXPECT_EQ(events.back().second["successful"], 4);
  EXPECT_GT(events.back().second["total_original_size"].get<std::uint64_t>(), 0u);

  // One refusal only: the retry stores the batch and the run answers its result.
  g_refusals = 1;
  auto retried = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  g_refusals = 0;
  ASSERT_THAT(retried, IsOk());
  EXPECT_EQ((*retried)["failed"], 1);  // notes.jpg
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM compression_metadata WHERE success = 1"), 4);
}

TEST(CompressionKilled, ARunAfterAKilledOneLeavesNoTemporaryFileOfOursInTheOutputFolder) {
  testsupport::ScratchDir home;
  const fs::path in = home / "shoot";
  const fs::path out = home / "out";
  const fs::path elsewhere = home / "elsewhere";
  fs::create_directories(in / "day2");
  fs::create_directories(in / "linked");
  fs::create_directories(elsewhere);
  // Photos large enough that the run is busy for a while: noise compresses slowly.
  testsupport::convert_image("-size 2400x1600 xc:gray +noise Random -quality 95", home / "noise.jpg");
  for (int i = 0; i < 40; ++i)
    fs::copy_file(home / "noise.jpg", in / (i % 2 ? "day2" : ".") / ("p" + std::to_string(i) + ".jpg"));
  for (int i = 0; i < 2; ++i)
    fs::copy_file(home / "noise.jpg", in / "linked" / ("l" + std::to_string(i) + ".jpg"));

  auto discovered = testing_support::run_invoke(home.path().string(), "discover_files",
                                                Json{{"directory", in.string()}}.dump());
  ASSERT_TRUE(discovered.ok()) << discovered.error() << discovered.stderr_text;
  const Json discovery = discovered.answer["value"];
  ASSERT_EQ(discovery["files"].size(), 42u);
  const std::string args = Json{{"fileDiscovery", discovery}, {"outputFolder", out.string()}}.dump();

  fs::create_directories(out / "shoot");
  fs::create_directory_symlink(elsewhere, out / "shoot" / "linked");

  // Kill the run while it writes: stopped first, so a file it is writing is seen to exist.
  pid_t child = testing_support::start_invoke(home.path().string(), "compress_folder_fast", args);
  bool killed = false, ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       !killed && !ended && std::chrono::steady_clock::now() < until;) {
    if (temp_files_below(out).empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    ::kill(child, SIGSTOP);
    int stopped = 0;
    ::waitpid(child, &stopped, WUNTRACED);
    ended = !WIFSTOPPED(stopped);
    if (!ended && !temp_files_below(out).empty()) {
      ::kill(child, SIGKILL);
      killed = true;
    } else if (!ended) {
      ::kill(child, SIGCONT);
    }
  }
  int status = 0;
  if (!ended) {
    if (!killed) ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(killed) << "the run ended before a file of it could be caught mid-write";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_FALSE(temp_files_below(out).empty());

  // More of the same anywhere in the output folder. A folder of it reached through a link
  // is not entered, so what lies behind the link stays.
  for (const fs::path rel : {"shoot", "shoot/day2", "an earlier shoot"}) {
    fs::create_directories(out / rel);
    testsupport::write_file_bytes(out / rel / ".~p0.jpg.0123456789ab.tmp", "stale");
  }
  const fs::path behind_link = elsewhere / ".~l0.jpg.0123456789ab.tmp";
  testsupport::write_file_bytes(behind_link, "not reached");

  auto second = testing_support::run_invoke(home.path().string(), "compress_folder_fast", args);
  ASSERT_TRUE(second.ok()) << second.error() << second.stderr_text;
  EXPECT_EQ(temp_files_below(out), std::set<fs::path>{});
  for (const auto& f : discovery["files"])
    EXPECT_TRUE(fs::exists(out / f["relative_path"].get<std::string>()));
  EXPECT_EQ(testsupport::read_file_bytes(behind_link), "not reached");
}
