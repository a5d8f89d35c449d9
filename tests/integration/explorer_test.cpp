// collect_files_to_folder, reveal_file_in_explorer and open_database_folder, through the
// headless tool (the real dispatcher) and in process with a recording launcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "command_harness.hpp"
#include "invoke_tool.hpp"
#include "temp_dir.hpp"
#include "platform/launcher.hpp"
#include "core/log.hpp"
#include "watchdog.hpp"

using testing_support::IsOk;
using testing_support::read_file;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

// Makes a string one word for the shell. Inside single quotes nothing can be escaped, so an inner
// quote closes the quoted part, adds an escaped quote and opens a new part: a'b becomes 'a'\''b'.
// program() needs this for the log path it writes into a script.
std::string quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs corvane-invoke (with XDG_DATA_HOME made first); answers its last output line.
Json invoke_tool(const fs::path& data_home, const std::string& cmd, const Json& args) {
  fs::create_directories(data_home);
  return testing_support::run_invoke(data_home.string(), cmd, args.dump()).answer;
}

// Two photos of the same name come from different folders with a missing path between them. The
// order of filePaths decides who keeps the name: day1 lands as photo.jpg and day2 as photo_1.jpg.
// The missing path neither stops the run nor uses up a number.
TEST(CollectFiles, ThroughTheHeadlessTool) {
  testing_support::TempDir t;
  write_file(t.path() / "day1" / "photo.jpg", "first");
  write_file(t.path() / "day2" / "photo.jpg", "second");
  // Neither this folder nor its parent exists yet, so the command has to create both levels.
  const auto dest = t.path() / "collected" / "failed";
  const std::string missing = (t.path() / "day3" / "gone.jpg").string();
  auto r = invoke_tool(
      t.path() / "data", "collect_files_to_folder",
      {{"filePaths",
        {(t.path() / "day1" / "photo.jpg").string(), missing, (t.path() / "day2" / "photo.jpg").string()}},
       {"destinationFolder", dest.string()}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  // Compared as dumped text, so the way the answer is written counts as well as its values.
  EXPECT_EQ(r["value"].dump(), Json({{"copied", 2},
                                     {"not_found", 1},
                                     {"failed", 0},
                                     {"not_found_files", {missing}},
                                     {"failed_files", Json::array()},
                                     {"destination_folder", dest.string()}})
                                   .dump());
  EXPECT_EQ(read_file(dest / "photo.jpg"), "first");
  EXPECT_EQ(read_file(dest / "photo_1.jpg"), "second");

  // The parent folder is missing too, so there is nothing to open in its place and the command
  // fails. The answer then carries an error and no value.
  auto gone =
      invoke_tool(t.path() / "data", "reveal_file_in_explorer", {{"filePath", "/no/such/folder/x.jpg"}});
  EXPECT_EQ(gone, Json({{"ok", false}, {"error", "Path does not exist: /no/such/folder/x.jpg"}}));
}

// A launcher that records what it was asked to start.
struct RecordingLauncher final : core::Launcher {
  // Holds the calls in the order made, each as a verb and a path, so one comparison checks the
  // choice of action, its target and the order.
  std::vector<std::string> calls;
  // Can be switched in the middle of a test. A failing call is still recorded, so calls counts
  // attempts and not successes.
  bool fail = false;
  std::expected<void, std::string> open_folder(const fs::path& f) override {
    calls.push_back("open " + f.string());
    if (fail) return std::unexpected(std::string("No such file or directory"));
    return {};
  }
  std::expected<void, std::string> reveal_file(const fs::path& f) override {
    calls.push_back("reveal " + f.string());
    if (fail) return std::unexpected(std::string("No such file or directory"));
    return {};
  }
};

// Runs the commands in process with the recording launcher in place of a desktop one, so no window
// opens and tests can read what would have been started.
class ExplorerCommands : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  // launcher_ already holds its object here although it is declared further down: default member
  // initialisers run before the constructor's body.
  ExplorerCommands() { app().set_launcher(launcher_); }
  // For runs that are expected to succeed. A failed call is reported without ending the test and
  // gives a null Json, so a test that wants the error has to use call() directly.
  Json collect(const std::vector<std::string>& paths, const fs::path& dest) {
    auto r = call("collect_files_to_folder", {{"filePaths", paths}, {"destinationFolder", dest.string()}});
    EXPECT_THAT(r, IsOk());
    return r ? *r : Json();
  }
  std::shared_ptr<RecordingLauncher> launcher_ = std::make_shared<RecordingLauncher>();
};

// The cases run as one command in the order listed, and each sees the names taken by those before
// it. The two photos therefore land as _2 and _3, because photo.jpg and photo_1.jpg were there at
// the start.
TEST_F(ExplorerCommands, CollectPicksTheNextFreeNameAndNeverOverwrites) {
  const auto dest = home().path() / "dest";
  write_file(dest / "photo.jpg", "old");
  write_file(dest / "photo_1.jpg", "old1");
  fs::create_directories(dest / "clip.mov");  // a folder takes the name as well
  write_file(dest / "shot_2.jpg", "old2");    // a gap further on is still passed over
  // The number goes before the last extension, so archive.tar.gz becomes archive.tar_1.gz. A
  // leading dot starts no extension, so .profile becomes .profile_1. The four shots take the plain
  // name, then 1, 3 and 4, since 2 is occupied.
  struct Case {
    const char* name;
    const char* lands_as;
  } cases[] = {{"photo.jpg", "photo_2.jpg"},
               {"photo.jpg", "photo_3.jpg"},
               {"archive.tar.gz", "archive.tar.gz"},
               {"archive.tar.gz", "archive.tar_1.gz"},
               {".profile", ".profile"},
               {".profile", ".profile_1"},
               {"README", "README"},
               {"README", "README_1"},
               {"clip.mov", "clip_1.mov"},
               {"shot.jpg", "shot.jpg"},
               {"shot.jpg", "shot_1.jpg"},
               {"shot.jpg", "shot_3.jpg"},
               {"shot.jpg", "shot_4.jpg"}};
  std::vector<std::string> sources;
  // Every source gets a folder of its own, which lets names repeat, and content made from its
  // index, which shows below exactly which source landed under which name.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto src = home().path() / ("src" + std::to_string(i)) / cases[i].name;
    write_file(src, "content " + std::to_string(i));
    sources.push_back(src.string());
  }
  auto r = collect(sources, dest);
  EXPECT_EQ(r["copied"], std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(read_file(dest / cases[i].lands_as), "content " + std::to_string(i)) << cases[i].lands_as;
  EXPECT_EQ(read_file(dest / "photo.jpg"), "old");
  EXPECT_EQ(read_file(dest / "photo_1.jpg"), "old1");
  EXPECT_EQ(read_file(dest / "shot_2.jpg"), "old2");
}

// Five inputs give 2 copied, 1 not found and 2 failed. A path that exists but is no file counts as
// failed, not as missing, and a source given twice is copied twice, as x.jpg and x_1.jpg.
TEST_F(ExplorerCommands, CollectCountsWhatCannotBeCopied) {
  const auto dest = home().path() / "dest";
  write_file(home().path() / "a" / "x.jpg", "x");
  fs::create_directories(home().path() / "folder.jpg");
  const std::string parent_ref = (home().path() / "a" / "..").string();
  // Keeps the ".." in its text: the answer must give back the path as the caller spelled it, not a
  // normalised form.
  const std::string missing = home().path().string() + "/a/../nope.jpg";
  core::log::Capture cap;
  auto r = collect({(home().path() / "folder.jpg").string(), parent_ref, missing,
                    (home().path() / "a" / "x.jpg").string(), (home().path() / "a" / "x.jpg").string()},
                   dest);
  EXPECT_EQ(r.dump(), Json({{"copied", 2},
                            {"not_found", 1},
                            {"failed", 2},
                            {"not_found_files", {missing}},
                            {"failed_files", {(home().path() / "folder.jpg").string(), parent_ref}},
                            {"destination_folder", dest.string()}})
                          .dump());
  // Ends at the colon so that the system's wording of the reason is not fixed by the test.
  EXPECT_TRUE(cap.contains(core::log::Level::Warn,
                           "Failed to copy " + (home().path() / "folder.jpg").string() + ": "));
  // The parent reference is counted and listed as failed but gets no such log line at any level,
  // unlike the folder above.
  EXPECT_FALSE(cap.contains("Failed to copy " + parent_ref));
  EXPECT_TRUE(
      cap.contains(core::log::Level::Info, "Collect files complete: 2 copied, 1 not found, 2 failed"));
  EXPECT_FALSE(fs::exists(dest / "folder.jpg"));  // no empty target left behind
  EXPECT_EQ(read_file(dest / "x_1.jpg"), "x");
}

TEST_F(ExplorerCommands, CollectNeverWaitsOnASourceNorSearchesNamesWithoutEnd) {
  const auto dest = home().path() / "dest";
  // Found, but no regular files: opening the FIFO for reading would wait for a writer for
  // ever, and /dev/zero would be copied without end.
  ASSERT_EQ(::mkfifo((home().path() / "pipe.jpg").c_str(), 0644), 0);
  write_file(home().path() / "a" / "photo.jpg", "photo");
  // Every name the search may try is taken.
  write_file(dest / "photo.jpg", "old");
  // Together with photo.jpg this takes 10000 names: the plain one and numbers 1 to 9999. That is
  // exactly the limit of the search, so the next free name, photo_10000.jpg, must not be reached.
  for (int n = 1; n < 10000; ++n) std::ofstream(dest / ("photo_" + std::to_string(n) + ".jpg"));
  // Given last, to show that three failures in a row do not keep a later source from being copied.
  write_file(home().path() / "b" / "x.jpg", "x");

  core::log::Capture cap;
  // A mistake here would show as a call that does not return, so the run gets a time limit instead
  // of relying on the checks below.
  testing_support::Watchdog guard(std::chrono::seconds(60), "collect_files_to_folder");
  const std::vector<std::string> sources{(home().path() / "pipe.jpg").string(), "/dev/zero",
                                         (home().path() / "a" / "photo.jpg").string(),
                                         (home().path() / "b" / "x.jpg").string()};
  auto r = collect(sources, dest);
  EXPECT_EQ(r["copied"], 1);
  // The first three sources fail, and they are listed in the order given.
  EXPECT_EQ(r["failed_files"], Json(std::vector<std::string>(sources.begin(), sources.begin() + 3)));
  EXPECT_TRUE(
      cap.contains(core::log::Level::Warn, "Failed to copy " + sources[0] + ": not a regular file (a FIFO)"));
  EXPECT_TRUE(cap.contains(core::log::Level::Warn,
                           "Failed to copy /dev/zero: not a regular file (a character device)"));
  EXPECT_TRUE(cap.contains(core::log::Level::Warn, "Failed to copy " + sources[2] +
                                                       ": no free name for photo.jpg after 10000 tries"));
  EXPECT_FALSE(fs::exists(dest / "pipe.jpg"));
  EXPECT_FALSE(fs::exists(dest / "zero"));
  EXPECT_FALSE(fs::exists(dest / "photo_10000.jpg"));
  EXPECT_EQ(read_file(dest / "photo.jpg"), "old");
  EXPECT_EQ(read_file(dest / "x.jpg"), "x");
}

// An empty list is a success with zero counts, and the destination is still created with its
// parents. A destination that cannot be made fails the whole command, even with nothing to copy.
TEST_F(ExplorerCommands, CollectEdgesOfTheDestination) {
  core::log::Capture cap;
  auto r = collect({}, home().path() / "new" / "deeper");
  EXPECT_EQ(r["copied"], 0);
  EXPECT_TRUE(fs::is_directory(home().path() / "new" / "deeper"));
  EXPECT_TRUE(cap.contains("Collect files complete: 0 copied, 0 not found, 0 failed"));
  // A regular file stands where a parent folder would be needed, so creating "sub" below it must
  // fail whatever the user's rights are.
  write_file(home().path() / "file", "x");
  auto bad =
      call("collect_files_to_folder",
           {{"filePaths", Json::array()}, {"destinationFolder", (home().path() / "file" / "sub").string()}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to create destination folder: ")) << bad.error();
}

// An existing file is revealed, a folder is opened, and a deleted file falls back to opening the
// folder it was in. When that folder is gone as well, the command fails before it reaches the
// launcher.
TEST_F(ExplorerCommands, RevealChoosesTheFileItsFolderOrFails) {
  write_file(home().path() / "dir with space" / "a.jpg", "a");
  const auto file = (home().path() / "dir with space" / "a.jpg").string();
  const auto folder = (home().path() / "dir with space").string();
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", file}}).value(), nullptr);
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", folder}}).value(), nullptr);
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", folder + "/deleted.jpg"}}).value(), nullptr);
  EXPECT_EQ(launcher_->calls,
            (std::vector<std::string>{"reveal " + file, "open " + folder, "open " + folder}));
  const std::string gone = home().path().string() + "/gone/deleted.jpg";
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", gone}}).error(), "Path does not exist: " + gone);
  // Still the three calls from above: the failed request started nothing.
  EXPECT_EQ(launcher_->calls.size(), 3u);

  // The launcher's reason is passed on behind a prefix that tells which of the two actions was
  // tried.
  launcher_->fail = true;
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", file}}).error(),
            "Failed to reveal in Explorer: No such file or directory");
  EXPECT_EQ(call("reveal_file_in_explorer", {{"filePath", folder}}).error(),
            "Failed to open in Explorer: No such file or directory");
}

TEST_F(ExplorerCommands, OpenDatabaseFolder) {
  core::log::Capture cap;
  // The folder need not exist yet.
  EXPECT_EQ(call("open_database_folder", Json::object()).value(), nullptr);
  EXPECT_EQ(launcher_->calls, std::vector<std::string>{"open " + (home().path() / "data").string()});
  EXPECT_TRUE(cap.contains(core::log::Level::Info, "Database folder opened successfully"));
  launcher_->fail = true;
  EXPECT_EQ(call("open_database_folder", Json::object()).error(),
            "Failed to open folder: No such file or directory");
}

// The desktop launcher itself, with stand-in programs on PATH that record their arguments.
class DesktopLauncherTest : public ::testing::Test {
 protected:
  // PATH is reduced to bin_ alone, so desktop tools installed on the machine cannot be found and a
  // test decides which programs exist. The variable belongs to the whole process, hence the
  // restore in TearDown.
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(bin_);
    setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }
  // Writes a script that logs its own path and then each argument on a line of its own, so a call
  // with n arguments adds n + 1 lines, provided none contains a line break. The exit code lets a
  // test play a program that fails.
  void program(const std::string& name, int exit_code) {
    auto p = bin_ / name;
    // The temporary stream closes at the end of this statement. The script must be complete and no
    // longer open for writing before it is run.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> " << quote(log_.string()) << "\nexit "
                     << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  // Waits for the started programs: they are never waited for by the launcher.
  std::string log_after(std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto text = read_file(log_);
      // Counts line ends, so a last line that is only partly written does not pass as finished. At
      // the deadline the text so far is returned, and the caller's comparison then shows what is
      // missing.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_file(log_);
  }
  // Must stay ahead of bin_ and log_: members are initialised in the order declared, and both
  // paths are built from this folder.
  testing_support::TempDir t_;
  fs::path bin_ = t_.path() / "bin";
  fs::path log_ = t_.path() / "calls.log";
  std::string saved_path_;
  platform::DesktopLauncher launcher_;
};

// The space becomes %20 and the # becomes %23; a bare # would start a fragment and cut the file
// name short. The script's path and ten arguments make the 11 lines waited for.
TEST_F(DesktopLauncherTest, RevealAsksTheFileManagerWithAFileUri) {
  program("gdbus", 0);
  ASSERT_TRUE(launcher_.reveal_file("/photos/My Event/a#1.jpg"));
  EXPECT_EQ(log_after(11),
            (bin_ / "gdbus").string() +
                "\ncall\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n"
                "/org/freedesktop/FileManager1\n--method\norg.freedesktop.FileManager1.ShowItems\n"
                "['file:///photos/My%20Event/a%231.jpg']\n''\n");
}

TEST_F(DesktopLauncherTest, RevealFallsBackToOpeningTheFolder) {
  // A failing exit code here is what leads to the fallback. The 14 lines below are 11 from this
  // call and 3 from gio: its path, "open" and the URI of the parent folder.
  program("gdbus", 1);
  program("gio", 0);  // no xdg-open on this PATH: the next opener is used
  ASSERT_TRUE(launcher_.reveal_file("/photos/event/a.jpg"));
  auto text = log_after(14);
  EXPECT_NE(text.find((bin_ / "gio").string() + "\nopen\nfile:///photos/event\n"), std::string::npos) << text;
}

TEST_F(DesktopLauncherTest, OpenFolderAndUrls) {
  program("xdg-open", 0);
  ASSERT_TRUE(launcher_.open_folder("/data/com.tessalylabs.corvane"));
  ASSERT_TRUE(launcher_.open_url("mailto:help@example.test"));
  // Two calls with one argument each give four lines. Both programs run on their own and may write
  // in either order, so the text is searched and not compared whole. The folder arrives as a file
  // URI, the mailto address unchanged.
  auto text = log_after(4);
  EXPECT_NE(text.find("file:///data/com.tessalylabs.corvane\n"), std::string::npos) << text;
  EXPECT_NE(text.find("mailto:help@example.test\n"), std::string::npos) << text;
  // With the last opener gone from PATH no program can be started, and the launcher reports the
  // system's text for a missing file.
  fs::remove(bin_ / "xdg-open");
  auto none = launcher_.open_folder("/x");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No such file or directory");
}

}  // namespace
