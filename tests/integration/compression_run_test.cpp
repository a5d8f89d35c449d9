// The compression run end to end, in process: real photos, the real history file, the
// events the page receives, and the threads the run leaves behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sqlite3.h>

#include <fstream>
#include <future>
#include <mutex>

#include "commands/dispatcher.hpp"
#include "photos.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;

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

class CompressionRun : public ::testing::Test {
 protected:
  void SetUp() override {
    core::log::set_console(core::log::Console::Off);
    app_.set_data_dir(home_.path() / "data");
    app_.set_event_sink(sink_);
    app_.states().manage_defaults();
  }

  commands::Answer call(const std::string& name, const Json& args) {
    auto p = std::make_shared<std::promise<commands::Answer>>();
    auto f = p->get_future();
    commands::Call c{name, args.dump(), [p](commands::Answer a) { p->set_value(std::move(a)); }};
    EXPECT_TRUE(dispatcher_.invoke_handler(c));
    return f.get();
  }

  // A folder of real photos (with EXIF) plus a file that is not a JPEG.
  fs::path make_input() {
    auto photos = testsupport::sample_photos();
    if (photos.empty()) return {};
    fs::path in = home_.path() / "shoot";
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
    EXPECT_TRUE(r) << r.error();
    return *r;
  }

  testing_support::TempDir home_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  core::App app_;
  commands::Dispatcher dispatcher_{app_};
};

std::int64_t count(const fs::path& db, const char* sql) {
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_stmt* st = nullptr;
  std::int64_t n = -1;
  if (sqlite3_prepare_v2(h, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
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
  fs::path out = home_.path() / "out";

  auto first = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["total_files"], 6);
  EXPECT_EQ((*first)["failed"], 2) << first->dump();
  EXPECT_EQ((*first)["successful"], 4) << "files compressed, not files merely finished";
  EXPECT_GT((*first)["total_original_size"].get<std::uint64_t>(), (*first)["total_compressed_size"].get<std::uint64_t>());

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

  auto db = home_.path() / "data" / "metadata.db";
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM compression_metadata WHERE success = 1 AND compression_config = '{}'"), 4);
  // The digest of each source sits in its output's EXIF comment.
  for (const auto& f : discovery["files"]) {
    fs::path src = f["absolute_path"].get<std::string>();
    if (src.filename() == "notes.jpg" || src.filename() == "gone.jpg") continue;
    fs::path dst = out / f["relative_path"].get<std::string>();
    ASSERT_TRUE(fs::exists(dst)) << dst;
    auto md5 = testsupport::run_command("md5sum " + testsupport::shell_quote(src.string()) + " | cut -c1-32").out;
    md5.resize(32);
    EXPECT_EQ(services::exif::read_exif_metadata(dst.string()).entries["md5_raw"], md5) << dst;
  }
  EXPECT_FALSE(fs::exists(out / "shoot" / "notes.jpg"));

  // The same call again skips every compressed photo and compresses nothing.
  auto threads_after_first = thread_names().size();
  auto mtime = fs::last_write_time(out / discovery["files"][1]["relative_path"].get<std::string>());
  // The summary counts rows written since the run began; an hour on, the first run's rows
  // are outside it.
  app_.set_clock([] { return std::time(nullptr) + 3600; });
  auto second = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  ASSERT_TRUE(second) << second.error();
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

TEST_F(CompressionRun, CancelDuringARunStillAnswersAndCompletes) {
  auto in = make_input();
  if (in.empty()) GTEST_SKIP() << "no sample photos";
  // Many copies, so the run is still busy when the cancel arrives.
  for (int i = 0; i < 30; ++i)
    for (const auto& e : fs::directory_iterator(in / "day2"))
      if (e.is_regular_file()) fs::copy_file(e.path(), in / ("copy" + std::to_string(i) + "_" + e.path().filename().string()));
  Json discovery = discover(in);
  std::atomic<bool> asked{false};
  sink_->on_event_ = [&](const std::string& name) {
    if (name == "compression-progress" && !asked.exchange(true))
      app_.tasks().spawn("cancel", [this] { call("cancel_compression", Json::object()); });
  };
  auto r = call("compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", (home_.path() / "out").string()}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(app_.state<state::CompressionCancelFlag>()->flag->load());
  EXPECT_LT((*r)["successful"].get<int>() + (*r)["failed"].get<int>(), (*r)["total_files"].get<int>());
  EXPECT_EQ(sink_->events().back().first, "compression-complete");
  app_.tasks().wait_idle(std::chrono::seconds(10));
}

TEST_F(CompressionRun, EmptyListsAndOutputFoldersThatCannotBeMade) {
  Json empty = {{"files", Json::array()}, {"total_count", 0}, {"jpeg_count", 0},
                {"total_size", 0}, {"skipped_files", Json::array()}, {"total_files_scanned", 0}};
  fs::path out = home_.path() / "never";
  auto r = call("compress_folder_fast", {{"fileDiscovery", empty}, {"outputFolder", out.string()}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->dump(),
            R"({"successful":0,"failed":0,"total_files":0,"total_original_size":0,"total_compressed_size":0,"space_saved":0,"average_compression_ratio":0.0})");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(sink_->events().empty());

  std::ofstream(home_.path() / "afile") << "x";
  Json one = empty;
  one["files"] = Json::array({{{"absolute_path", "/nonexistent/a.jpg"}, {"relative_path", "x/a.jpg"},
                               {"file_name", "a.jpg"}, {"size", 1}}});
  auto bad = call("compress_folder_fast", {{"fileDiscovery", one}, {"outputFolder", (home_.path() / "afile" / "out").string()}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("Failed to create output directory: ", 0), 0u) << bad.error();

  auto stats = call("get_compression_performance_stats", Json::object());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->dump(),
            R"({"total_compressions":0,"successful_compressions":0,"failed_compressions":0,"total_original_size":0,"total_compressed_size":0,"overall_compression_ratio":0.0,"space_saved_bytes":0})");
}
