// The settings commands end to end through the headless tool, against a real settings file.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "invoke_tool.hpp"
#include "core/store.hpp"
#include "temp_dir.hpp"

using testing_support::run_invoke;

namespace {

// The tool is run with the temporary directory as its home, so each test has a settings file of
// its own. Building the path creates nothing, which lets a test check that the file is absent.
std::filesystem::path settings_file(const testing_support::TempDir& home) {
  return home.path() / "com.tessalylabs.corvane" / "settings.json";
}

Json read_settings(const testing_support::TempDir& home) {
  std::ifstream in(settings_file(home));
  return Json::parse(in);
}

// The directory is made first because an ofstream creates the file but not its parents. The stream
// is a temporary, so the text is flushed and closed at the end of the statement, before a tool
// process can read it. Earlier content is replaced.
void write_settings(const testing_support::TempDir& home, const std::string& text) {
  std::filesystem::create_directories(settings_file(home).parent_path());
  std::ofstream(settings_file(home)) << text;
}

}  // namespace

TEST(SettingsCommands, LoadsAnswerDefaultsWithoutCreatingTheFile) {
  testing_support::TempDir home;
  auto r = run_invoke(home.path(), "load_upload_settings", "{}");
  EXPECT_EQ(r.exit_code, 0);
  // Comparing the dumped text pins the order of the members and the form of the numbers as well as
  // the values.
  EXPECT_EQ(
      r.answer["value"].dump(),
      R"({"threading_mode":"Balanced","max_concurrent_uploads":16,"retry_attempts":3,"retry_delay_ms":1000})");
  EXPECT_NE(r.stderr_text.find("No upload settings found, using defaults"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(settings_file(home)));
  auto d = run_invoke(home.path(), "load_download_settings", "{}");
  EXPECT_EQ(d.answer["value"]["skip_existing_files"], true);
  auto h = run_invoke(home.path(), "load_heic_conversion_settings", "{}");
  EXPECT_EQ(h.answer["value"].dump(), R"({"quality":0.85,"parallel_conversions":3,"output_format":"jpeg"})");
  EXPECT_FALSE(std::filesystem::exists(settings_file(home)));
}

TEST(SettingsCommands, SaveKeepsOtherKeysAndLoadGivesTheRecordBack) {
  testing_support::TempDir home;
  // Neither key belongs to the record saved below, so a save that wrote only its own record would
  // lose both.
  write_settings(home, R"({"large_upload_settings":{"x":1},"unrelated":[1,2]})");
  // The zeros and the false are stored values that a load could mistake for absent ones and
  // replace with defaults. "junk" is no member of the record and must be gone from both the answer
  // and the file.
  const char* config =
      R"({"threading_mode":"Custom","jpeg_quality":0,"keep_metadata":false,"progressive":true,"max_concurrent_compression":0,"junk":true})";
  auto s = run_invoke(home.path(), "save_compression_settings", std::string(R"({"config":)") + config + "}");
  ASSERT_EQ(s.exit_code, 0) << s.error();
  auto l = run_invoke(home.path(), "load_compression_settings", "{}");
  EXPECT_EQ(
      l.answer["value"].dump(),
      R"({"threading_mode":"Custom","jpeg_quality":0,"keep_metadata":false,"progressive":true,"max_concurrent_compression":0})");
  auto file = read_settings(home);
  EXPECT_TRUE(file.contains("large_upload_settings"));
  EXPECT_TRUE(file.contains("unrelated"));
  EXPECT_FALSE(file["compression_settings"].contains("junk"));
  // Indented by two spaces.
  std::ifstream in(settings_file(home));
  // The raw text is needed here, since parsing drops the whitespace being checked.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("\n  \"large_upload_settings\""), std::string::npos);

  // A quality of 5 and zero conversions are saved as given: the load below gives 5.0 back, so
  // nothing is clamped or refused on the way.
  auto hs = run_invoke(home.path(), "save_heic_conversion_settings",
                       R"({"config":{"quality":5,"parallel_conversions":0,"output_format":"webp"}})");
  ASSERT_EQ(hs.exit_code, 0);
  auto hl = run_invoke(home.path(), "load_heic_conversion_settings", "{}");
  EXPECT_EQ(hl.answer["value"]["output_format"], "webp");
  EXPECT_EQ(hl.answer["value"]["quality"], 5.0);
}

TEST(SettingsCommands, StoredValuesThatDoNotConvertFailInsteadOfDefaulting) {
  testing_support::TempDir home;
  // Each record fails in its own way: the first and the last lack a required field, and
  // "app_settings" is present but null, which must not count as absent. The HEIC record is stored
  // under "heic_conversion_config", although its commands say "settings".
  write_settings(
      home,
      R"({"download_settings":{"threading_mode":"Balanced","retry_attempts":3},"app_settings":null,"heic_conversion_config":{"quality":0.5}})");
  auto d = run_invoke(home.path(), "load_download_settings", "{}");
  EXPECT_EQ(d.exit_code, 1);
  EXPECT_EQ(d.error(), "Failed to deserialize config: missing field `max_concurrent_downloads`");
  auto a = run_invoke(home.path(), "load_app_settings", "{}");
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // reader's own wording open.
  EXPECT_EQ(a.error().rfind("Failed to deserialize settings: ", 0), 0u) << a.error();
  auto h = run_invoke(home.path(), "load_heic_conversion_settings", "{}");
  EXPECT_EQ(h.error(), "Failed to deserialize config: missing field `parallel_conversions`");
}

TEST(SettingsCommands, MalformedFileReadsAsEmptyAndResetLeavesAnEmptyObject) {
  testing_support::TempDir home;
  // In turn: broken syntax, two valid JSON texts that are not objects, and an empty file. All four
  // must load as if nothing were stored.
  for (const char* bad : {"{not json", "[1,2]", "\"text\"", ""}) {
    write_settings(home, bad);
    auto r = run_invoke(home.path(), "load_app_settings", "{}");
    EXPECT_EQ(r.exit_code, 0) << bad;
    EXPECT_EQ(r.answer["value"]["cleanup_retention_days"], 30);
  }
  // The file still holds the last text of the loop, the empty one. The save has to start from an
  // empty object, so its own record is the only key afterwards.
  auto s = run_invoke(
      home.path(), "save_upload_settings",
      R"({"config":{"threading_mode":"Balanced","max_concurrent_uploads":1,"retry_attempts":1,"retry_delay_ms":1}})");
  ASSERT_EQ(s.exit_code, 0);
  EXPECT_EQ(read_settings(home).size(), 1u);
  // The reset has to clear every key and still leave a file behind, because read_settings parses
  // what is on disk.
  write_settings(home, R"({"heic_conversion_config":{},"large_upload_settings":{},"upload_settings":{}})");
  auto reset = run_invoke(home.path(), "reset_all_settings", "{}");
  ASSERT_EQ(reset.exit_code, 0);
  EXPECT_EQ(read_settings(home), Json::object());
  EXPECT_NE(reset.stderr_text.find("All settings (compression, upload, and app) have been reset to defaults"),
            std::string::npos);
}

// A file that cannot be read reads as empty; what it held is kept as "settings.json.unreadable"
// (replacing an older one) by the first save, never lost.
TEST(SettingsCommands, AnUnreadableFileIsKeptAsideByTheFirstSave) {
  // The brackets balance, so this is well-formed JSON whose 20000 levels of nesting are what makes
  // it unreadable. The ordinary record after them shows that nothing is salvaged from such a file.
  const std::string deep = "{\"x\":" + std::string(20000, '[') + std::string(20000, ']') +
                           R"(,"app_settings":{"cpu_cores":1,"max_concurrent_operations":1}})";
  const std::string upload =
      R"({"config":{"threading_mode":"Balanced","max_concurrent_uploads":1,"retry_attempts":1,"retry_delay_ms":1}})";
  // The second text is well-formed too, but 1e400 is beyond the range of a double, which ends near
  // 1.8e308.
  for (const std::string& bad :
       {deep, std::string(R"({"app_settings":{"cpu_cores":1,"max_concurrent_operations":1},"x":1e400})"),
        std::string("{not json")}) {
    testing_support::TempDir home;
    const auto kept = settings_file(home).string() + ".unreadable";
    write_settings(home, bad);
    // An older kept file is already in place, so the first save has to replace it and not stop at
    // the name being taken.
    std::ofstream(kept) << "an older one";
    auto load = run_invoke(home.path(), "load_app_settings", "{}");
    ASSERT_EQ(load.exit_code, 0) << load.stderr_text.substr(0, 2000);
    EXPECT_EQ(load.answer["value"]["cleanup_retention_days"], 30);
    // The check ends at the opening parenthesis because the reason differs among the three texts.
    // Failure output is cut to 2000 characters, as the deep text alone is over 40000.
    EXPECT_NE(load.stderr_text.find("[WARN] " + settings_file(home).string() + " cannot be read ("),
              std::string::npos)
        << load.stderr_text.substr(0, 2000);
    std::ifstream still(settings_file(home));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(still), {}), bad) << "a load writes nothing";

    auto save = run_invoke(home.path(), "save_upload_settings", upload);
    ASSERT_EQ(save.exit_code, 0) << save.error();
    // One key means that the save began from an empty object and carried over nothing from the
    // unreadable text.
    EXPECT_EQ(read_settings(home).size(), 1u);
    std::ifstream aside(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), bad);
    // Once kept, later saves leave it alone.
    std::ofstream(kept) << "kept";
    // The save above left a readable file, so this write has nothing to put aside and the marker
    // must survive it.
    ASSERT_EQ(run_invoke(home.path(), "reset_all_settings", "{}").exit_code, 0);
    std::ifstream again(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "kept");
  }
}

TEST(SettingsCommands, PresetsAndSystemInfoFollowTheProcessorCount) {
  // The processor count is the machine's here; the tables by count are checked in-process.
  testing_support::TempDir home;
  auto up = run_invoke(home.path(), "get_upload_threading_presets", "{}");
  EXPECT_EQ(
      up.answer["value"][0].dump(),
      R"(["Conservative","Conservative upload - 8 connections, minimal bandwidth usage, ideal for shared networks",8])");
  // A custom count is passed through as given, here 200.
  auto custom = run_invoke(home.path(), "apply_upload_threading_preset",
                           R"({"threadingMode":"Custom","maxUploads":200})");
  EXPECT_EQ(custom.answer["value"]["max_concurrent_uploads"], 200);
  // Mode names are case-sensitive: "custom" in lower case is refused, and the error lists the
  // accepted spellings.
  auto bad = run_invoke(home.path(), "apply_threading_preset", R"({"threadingMode":"custom"})");
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.error().find("`Conservative`, `Balanced`, `Aggressive`, `Custom`"), std::string::npos);
}

TEST(SettingsCommands, EveryLogLineHasTheFormatInUtc) {
  testing_support::TempDir home;
  // Tokyo is nine hours ahead of UTC, so a line stamped in local time would fail the hour check
  // below.
  auto r = run_invoke(home.path(), "load_upload_settings", "{}", {"TZ=Asia/Tokyo"});
  std::regex line(
      R"(^\[(\d{4}-\d\d-\d\d)\]\[(\d\d):\d\d:\d\d\]\[lumenpost_lib::[a-z_:]+\]\[(ERROR|WARN|INFO|DEBUG)\] .*$)");
  std::istringstream lines(r.stderr_text);
  std::string l;
  int n = 0;
  auto now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  while (std::getline(lines, l)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    int hour = std::stoi(m[2]);
    // The clock is read after the run, so the hour may have moved on by one. The remainder covers
    // midnight: logged at 23 and read at 0 gives 23 % 23 = 0, while a nine-hour shift gives 9 or
    // 15 and fails.
    EXPECT_LE(std::abs(hour - utc.tm_hour) % 23, 1) << "not UTC: " << l;
    ++n;
  }
  // Without this, an empty stderr would pass, as the loop would check nothing.
  EXPECT_GE(n, 1);
  // The same line reached the log file.
  std::ifstream log(home.path() / "com.tessalylabs.corvane" / "logs" / "Corvane.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("No upload settings found, using defaults"), std::string::npos);
}

TEST(SettingsStore, ConcurrentSavesOfDifferentKeysLoseNothing) {
  testing_support::TempDir dir;
  auto store = core::open_store(dir.path(), "settings.json");
  std::vector<std::thread> threads;
  // Each thread writes 0 to 49 under its own key and saves after every step, while the others do
  // the same on the shared store. If a save could put an older snapshot over a newer one, a key
  // might end at 48 on disk.
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        store->set("key" + std::to_string(t), i);
        ASSERT_TRUE(store->save());
      }
    });
  for (auto& th : threads) th.join();
  std::ifstream in(dir.path() / "settings.json");
  auto file = Json::parse(in);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(file["key" + std::to_string(t)], 49);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
      << "no temporary file left";
  EXPECT_EQ(core::open_store(dir.path(), "settings.json"), store) << "one copy per file and process";
}

// A save killed between writing its temporary file and the rename leaves
// "settings.json.PID.tmp"; the next open removes those of processes that are gone, and keeps
// a fresh one of a running process, which may be its save in progress.
TEST(SettingsStore, OpenRemovesTemporaryFilesOfSavesThatDidNotFinish) {
  testing_support::TempDir dir;
  // This yields a process id that is no longer running. The child leaves through _exit, which
  // skips the exit handlers inherited from the test, and waitpid then reaps it, since an unreaped
  // child would still count as an existing process.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // A lone brace stands for a write cut off partway.
  auto tmp = [&](const std::string& name) {
    std::ofstream(dir.path() / name) << "{";
    return dir.path() / name;
  };
  const auto of_gone = tmp("settings.json." + std::to_string(gone) + ".tmp");
  // This process is running, yet its file must go: it has not opened the store in this directory,
  // so no save of its own can be under way.
  const auto of_ours = tmp("settings.json." + std::to_string(::getpid()) + ".tmp");
  const auto running = tmp("settings.json." + std::to_string(::getppid()) + ".tmp");
  // Process 1 runs as long as the system does, so only the age of the file can get it removed.
  const auto old_running = tmp("settings.json.1.tmp");  // an hour old: no save takes that long
  std::filesystem::last_write_time(old_running,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // The last two test the name match: one belongs to another store, and the other has "x1" where a
  // process id should be. Both must stay.
  const auto other_store = tmp("other.json." + std::to_string(gone) + ".tmp");
  const auto not_ours = tmp("settings.json.x1.tmp");

  auto store = core::open_store(dir.path(), "settings.json");
  EXPECT_FALSE(std::filesystem::exists(of_gone));
  EXPECT_FALSE(std::filesystem::exists(of_ours));
  EXPECT_FALSE(std::filesystem::exists(old_running));
  EXPECT_TRUE(std::filesystem::exists(running));
  EXPECT_TRUE(std::filesystem::exists(other_store));
  EXPECT_TRUE(std::filesystem::exists(not_ours));
}
