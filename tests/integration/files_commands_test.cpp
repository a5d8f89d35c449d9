// The discovery commands and save_heic_converted_file, driven through the headless tool
// (the real dispatcher, argument reading and answer writing).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "command_harness.hpp"
#include "file_tree.hpp"
#include "invoke_tool.hpp"
#include "photos.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FileTree;
using testing_support::read_file;

// A failed call leaves `value` null, so the tests check `ok` before they index into it.
struct Outcome {
  bool ok = false;
  Json value;         // the answer on success
  std::string error;  // the answer's text on failure
};

// Runs one command with `args` (JSON text) through corvane-invoke, with the application
// data folder inside `data_home`.
Outcome invoke(const std::string& command, const std::string& args, const std::string& data_home) {
  // The exit code has to agree with the answer: 0 for a value, 1 for an error answer. Exit code 2,
  // which the tool gives when it cannot open an arguments file, therefore fails here, and tests
  // expecting it call run_invoke themselves. EXPECT is used because gtest's ASSERT macros need a
  // function returning void.
  auto r = testing_support::run_invoke(data_home, command, args);
  EXPECT_EQ(r.exit_code, r.ok() ? 0 : 1) << r.stderr_text;
  return Outcome{r.ok(), r.ok() ? r.answer["value"] : Json(), r.error()};
}

std::string arg(const std::string& key, const std::string& text) {
  return "{" + Json(key).dump() + ":" + Json(text).dump() + "}";
}

// Every path below `root`, relative, links not followed.
std::set<std::string> listing(const std::string& root) {
  // A set, because the order in which a directory iterator visits entries is unspecified. Folders
  // are entries of their own: a file sub/x gives both "sub" and "sub/x".
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Gives each test two fresh trees. The tool's data folder is kept apart from the scanned tree, so
// whatever the tool stores there cannot change scan counts or a listing of `tree`.
class FilesCommands : public ::testing::Test {
 protected:
  FileTree data;  // XDG_DATA_HOME
  FileTree tree;
  Outcome run(const std::string& command, const std::string& args) {
    return invoke(command, args, data.root());
  }
};

// Six files of 4 bytes each, differing in extension spelling, hiddenness and depth. The expected
// answer takes a.HEIC, b.heif and sub/f.heic, hence a count of 3 and a size of 3 * 4 = 12.
TEST_F(FilesCommands, DiscoverHeicFilesAnswersCountsAndSkipReasons) {
  for (const char* f : {"a.HEIC", "b.heif", "c.Heic", "d.jpg", ".e.heic", "sub/f.heic"})
    tree.file(std::string("in/") + f, "1234");
  auto r = run("discover_heic_files", arg("directory", tree.path("in")));
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared as a vector, which pins the order of
  // the answer's fields as well as their names. That order is not alphabetical, so it also depends
  // on Json keeping insertion order.
  for (auto it = r.value.begin(); it != r.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"files", "total_count", "total_size", "skipped_files",
                                            "total_files_scanned"}));
  EXPECT_EQ(r.value["total_count"], 3);
  EXPECT_EQ(r.value["total_size"], 12);
  // The scan count covers more than the listed and skipped files: 3 listed, 1 hidden, and c.Heic
  // and d.jpg, which appear in neither list.
  EXPECT_EQ(r.value["total_files_scanned"], 6);
  std::map<std::string, std::string> listed;
  // Here relative_path is the folder below the chosen one, empty for a file directly in it. In
  // discover_files it is the file's whole path, beginning with the chosen folder's own name.
  for (const auto& f : r.value["files"]) listed[f["file_name"]] = f["relative_path"];
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a.HEIC", ""}, {"b.heif", ""}, {"f.heic", "sub"}}));
  EXPECT_EQ(r.value["skipped_files"],
            Json::parse(R"([{"file_name":".e.heic","relative_path":"","reason":"Hidden file"}])"));

  auto missing = run("discover_heic_files", arg("directory", tree.path("nope")));
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.error, "Directory does not exist: " + tree.path("nope"));
}

// Runs two discoveries on the same four files to show where they differ: discover_files takes the
// two JPEGs and skips the PNG, while list_files takes the PNG too and skips just the video.
TEST_F(FilesCommands, DiscoverFilesAndListFiles) {
  tree.file("Shoot/IMG_1.JPG", "123");
  tree.file("Shoot/day2/b.jpeg", "45");
  tree.file("Shoot/scan.png", "6");
  tree.file("Shoot/clip.mov", "7");
  auto d = run("discover_files", arg("directory", tree.path("Shoot")));
  ASSERT_TRUE(d.ok) << d.error;
  EXPECT_EQ(d.value["total_count"], 2);
  EXPECT_EQ(d.value["jpeg_count"], 2);
  // The two JPEGs hold 3 and 2 bytes; the skipped PNG and video add nothing to the size but do
  // count as scanned.
  EXPECT_EQ(d.value["total_size"], 5);
  EXPECT_EQ(d.value["total_files_scanned"], 4);
  EXPECT_EQ(d.value["skipped_files"].size(), 2u);
  std::set<std::string> rel;
  for (const auto& f : d.value["files"]) rel.insert(f["relative_path"]);
  EXPECT_EQ(rel, (std::set<std::string>{"Shoot/IMG_1.JPG", "Shoot/day2/b.jpeg"}));

  auto l = run("list_files", arg("directory", tree.path("Shoot")));
  ASSERT_TRUE(l.ok) << l.error;
  // Collected into a set so that the order of the walk does not matter. Unlike discover_files,
  // this command answers plain absolute paths.
  std::set<std::string> paths(l.value["files"].begin(), l.value["files"].end());
  EXPECT_EQ(paths, (std::set<std::string>{tree.path("Shoot/IMG_1.JPG"), tree.path("Shoot/day2/b.jpeg"),
                                          tree.path("Shoot/scan.png")}));
  EXPECT_EQ(l.value["skipped_files"][0]["reason"], "Video file (not an image)");
  EXPECT_EQ(l.value["total_files_scanned"], 4);

  tree.folder("Empty");
  auto none = run("discover_files", arg("directory", tree.path("Empty")));
  ASSERT_TRUE(none.ok);
  // Comparing the dumped text pins the field order and shows that an empty folder answers empty
  // arrays and zeros rather than null or missing fields.
  EXPECT_EQ(
      none.value.dump(),
      R"({"files":[],"total_count":0,"jpeg_count":0,"total_size":0,"skipped_files":[],"total_files_scanned":0})");
}

// A chosen path that is not a readable folder fails every discovery command with a text that
// names it and gives the system's reason; none answers an empty folder. (The unreadable
// folder is in UnreadableFolderThroughTheCommands: it needs a process without root's override.)
TEST_F(FilesCommands, DiscoveryOfAPathThatIsNotAReadableFolderFails) {
  // The first argument is the link's target and the second its name, so the two links point at
  // each other. Resolving either one ends in the system's error for too many links, number 40 on
  // Linux.
  tree.link("loop-b", "loop-a");
  tree.link("loop-a", "loop-b");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
  // command that opened it like an ordinary file would hang instead of answering.
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  const std::pair<std::string, std::string> cases[] = {
      {tree.path("missing"), "Directory does not exist: " + tree.path("missing")},
      {tree.path("loop-a"),
       "Failed to read directory " + tree.path("loop-a") + ": Too many levels of symbolic links (os error 40)"},
      {tree.path("fifo"), "Failed to read directory " + tree.path("fifo") + ": Not a directory (os error 20)"},
      {"/dev/zero", "Failed to read directory /dev/zero: Not a directory (os error 20)"},
  };
  // Four paths times four commands give sixteen runs. The expected text depends on the path alone,
  // so all the discoveries must word the failure alike.
  for (const auto& [path, text] : cases)
    for (const char* command : {"discover_files", "list_files", "discover_heic_files", "discover_large_files"}) {
      auto r = run(command, arg("directory", path));
      EXPECT_FALSE(r.ok) << command << " " << path << ": " << r.value.dump();
      EXPECT_EQ(r.error, text) << command;
    }
}

// One discovery command of the folder `rel` of `tree`, run from a child of run_unprivileged
// (through the tool: the fork copies no worker of this process's task pool). Answers the
// command's value, or its error text.
Json unprivileged_call(const FileTree& tree, const std::string& command, const std::string& rel) {
  // The data folder lies at the root of the tree, beside the scanned folders, so its contents
  // never enter a scan. Calls of the same command on several folders share one, and
  // create_directories accepts that it exists already.
  const std::string data_home = tree.path(".data-" + command);
  fs::create_directories(data_home);
  auto r = testing_support::run_invoke(data_home, command, Json{{"directory", tree.path(rel)}}.dump());
  // A successful discovery answers an object or an array, so a caller can recognise a failure by
  // the result being a string.
  return r.ok() ? r.answer["value"] : Json(r.error());
}

TEST(FilesCommandsUnprivileged, UnreadableFolderThroughTheCommands) {
  FileTree tree;
  tree.file("Shoot/IMG_1.jpg", "123");
  tree.file("Shoot/a.heic", "12");
  tree.file("Shoot/day2/locked/IMG_2.jpg");
  tree.file("Shoot/day2/locked/b.heic");
  tree.file("Shoot/day2/locked/c.mp4");
  // Mode 0 takes away both listing and entering. The files inside were made first, since nothing
  // could be added afterwards without overriding the modes.
  tree.chmod("Shoot/day2/locked", 0);
  // The commands run in a child process, and a gtest failure recorded there would not reach this
  // one. The child therefore just gathers answers and returns them as JSON text, and the checks
  // follow on the parsed text here.
  auto out = testing_support::run_unprivileged([&]() -> std::string {
    Json j = Json::object();
    for (const char* command : {"discover_files", "list_files", "discover_heic_files", "discover_large_files"}) {
      auto chosen = unprivileged_call(tree, command, "Shoot/day2/locked");
      // An error text is kept as it is, while a success is reduced to the word "answered". An
      // unexpected success then shows as a short mismatch instead of a whole listing.
      j["chosen"][command] = chosen.is_string() ? chosen : Json("answered");
      j["parent"][command] = unprivileged_call(tree, command, "Shoot");
    }
    return j.dump();
  });
  // This value marks a machine where the child could not give up its rights. Modes would not bind
  // it there, so the test is skipped, not failed.
  if (out == testing_support::kCannotDropPrivileges)
    GTEST_SKIP() << "cannot run the commands without the override of file modes here";
  // Text that is no JSON object is reported as it stands; handing it to Json::parse would throw
  // and hide what the child said.
  ASSERT_EQ(out.front(), '{') << out;
  auto j = Json::parse(out);
  const std::string locked = tree.path("Shoot/day2/locked");
  for (const char* command : {"discover_files", "list_files", "discover_heic_files", "discover_large_files"})
    EXPECT_EQ(j["chosen"][command], "Failed to read directory " + locked + ": Permission denied (os error 13)")
        << command;
  // discover_files and list_files name an unreadable folder by its own path, beginning with the
  // chosen folder's name, and give the system's reason.
  const Json skipped_folder = {{"file_name", "locked"},
                               {"relative_path", "Shoot/day2/locked"},
                               {"reason", "Folder could not be read: Permission denied (os error 13)"}};
  const auto& d = j["parent"]["discover_files"];
  EXPECT_EQ(d["total_count"], 1);
  EXPECT_EQ(d["total_files_scanned"], 3);  // IMG_1.jpg, a.heic and the folder
  // The two entries are a.heic, skipped for its format, and the locked folder. The folder comes
  // last, so the files in Shoot are reported before the subfolder that could not be read.
  EXPECT_EQ(d["skipped_files"].size(), 2u);
  EXPECT_EQ(d["skipped_files"].back(), skipped_folder);
  const auto& l = j["parent"]["list_files"];
  EXPECT_EQ(l["files"], Json::array({tree.path("Shoot/IMG_1.jpg")}));
  EXPECT_EQ(l["skipped_files"].back(), skipped_folder);
  EXPECT_EQ(l["total_files_scanned"], 3);
  const auto& heic = j["parent"]["discover_heic_files"];
  EXPECT_EQ(heic["total_count"], 1);
  // The same folder is reported differently here: relative_path is the parent below the chosen
  // folder, "day2", and the folder's own name appears in file_name alone. IMG_1.jpg is scanned but
  // not reported as skipped.
  EXPECT_EQ(heic["skipped_files"],
            Json::array({{{"file_name", "locked"},
                          {"relative_path", "day2"},
                          {"reason", "Folder could not be read: Permission denied (os error 13)"}}}));
  EXPECT_EQ(heic["total_files_scanned"], 3);
  // A successful answer of this command is a bare array with no place for skipped entries, so one
  // unreadable subfolder fails the whole call.
  EXPECT_EQ(j["parent"]["discover_large_files"],
            "Failed to read directory " + locked + ": Permission denied (os error 13)");
}

// A folder that may be listed but not entered (after `chmod -R 644`). Below the chosen one,
// each file in it that a discovery would take is skipped with the system's reason and
// counted; the large-file walk fails on a large file it cannot read (and passes over the
// photos). Chosen, it fails every discovery as an unreadable folder does. The same trees
// before the chmod give every file, as they did.
TEST(FilesCommandsUnprivileged, FolderThatCanBeListedButNotEntered) {
  // Each of the three folders covers one case: Shoot has mixed files in a subfolder that loses its
  // search right, Chosen loses that right itself, and Film has a readable video beside photos that
  // become unreadable.
  FileTree tree;
  tree.file("Shoot/IMG_1.jpg", "123");
  tree.file("Shoot/inner/hidden.jpg", "12");
  tree.file("Shoot/inner/b.heic");
  tree.file("Shoot/inner/c.mp4", "1234");
  tree.file("Shoot/inner/notes.txt");
  tree.file("Chosen/a.jpg");
  tree.file("Chosen/inner/d.jpg");
  tree.file("Film/clip.mov");
  tree.file("Film/stills/x.jpg");
  const char* commands[] = {"discover_files", "list_files", "discover_heic_files", "discover_large_files"};
  auto out = testing_support::run_unprivileged([&]() -> std::string {
    Json j = Json::object();
    // Stores the answers under state, command and folder. One round is 4 commands on 3 folders,
    // twelve runs of the tool, and the checks below look the answers up by the same three keys.
    auto all = [&](const char* state) {
      for (const char* command : commands)
        for (const char* folder : {"Shoot", "Chosen", "Film"})
          j[state][command][folder] = unprivileged_call(tree, command, folder);
    };
    // This round must come before the chmod: it proves that the later failures come from the modes
    // and not from how the trees are built.
    all("readable");
    // Mode 0644 has no execute bit, so names can be listed but nothing inside can be opened or
    // have its metadata read. Chosen/inner has to be changed before Chosen, because once Chosen
    // cannot be entered, the path to its subfolder no longer resolves.
    for (const char* folder : {"Shoot/inner", "Chosen/inner", "Chosen", "Film/stills"}) tree.chmod(folder, 0644);
    all("listed only");
    return j.dump();
  });
  if (out == testing_support::kCannotDropPrivileges)
    GTEST_SKIP() << "cannot run the commands without the override of file modes here";
  ASSERT_EQ(out.front(), '{') << out;
  // Parsed once in this process; `before` and `after` below are references into it, so `j` must
  // live to the end of the test.
  auto j = Json::parse(out);
  // {relative_path: reason} of an answer's skipped files (walk order aside).
  auto reasons = [](const Json& answer) {
    // Keyed by relative path, which is unique in the answers of discover_files and list_files. The
    // HEIC discovery puts a folder there, so two files in one folder would collapse; its list is
    // compared directly instead.
    std::map<std::string, std::string> m;
    for (const auto& k : answer["skipped_files"]) m[k["relative_path"]] = k["reason"];
    return m;
  };
  const std::string denied = "Permission denied (os error 13)";
  const std::string unread = "Could not read file metadata: " + denied;

  const auto& before = j["readable"];
  // The two photos are IMG_1.jpg and inner/hidden.jpg; the latter has no leading dot and so is not
  // a hidden file. All five files of Shoot count as scanned.
  EXPECT_EQ(before["discover_files"]["Shoot"]["total_count"], 2);
  EXPECT_EQ(before["discover_files"]["Shoot"]["total_files_scanned"], 5);
  EXPECT_EQ(before["discover_files"]["Chosen"]["total_count"], 2);
  EXPECT_EQ(before["list_files"]["Shoot"]["files"].size(), 2u);
  EXPECT_EQ(before["list_files"]["Chosen"]["files"].size(), 2u);
  EXPECT_EQ(before["discover_heic_files"]["Shoot"]["total_count"], 1);
  EXPECT_EQ(before["discover_large_files"]["Shoot"],
            Json::array({{{"path", tree.path("Shoot/inner/c.mp4")},
                          {"name", "c.mp4"},
                          {"size", 4},
                          {"relative_path", "inner/c.mp4"}}}));
  // Chosen holds nothing but photos, so the large-file walk succeeds with an empty array, not an
  // error.
  EXPECT_EQ(before["discover_large_files"]["Chosen"], Json::array());

  const auto& after = j["listed only"];
  const auto& d = after["discover_files"]["Shoot"];
  // An error would arrive as a string, and indexing a string by key throws. The assertion stops
  // first and prints the text.
  ASSERT_TRUE(d.is_object()) << d.dump();
  EXPECT_EQ(d["files"], Json::array({{{"absolute_path", tree.path("Shoot/IMG_1.jpg")},
                                      {"relative_path", "Shoot/IMG_1.jpg"},
                                      {"file_name", "IMG_1.jpg"},
                                      {"size", 3}}}));
  EXPECT_EQ(d["total_size"], 3);
  // A file skipped for its name keeps that reason: its metadata was never needed.
  const std::map<std::string, std::string> shoot_skipped = {
      {"Shoot/inner/hidden.jpg", unread},
      {"Shoot/inner/b.heic", "HEIC/HEIF format not supported"},
      {"Shoot/inner/c.mp4", "Video file (not an image)"},
      {"Shoot/inner/notes.txt", "Document file (not an image)"}};
  EXPECT_EQ(reasons(d), shoot_skipped);
  // One file taken and four skipped make five, the same count as before the chmod: losing access
  // moves files between lists but does not drop them from the scan.
  EXPECT_EQ(d["total_files_scanned"], 5);
  const auto& l = after["list_files"]["Shoot"];
  ASSERT_TRUE(l.is_object()) << l.dump();
  EXPECT_EQ(l["files"], Json::array({tree.path("Shoot/IMG_1.jpg")}));
  EXPECT_EQ(reasons(l), shoot_skipped);
  EXPECT_EQ(l["total_files_scanned"], 5);
  const auto& heic = after["discover_heic_files"]["Shoot"];
  ASSERT_TRUE(heic.is_object()) << heic.dump();
  EXPECT_EQ(heic["total_count"], 0);
  // b.heic is the one name here that this discovery would take, so it alone is reported. The
  // photos, the video and the text file are counted without a reason.
  EXPECT_EQ(heic["skipped_files"],
            Json::array({{{"file_name", "b.heic"}, {"relative_path", "inner"}, {"reason", unread}}}));
  EXPECT_EQ(heic["total_files_scanned"], 5);
  // c.mp4 has a name this command takes, but its size cannot be read, and without a skipped list
  // the call fails. The text names no path, unlike the one for an unreadable folder.
  EXPECT_EQ(after["discover_large_files"]["Shoot"], "Failed to read entry: " + denied);
  // The unreadable files in Film are photos, which the large-file walk does not need to look at.
  // The answer is therefore the same in both states, with clip.mov at 1 byte.
  for (const auto* state : {&before, &after})
    EXPECT_EQ((*state)["discover_large_files"]["Film"],
              Json::array({{{"path", tree.path("Film/clip.mov")},
                            {"name", "clip.mov"},
                            {"size", 1},
                            {"relative_path", "clip.mov"}}}));
  EXPECT_EQ(reasons(after["discover_files"]["Film"]),
            (std::map<std::string, std::string>{{"Film/clip.mov", "Video file (not an image)"},
                                                {"Film/stills/x.jpg", unread}}));
  // With 0644 on the chosen folder its names could still be listed, yet all four commands must
  // refuse it, not answer a list in which everything is skipped.
  for (const char* command : commands)
    EXPECT_EQ(after[command]["Chosen"], "Failed to read directory " + tree.path("Chosen") + ": " + denied)
        << command;
}

// Builds the argument text by hand. `data` is inserted as raw JSON, so a test can send a number
// that is no byte, such as 256, while the other values are escaped. Without a `source` the
// sourcePath key is left out entirely, not sent empty.
std::string save_args(const std::string& out, const std::string& rel, const std::string& name,
                      const std::string& data, const std::string& source = "") {
  return "{\"outputFolder\":" + Json(out).dump() + ",\"relativePath\":" + Json(rel).dump() +
         ",\"fileName\":" + Json(name).dump() + ",\"data\":" + data +
         (source.empty() ? "" : ",\"sourcePath\":" + Json(source).dump()) + "}";
}

TEST_F(FilesCommands, SaveHeicConvertedFileRefusesPathsLeavingTheOutputFolder) {
  // The folder "in" gives the tree one known entry, so the final listing can show that none of the
  // refused calls created anything.
  tree.folder("in");
  const std::string out = tree.path("work/out");  // neither work nor out exists yet
  // `prefix` tells which step has to refuse the call: a bad relative path fails as a directory
  // error, a bad file name as a write error.
  struct Case {
    std::string rel, name, prefix;
  };
  const std::string mk = "Failed to create output directory: ";
  const std::string wr = "Failed to write file: ";
  // "a/../../escape" goes down one level and up two, ending beside the output folder. The absolute
  // paths matter because std::filesystem lets an absolute right-hand side replace the base when
  // joining. The strings holding a NUL are built with an explicit length, 6 and 4, since a plain
  // literal would end at the NUL.
  for (const Case& c : std::vector<Case>{
           {"../escape", "x.jpg", mk},
           {"a/../../escape", "x.jpg", mk},
           {"..", "x.jpg", mk},
           {tree.path("elsewhere"), "x.jpg", mk},
           {"/", "x.jpg", mk},
           {"sub", "../x.jpg", wr},
           {"sub", "a/b.jpg", wr},
           {"sub", "", wr},
           {"sub", ".", wr},
           {"sub", "..", wr},
           // A NUL in a path is refused as the arguments are read.
           {"sub", std::string("x\0.jpg", 6),
            "invalid args `fileName` for command `save_heic_converted_file`: "},
           {std::string("s\0ub", 4), "x.jpg",
            "invalid args `relativePath` for command `save_heic_converted_file`: "},
       }) {
    auto r = run("save_heic_converted_file", save_args(out, c.rel, c.name, "[1,2,3]"));
    EXPECT_FALSE(r.ok) << c.rel << " " << c.name;
    EXPECT_TRUE(r.error.starts_with(c.prefix)) << r.error;
  }
  // A byte out of range is refused by the argument reader, also before anything is made.
  auto bad = run("save_heic_converted_file", save_args(out, "sub", "x.jpg", "[1,256]"));
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.error.starts_with("invalid args `data` for command `save_heic_converted_file`"))
      << bad.error;
  // Neither work, out nor sub exists, so even the cases with a valid relative path and a bad file
  // name were refused before any folder was made.
  EXPECT_EQ(listing(tree.root()), (std::set<std::string>{"in"}));
}

TEST_F(FilesCommands, SaveHeicConvertedFileWritesBelowTheOutputFolder) {
  const std::string out = tree.path("out");
  // The bytes are FF D8 FF 00 and 41, which is 'A'. They include values above 127 and a zero,
  // which would show up sign errors or text cut at a NUL.
  auto r = run("save_heic_converted_file", save_args(out, "sub/two", "IMG_1.jpg", "[255,216,255,0,65]"));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, tree.path("out/sub/two/IMG_1.jpg"));
  // The expected string is given its length of 5, because the zero byte would otherwise end it
  // after three characters.
  EXPECT_EQ(read_file(tree.path("out/sub/two/IMG_1.jpg")), std::string("\xFF\xD8\xFF\0A", 5));

  // Replacing with shorter content, an empty file, a file directly in the output folder.
  ASSERT_TRUE(run("save_heic_converted_file", save_args(out, "sub/two", "IMG_1.jpg", "[66]")).ok);
  // Byte 66 is 'B'. Finding nothing after it shows that the five bytes of the earlier file are
  // gone, not partly overwritten.
  EXPECT_EQ(read_file(tree.path("out/sub/two/IMG_1.jpg")), "B");
  // An empty relative path means the output folder itself, and an empty array is valid data that
  // gives a file of 0 bytes.
  auto empty = run("save_heic_converted_file", save_args(out, "", "empty.png", "[]"));
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, tree.path("out/empty.png"));
  EXPECT_EQ(fs::file_size(tree.path("out/empty.png")), 0u);
  // No temporary file is left behind.
  EXPECT_EQ(listing(out), (std::set<std::string>{"sub", "sub/two", "sub/two/IMG_1.jpg", "empty.png"}));

  // A plain file sits where a parent folder would be needed, so creating blocker/deeper fails
  // before any write is tried.
  tree.file("out/blocker", "x");
  auto blocked = run("save_heic_converted_file", save_args(out, "blocker/deeper", "x.jpg", "[1]"));
  EXPECT_FALSE(blocked.ok);
  EXPECT_TRUE(blocked.error.starts_with("Failed to create output directory: ")) << blocked.error;
  // The target name is already taken by a folder. The write must fail with the system's reason and
  // leave the folder in place.
  tree.folder("out/dir.jpg");
  auto onto_dir = run("save_heic_converted_file", save_args(out, "", "dir.jpg", "[1]"));
  EXPECT_FALSE(onto_dir.ok);
  EXPECT_EQ(onto_dir.error, "Failed to write file: Is a directory (os error 21)");
  EXPECT_EQ(listing(out).size(), 6u);  // the four above, blocker and dir.jpg: no temporary left
}

// A byte-for-byte copy of a file as the command's `data` array.
std::string data_array(const std::string& path) {
  // Every byte is followed by a comma, and the last comma is then replaced by the closing bracket:
  // FF D8 becomes "[255,216," and then "[255,216]". The file must not be empty, as the opening
  // bracket would be replaced instead. Reading as unsigned char keeps values from 128 up from
  // turning negative.
  std::string out = "[";
  for (unsigned char c : read_file(path)) out += std::to_string(c) + ",";
  out.back() = ']';
  return out;
}

// Real HEIC photos made with heif-enc from JPEGs that exiftool gave tags (in either byte
// order, with and without an Orientation), and real JPEG and PNG files standing for what the
// page encodes: the saved file carries the photo's tags with Orientation 1 and the same
// pixels. A photo without EXIF, or a source that is no HEIC, leaves the bytes as sent.
TEST_F(FilesCommands, SaveHeicConvertedFileCarriesTheSourceExif) {
  using testsupport::convert_image;
  using testsupport::exiftool_tag;
  using testsupport::identify;
  using testsupport::run_command;
  using testsupport::shell_quote;
  if (run_command("command -v heif-enc").exit_code != 0) GTEST_SKIP() << "heif-enc is not installed";
  const std::string out = tree.path("out");
  tree.folder("src");
  // The page images differ from the source photos in size and colours, 96x64 navy to orange
  // against 64x48 red to blue, so the pixel check can tell which image was saved.
  convert_image("-size 96x64 gradient:navy-orange -quality 90", tree.path("page.jpg"));
  // No text chunks, as a canvas writes none.
  convert_image("-size 96x64 gradient:navy-orange -strip -define png:exclude-chunk=date,time,tEXt,zTXt",
                tree.path("page.png"));
  // Makes a JPEG, lets exiftool change its tags, and encodes it to HEIC, answering the path of the
  // HEIC. The tags go in before encoding, so the photo carries whatever EXIF heif-enc takes over
  // from the JPEG.
  auto heic_from = [&](const std::string& name, const std::string& exiftool_args) {
    const std::string jpeg = tree.path("src/" + name + ".jpg"), heic = tree.path("src/" + name + ".heic");
    convert_image("-size 64x48 gradient:red-blue", jpeg);
    if (!exiftool_args.empty()) {
      EXPECT_EQ(
          run_command("exiftool -q -overwrite_original " + exiftool_args + " " + shell_quote(jpeg)).exit_code,
          0);
    }
    EXPECT_EQ(run_command("heif-enc -q 50 -o " + shell_quote(heic) + " " + shell_quote(jpeg) + " >/dev/null")
                  .exit_code,
              0);
    return heic;
  };
  // The text goes to the shell as it is, so values with spaces carry their own single quotes. The
  // image size tags are those of the 64x48 photo, not of the page.
  const std::string tags =
      "-DateTimeOriginal='2023:05:06 07:08:09' -Make=Canon -Model='EOS R5' -LensModel='RF24-70mm F2.8 L' "
      "-GPSLatitude=48.8566 -GPSLatitudeRef=N -GPSLongitude=2.3522 -GPSLongitudeRef=E "
      "-ExifImageWidth=64 -ExifImageHeight=48";
  struct Case {
    std::string name, exiftool_args;
  };
  // The '#' makes exiftool take the plain number; 6 means the picture must be turned a quarter to
  // be shown upright. The second photo is given no Orientation and has the opposite concern, its
  // byte order, set to big-endian.
  for (const Case& c : {Case{"turned", tags + " -Orientation#=6"},
                        Case{"big_endian_unturned", tags + " -ExifByteOrder=Big-endian"}}) {
    const std::string heic = heic_from(c.name, c.exiftool_args);
    for (const std::string type : {"jpg", "png"}) {
      SCOPED_TRACE(c.name + " to " + type);
      const std::string page = tree.path("page." + type), name = c.name + "." + type;
      auto r = run("save_heic_converted_file", save_args(out, "", name, data_array(page), heic));
      ASSERT_TRUE(r.ok) << r.error;
      const std::string saved = tree.path("out/" + name);
      EXPECT_EQ(exiftool_tag("DateTimeOriginal", saved), "2023:05:06 07:08:09");
      EXPECT_EQ(exiftool_tag("Make", saved) + "/" + exiftool_tag("Model", saved), "Canon/EOS R5");
      EXPECT_EQ(exiftool_tag("LensModel", saved), "RF24-70mm F2.8 L");
      // With '#' exiftool prints signed decimal degrees, which can be compared directly with the
      // values written above.
      EXPECT_EQ(exiftool_tag("GPSPosition#", saved), "48.8566 2.3522");
      // The page has already drawn the photo upright. Carrying over the source's 6 would make
      // viewers turn it a second time.
      EXPECT_EQ(exiftool_tag("Orientation#", saved), "1");
      // exiftool's checks, the PNG chunk checks among them, find nothing amiss.
      EXPECT_EQ(run_command("exiftool -validate -warning -a -s3 " + shell_quote(saved)).out, "OK\n");
      // ImageMagick's %# is a signature over the pixel data, so added metadata does not change it
      // while any change to the picture does.
      EXPECT_EQ(identify("%#", saved), identify("%#", page));  // the page's pixels
    }
  }

  // "-all=" removes the metadata from the JPEG before encoding. The check after it confirms that
  // this source really has no camera tag, since otherwise the comparison below would prove
  // nothing.
  const std::string bare = heic_from("bare", "-all=");
  ASSERT_EQ(exiftool_tag("Make", bare), "");
  // A HEIC without tags, a PNG and a path that does not exist must all still save. Tags are an
  // extra: failing to get them does not fail the command. Each round writes the same plain.jpg and
  // compares it with the bytes that were sent.
  for (const std::string& source : {bare, tree.path("page.png"), tree.path("src/missing.heic")}) {
    SCOPED_TRACE(source);
    auto r = run("save_heic_converted_file",
                 save_args(out, "", "plain.jpg", data_array(tree.path("page.jpg")), source));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(read_file(tree.path("out/plain.jpg")), read_file(tree.path("page.jpg")));
  }
}

TEST_F(FilesCommands, DiscoverLargeFilesEndsOnALinkToItsOwnRoot) {
  tree.file("media/B.MP4", "12");
  tree.file("media/day1/clip.mov", "345");
  tree.file("media/day1/notes.txt");
  // Both links lead back to media, one by an absolute path and one through "..". A walk that
  // followed them without remembering where it had been would report the same videos again at ever
  // deeper paths.
  tree.link(tree.path("media"), "media/day1/again");
  tree.link("..", "media/day1/parent");
  auto r = run("discover_large_files", arg("directory", tree.path("media")));
  ASSERT_TRUE(r.ok) << r.error;
  // Each video appears once, under its path without links, and notes.txt is left out. Comparing
  // arrays also pins the order, with the file in the root before the one in day1.
  EXPECT_EQ(r.value, Json::parse("[" +
                                 Json({{"path", tree.path("media/B.MP4")},
                                       {"name", "B.MP4"},
                                       {"size", 2},
                                       {"relative_path", "B.MP4"}})
                                     .dump() +
                                 "," +
                                 Json({{"path", tree.path("media/day1/clip.mov")},
                                       {"name", "clip.mov"},
                                       {"size", 3},
                                       {"relative_path", "day1/clip.mov"}})
                                     .dump() +
                                 "]"));
  EXPECT_EQ(r.value[0].begin().key(), "path");

  auto missing = run("discover_large_files", arg("directory", tree.path("none")));
  EXPECT_EQ(missing.error, "Directory does not exist: " + tree.path("none"));
  auto on_file = run("discover_large_files", arg("directory", tree.path("media/B.MP4")));
  EXPECT_EQ(on_file.error,
            "Failed to read directory " + tree.path("media/B.MP4") + ": Not a directory (os error 20)");
}

}  // namespace

// Argument text that no reader could hold answers the argument error through the tool as
// well: nesting beyond 512 levels (given on standard input), a number beyond double range
// under an ignored key (for the synchronous list_files, which aborted the process, and for
// a task command, which never answered), and a directory whose text holds a NUL.
TEST_F(FilesCommands, HostileArgumentTextAnswersTheArgumentError) {
  tree.file("Shoot/Grey.jpg", "1");
  // The text is over 40,000 characters long. It is written to a file that run_invoke feeds to the
  // tool's standard input, which the argument "-" makes it read.
  const std::string stdin_file = tree.path("deep.json");
  std::ofstream(stdin_file) << "{\"a\":" << std::string(20000, '[') << std::string(20000, ']')
                            << ",\"olderThanDays\":1}";
  // Called directly because `invoke` has no parameter for a standard input file.
  auto r = testing_support::run_invoke(data.root(), "cleanup_old_sessions", "-", {}, stdin_file);
  EXPECT_EQ(r.exit_code, 1) << r.stderr_text;
  // The message names the argument the command wanted, although the bad text is under "a". Column
  // 517 follows from the limit: {"a": takes 5 columns and is itself one level, so the 512th
  // bracket, at column 5 + 512, opens level 513.
  EXPECT_EQ(r.error(),
            "invalid args `olderThanDays` for command `cleanup_old_sessions`: "
            "[json.exception.parse_error.101] parse "
            "error at line 1, column 517: syntax error while parsing value - nesting deeper than 512 levels");

  // A double ends near 1.8e308, so 1e400 cannot be held. The ignored key still matters, because
  // the whole text is parsed before an argument is picked out of it.
  auto sync =
      run("list_files", R"({"directory":)" + Json(tree.path("Shoot")).dump() + R"(,"ignored":[1e400]})");
  EXPECT_EQ(
      sync.error,
      "invalid args `directory` for command `list_files`: [json.exception.out_of_range.406] number overflow "
      "parsing '1e400'");
  auto task = run("cleanup_old_sessions", R"({"ignored":{"x":1e400},"olderThanDays":1})");
  EXPECT_EQ(
      task.error,
      "invalid args `olderThanDays` for command `cleanup_old_sessions`: [json.exception.out_of_range.406] "
      "number overflow parsing '1e400'");

  // Cut at the NUL, the text would name the existing Grey.jpg. The expected message quotes the
  // whole string, including what follows the NUL, which shows that nothing was cut off before the
  // check.
  auto nul = run("list_files",
                 arg("directory", tree.path("Shoot/Grey.jpg") + std::string(1, '\0') + "/../../etc/passwd"));
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.error,
            "invalid args `directory` for command `list_files`: invalid value: string " +
                Json(tree.path("Shoot/Grey.jpg") + std::string(1, '\0') + "/../../etc/passwd").dump() +
                ", expected a path without NUL");
}

// One command-line argument holds at most 128 KiB; a discovery of 10,000 files goes back to
// compress_folder_fast through an arguments file.
TEST_F(FilesCommands, ADiscoveryOfTenThousandFilesGoesBackThroughAnArgumentsFile) {
  constexpr int kFiles = 10000;
  tree.folder("Shoot");
  // Starting at 10000 gives every name five digits. The temporary stream closes its file at the
  // end of each statement, so no more than one is open at a time.
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(tree.path("Shoot/IMG_" + std::to_string(10000 + i) + "_long_enough_name.jpg"))
        << "not a jpeg";
  }
  auto d = run("discover_files", arg("directory", tree.path("Shoot")));
  ASSERT_TRUE(d.ok) << d.error;
  ASSERT_EQ(d.value["total_count"], kFiles);
  const std::string args_file = tree.path("args.json");
  // The answer of the discovery is passed back unchanged as fileDiscovery, so the test also shows
  // that one command's output is valid input for the other.
  const std::string text = Json{{"fileDiscovery", d.value}, {"outputFolder", tree.path("out")}}.dump();
  // Guards the premise of the test. Each name has 30 characters, so the file_name fields alone
  // come to 300,000 bytes, well above the limit of 131,072.
  ASSERT_GT(text.size(), 128u * 1024u);
  std::ofstream(args_file) << text;

  auto c = run("compress_folder_fast", "@" + args_file);
  // The command succeeds although no file could be compressed: failures of single files are
  // counted in the answer and do not turn it into an error.
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.value["total_files"], kFiles);
  EXPECT_EQ(c.value["failed"], kFiles);  // none of them is a JPEG

  // An arguments file that cannot be opened ends the tool with code 2 and a message on standard
  // error, apart from code 1 for a command's own error. `invoke` accepts just 0 and 1, hence the
  // direct call.
  auto missing =
      testing_support::run_invoke(data.root(), "compress_folder_fast", "@" + tree.path("none.json"));
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.stderr_text.find("corvane-invoke: cannot open " + tree.path("none.json")),
            std::string::npos)
      << missing.stderr_text;
}
