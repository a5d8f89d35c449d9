// The folder walks on real trees: classification and counts, depth-first order, links,
// starts that are not folders, unreadable folders, names that are not UTF-8, the HEIC walk
// and the large-file walk.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_tree.hpp"
#include "records/discovery.hpp"
#include "services/file/large_files.hpp"
#include "services/file/scan.hpp"
#include "services/file/walk.hpp"
#include "core/log.hpp"

namespace {

namespace file = services::file;
using testing_support::FileTree;

// One of these stands for each byte that cannot be converted, so a name with two Latin-1 letters
// shows two of them.
const std::string kReplacement = "\xEF\xBF\xBD";

// relative_path -> reason of every skipped file; relative_path -> size of every taken one.
std::map<std::string, std::string> reasons(const file::DirectoryScan& s) {
  // A map puts the entries in a fixed order, so the comparisons do not depend on the order in
  // which the system lists a folder. Entries with the same path would merge here, which the
  // separate counts would bring to light.
  std::map<std::string, std::string> out;
  for (const auto& k : s.skipped_files) out[k.relative_path] = k.reason;
  return out;
}
std::map<std::string, std::uint64_t> taken(const file::DirectoryScan& s) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& f : s.files) out[f.relative_path] = f.size;
  return out;
}

// The photographer's card: images, side files, hidden files and folders, and links.
class PhotoFolder : public ::testing::Test {
 protected:
  // Makes 15 regular files of five bytes each and four links. The first argument of link is the
  // target as stored, so a relative one is resolved from the folder the link lies in: "day2" means
  // Event1/day2.
  void SetUp() override {
    for (const char* f : {"IMG_1.JPG", "a.Jpeg", "scan.PNG", "._IMG_0001.JPG", ".DS_Store", "Thumbs.db",
                          "._IMG_0001.HEIC", "photo.tif", "report.docx", "README", "desktop.ini",
                          "new\nline.jpg", ".cache/x.jpg", "day2/IMG_2.jpg", "day2/deep/er/IMG_3.jpeg"})
      tree.file(std::string("Event1/") + f, "12345");
    tree.link("IMG_1.JPG", "Event1/link.jpg");
    tree.link("day2", "Event1/day2-link");
    tree.link(".", "Event1/loop");  // a link to the scanned folder itself
    tree.link("nowhere.jpg", "Event1/dangling.jpg");
  }
  FileTree tree;
};

// Eight files taken and seven skipped account for all 15. Extensions match in any case. A leading
// dot alone excludes nothing: ._IMG_0001.JPG and the photo in .cache are taken, and
// ._IMG_0001.HEIC is refused for its format. Relative paths start with the name of the scanned
// folder.
TEST_F(PhotoFolder, UploadScanTakesJpegAndPngAndGivesReasons) {
  auto s = file::scan_directory(tree.path("Event1")).value();
  EXPECT_EQ(s.total_files_scanned, 15u);  // regular files only: links are neither listed nor counted
  EXPECT_EQ(taken(s), (std::map<std::string, std::uint64_t>{{"Event1/IMG_1.JPG", 5},
                                                            {"Event1/a.Jpeg", 5},
                                                            {"Event1/scan.PNG", 5},
                                                            {"Event1/._IMG_0001.JPG", 5},
                                                            {"Event1/new\nline.jpg", 5},
                                                            {"Event1/.cache/x.jpg", 5},
                                                            {"Event1/day2/IMG_2.jpg", 5},
                                                            {"Event1/day2/deep/er/IMG_3.jpeg", 5}}));
  EXPECT_EQ(reasons(s), (std::map<std::string, std::string>{
                            {"Event1/.DS_Store", "Hidden/system file"},
                            {"Event1/Thumbs.db", "System metadata file"},
                            {"Event1/._IMG_0001.HEIC", "HEIC/HEIF format not supported"},
                            {"Event1/photo.tif", "TIFF format not supported"},
                            {"Event1/report.docx", "Document file (not an image)"},
                            {"Event1/README", "Unsupported file type"},
                            {"Event1/desktop.ini", "Unsupported file type"},
                        }));
  // The map above is keyed by the relative path alone, so this checks that the other two names of
  // each file agree with it.
  for (const auto& f : s.files) {
    EXPECT_EQ(f.absolute_path, tree.path(f.relative_path));
    EXPECT_EQ(f.absolute_path.substr(f.absolute_path.rfind('/') + 1), f.file_name);
  }
  // The plain listing must agree with the scan on the same eight images.
  EXPECT_EQ(file::list_image_files(tree.path("Event1")).value().size(), 8u);
}

// The same tree and the same count of 15, but the PNG moves to the skipped files with a reason of
// its own, which leaves seven of the eight.
TEST_F(PhotoFolder, CompressionScanTakesJpegOnly) {
  auto s = file::scan_jpeg_files(tree.path("Event1") + "/").value();  // a trailing "/" changes nothing
  EXPECT_EQ(s.total_files_scanned, 15u);
  auto t = taken(s);
  EXPECT_EQ(t.size(), 7u);
  EXPECT_TRUE(t.contains("Event1/._IMG_0001.JPG"));
  EXPECT_FALSE(t.contains("Event1/scan.PNG"));
  // Indexing gives an empty string for a path that was not skipped, so a missing entry fails this
  // comparison as well.
  EXPECT_EQ(reasons(s)["Event1/scan.PNG"], "Non-JPEG image format (compression only supports JPEG)");
  EXPECT_EQ(reasons(s)["Event1/.DS_Store"], "Hidden/system file");
  for (const auto& f : s.files) EXPECT_EQ(f.absolute_path, tree.path(f.relative_path));
}

// Collects every entry the walk reports and checks the order from the paths alone, since the order
// among siblings is up to the file system.
TEST_F(PhotoFolder, WalkIsDepthFirstAndDoesNotFollowLinksBelowTheStart) {
  std::vector<file::WalkEntry> seen;
  file::walk_tree(tree.path("Event1"), [&](const file::WalkEntry& e) { seen.push_back(e); });
  // Has to stop the test on failure, because seen[0] is read next. That entry is the start itself,
  // at depth 0.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].depth, 0);
  EXPECT_EQ(seen[0].kind, file::EntryKind::Directory);
  std::set<std::string> all;
  // Leaves out the start, which has no siblings to be checked against.
  for (std::size_t i = 1; i < seen.size(); ++i) {
    all.insert(seen[i].below);
    if (seen[i].kind != file::EntryKind::Directory) continue;
    // A folder's whole contents come right after it, before its next sibling.
    const std::string prefix = seen[i].below + "/";
    // Finds the end of the unbroken run of entries below this folder; the loop after it then makes
    // sure that none turns up later. The "/" in the prefix matters: without it day2-link would
    // count as lying inside day2.
    std::size_t j = i + 1;
    while (j < seen.size() && seen[j].below.starts_with(prefix)) ++j;
    for (std::size_t k = j; k < seen.size(); ++k)
      EXPECT_FALSE(seen[k].below.starts_with(prefix)) << seen[k].below;
  }
  EXPECT_TRUE(all.contains("day2/deep/er/IMG_3.jpeg"));
  // Links are reported as entries, the dangling one too, but nothing may be listed beneath them.
  // Entering "loop" would walk the same folder again and again.
  for (const char* l : {"link.jpg", "day2-link", "loop", "dangling.jpg"}) EXPECT_TRUE(all.contains(l)) << l;
  for (const auto& b : all) {
    EXPECT_FALSE(b.starts_with("loop/")) << b;
    EXPECT_FALSE(b.starts_with("day2-link/")) << b;
  }
}

// Links are followed at the start but not below it. The results carry the name the caller used,
// "via", and not that of the real folder, so the paths match what was chosen.
TEST(FileWalk, StartThatIsALinkIsFollowed) {
  FileTree tree;
  tree.file("real/IMG_1.JPG");
  tree.link(tree.path("real"), "via");
  auto s = file::scan_directory(tree.path("via")).value();
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].relative_path, "via/IMG_1.JPG");
  EXPECT_EQ(s.files[0].absolute_path, tree.path("via/IMG_1.JPG"));
}

// An empty folder is a success with nothing in it, which has to stay distinct from a start that
// cannot be read. A single file counts as one scanned, and its relative path is just its name.
TEST(FileWalk, EmptyFolderGivesAnEmptyScanAndAFileStartIsItsOneFile) {
  FileTree tree;
  tree.folder("empty");
  tree.file("single.jpg");
  auto one = file::scan_jpeg_files(tree.path("single.jpg")).value();
  ASSERT_EQ(one.files.size(), 1u);
  EXPECT_EQ(one.files[0], (records::FileInfoV2{tree.path("single.jpg"), "single.jpg", "single.jpg", 1}));
  EXPECT_EQ(one.total_files_scanned, 1u);
  auto s = file::scan_jpeg_files(tree.path("empty")).value();
  EXPECT_TRUE(s.files.empty());
  EXPECT_TRUE(s.skipped_files.empty());
  EXPECT_EQ(s.total_files_scanned, 0u);
  auto h = file::scan_heic_files(tree.path("empty"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->total_files_scanned, 0u);
}

// A start that is not a readable folder fails every walk with the system's reason, and is
// never taken for an empty folder. The FIFO is never opened (an open would wait for a writer).
TEST(FileWalk, StartThatIsNotAFolderFailsEveryWalk) {
  FileTree tree;
  // Each link names the other, so resolving either of them never ends and the system answers
  // ELOOP.
  tree.link("loop-b", "loop-a");
  tree.link("loop-a", "loop-b");
  ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0644), 0);
  const struct {
    std::string path;
    int error;
  } cases[] = {
      {tree.path("missing"), ENOENT},
      {tree.path("loop-a"), ELOOP},
      {tree.path("fifo"), ENOTDIR},
      {"/dev/zero", ENOTDIR},
  };
  // The scans succeed with different types, hence the generic parameter. A success is turned into
  // an empty path and error 0, which match none of the cases, so an unexpected success fails the
  // checks instead of reading an error that is not there.
  auto failure_of = [](const auto& scanned) { return scanned ? file::FolderError{"", 0} : scanned.error(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& failed : {failure_of(file::scan_directory(c.path)), failure_of(file::scan_jpeg_files(c.path)),
                               failure_of(file::scan_heic_files(c.path))}) {
      EXPECT_EQ(failed.path, c.path);
      EXPECT_EQ(failed.error, c.error);
    }
    auto large = file::scan_large_files(c.path);
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().error, c.error);
    // Of these cases a missing path alone has a kind of its own; the others share ReadDir and are
    // told apart by the error number.
    EXPECT_EQ(large.error().kind,
              c.error == ENOENT ? file::LargeScanError::Kind::NotFound : file::LargeScanError::Kind::ReadDir);
  }
  // A missing folder gets a plain sentence without the system's text; other errors carry the text
  // and its number.
  EXPECT_EQ(file::folder_error_text({"/x/gone", ENOENT}), "Directory does not exist: /x/gone");
  EXPECT_EQ(file::folder_error_text({"/dev/zero", ENOTDIR}),
            "Failed to read directory /dev/zero: Not a directory (os error 20)");
}

// A folder below the chosen one that cannot be read is listed among the skipped files with
// its reason and counted as met; the large-file walk fails naming it; the folder itself,
// chosen, fails every walk. The walks run in a child without root's override of file modes.
TEST(FileWalk, UnreadableFolder) {
  FileTree tree;
  tree.file("shoot/ok.jpg");
  tree.file("shoot/zz.heic");
  tree.file("shoot/a.mp4");
  tree.file("shoot/locked/hidden.jpg");
  tree.file("shoot/locked/b.mp4");
  tree.file("shoot/locked/c.heic");
  // Done after the three files were made inside, since nothing can be created there once the mode
  // is 0.
  tree.chmod("shoot/locked", 0);
  // The walks run in another process, so their results come back as text: a JSON object if the
  // walks went as planned, otherwise a short plain message. The checks are made in the parent,
  // where the test can report them.
  auto out = testing_support::run_unprivileged([&]() -> std::string {
    Json j = Json::object();
    auto s = file::scan_directory(tree.path("shoot"));
    if (!s) return "scan failed";
    j["scan_files"] = s->files.size();
    std::map<std::string, std::vector<std::string>> skipped;  // sorted, the walk's order aside
    for (const auto& k : s->skipped_files) skipped[k.relative_path] = {k.file_name, k.reason};
    j["scan_skipped"] = skipped;
    j["scan_count"] = s->total_files_scanned;
    auto h = file::scan_heic_files(tree.path("shoot"));
    if (!h) return "heic scan failed";
    j["heic_files"] = h->files.size();
    // Keyed by the file name, because in this walk relative_path is the containing folder: for
    // "locked", directly below the start, it is empty.
    for (const auto& k : h->skipped_files) j["heic_skipped"][k.file_name] = {k.relative_path, k.reason};
    j["heic_count"] = h->total_files_scanned;
    auto l = file::scan_large_files(tree.path("shoot"));
    j["large_ok"] = l.has_value();
    if (!l) {
      j["large_kind"] = static_cast<int>(l.error().kind);
      j["large_path"] = l.error().path;
      j["large_errno"] = l.error().error;
    }
    auto chosen = file::scan_jpeg_files(tree.path("shoot/locked"));
    // Zero stands for a walk that succeeded, so an unreadable folder taken for an empty one would
    // fail the comparison with EACCES.
    j["chosen_errno"] = chosen ? 0 : chosen.error().error;
    auto chosen_heic = file::scan_heic_files(tree.path("shoot/locked"));
    j["chosen_heic_errno"] = chosen_heic ? 0 : chosen_heic.error().error;
    return j.dump();
  });
  // As root the folder of mode 0 would still open and the checks would fail for the wrong reason,
  // so the test is skipped instead.
  if (out == testing_support::kCannotDropPrivileges)
    GTEST_SKIP() << "cannot run the walk without the override of file modes here";
  ASSERT_NE(out, "child failed");
  // Tells the object from the plain messages, so that a failed walk shows its message and not a
  // parse error.
  ASSERT_EQ(out.front(), '{') << out;
  auto j = Json::parse(out);
  const Json locked_reason = "Folder could not be read: Permission denied (os error 13)";
  EXPECT_EQ(j["scan_files"], 1);  // ok.jpg
  EXPECT_EQ(j["scan_skipped"], (Json{{"shoot/a.mp4", {"a.mp4", "Video file (not an image)"}},
                                     {"shoot/locked", {"locked", locked_reason}},
                                     {"shoot/zz.heic", {"zz.heic", "HEIC/HEIF format not supported"}}}));
  // ok.jpg, zz.heic and a.mp4 make three, and the locked folder itself is the fourth. The three
  // files inside it cannot be seen and are not counted.
  EXPECT_EQ(j["scan_count"], 4);
  EXPECT_EQ(j["heic_files"], 1);
  EXPECT_EQ(j["heic_skipped"], (Json{{"locked", {"", locked_reason}}}));
  EXPECT_EQ(j["heic_count"], 4);
  // This walk gives no partial result: one unreadable folder fails it as a whole, and the error
  // names that folder and not the start.
  EXPECT_EQ(j["large_ok"], false);
  EXPECT_EQ(j["large_kind"], static_cast<int>(file::LargeScanError::Kind::ReadDir));
  EXPECT_EQ(j["large_path"], tree.path("shoot/locked"));
  EXPECT_EQ(j["large_errno"], EACCES);
  EXPECT_EQ(j["chosen_errno"], EACCES);
  EXPECT_EQ(j["chosen_heic_errno"], EACCES);
}

// Names from old cards in Latin-1: shown with U+FFFD, never taken (the converted path
// would name no file), and every result still writes as JSON.
TEST(FileWalk, NamesThatAreNotUtf8) {
  FileTree tree;
  tree.file("card/ok.jpg");
  tree.file("card/IMG_\xE9t\xE9.jpg");
  tree.file("card/notes\xFF.txt");
  tree.file("card/f\xE9te/in.jpg");
  tree.file("card/x\xFF.heic");
  tree.file("card/v.mp4");
  tree.file("card/v\xFF.mp4");

  auto s = file::scan_directory(tree.path("card")).value();
  EXPECT_EQ(s.total_files_scanned, 7u);
  ASSERT_EQ(s.files.size(), 1u);
  EXPECT_EQ(s.files[0].file_name, "ok.jpg");
  std::map<std::string, std::pair<std::string, std::string>> skipped;  // relative -> (file_name, reason)
  for (const auto& k : s.skipped_files) skipped[k.relative_path] = {k.file_name, k.reason};
  const std::string R = kReplacement;
  // The type is judged before the name: a JPEG that would have been taken gets the encoding
  // reason, while the text file keeps its usual one. The file name is left empty in both, and the
  // relative path shows the replaced form.
  EXPECT_EQ(skipped["card/IMG_" + R + "t" + R + ".jpg"],
            std::pair(std::string(), std::string(file::kNotUtf8Reason)));
  EXPECT_EQ(skipped["card/notes" + R + ".txt"],
            std::pair(std::string(), std::string("Unsupported file type")));
  // The file's own name is good and is kept, but the folder's is not, so the full path would still
  // lead nowhere.
  EXPECT_EQ(skipped["card/f" + R + "te/in.jpg"],
            std::pair(std::string("in.jpg"), std::string(file::kNotUtf8Reason)));
  records::FileListResult list{{}, s.skipped_files, s.total_files_scanned};
  // Writing JSON throws on bytes that are not UTF-8, so this shows that no raw name got through
  // into the result.
  EXPECT_NO_THROW((void)records::to_json(list).dump());

  auto jpeg = file::scan_jpeg_files(tree.path("card")).value();
  EXPECT_EQ(jpeg.files.size(), 1u);
  EXPECT_EQ(reasons(jpeg)["card/IMG_" + R + "t" + R + ".jpg"], file::kNotUtf8Reason);

  auto h = file::scan_heic_files(tree.path("card"));
  ASSERT_TRUE(h);
  ASSERT_EQ(h->skipped_files.size(), 1u);
  // Unlike the scan above, the HEIC walk puts the converted name into file_name.
  EXPECT_EQ(h->skipped_files[0].file_name, "x" + R + ".heic");
  EXPECT_EQ(h->skipped_files[0].reason, file::kNotUtf8Reason);
  EXPECT_TRUE(h->files.empty());
  EXPECT_NO_THROW((void)records::to_json(*h).dump());

  // The large-file walk returns a plain list with no place for skipped files, so a log line is the
  // sole trace of the video it passes over.
  core::log::Capture logs;
  auto l = file::scan_large_files(tree.path("card"));
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "v.mp4");
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, "v" + R + ".mp4"));
}

// Takes .heic, .HEIC, .heif and .HEIF but not the mixed c.Heic, which is neither listed nor given
// a reason, though it is counted. Hiding goes by the file's own name: .e.heic is skipped, while
// h.heic inside .hid is taken.
TEST(HeicWalk, ListsTheFourSpellingsWithFolderRelativePaths) {
  FileTree tree;
  for (const char* f : {"a.HEIC", "b.heif", "c.Heic", "d.jpg", ".e.heic", "sub/f.heic", "sub/two/g.HEIF",
                        ".hid/h.heic", "real.heic"})
    tree.file(std::string("in/") + f, "123");
  tree.link("real.heic", "in/link.heic");       // a link to a file: listed with its target's size
  tree.link("sub", "in/sub-link");              // a link to a folder: passed over, not counted
  tree.link("gone.heic", "in/dangling.heic");   // metadata cannot be read
  tree.link("gone.heic", "in/.dangling.heic");  // hidden comes first

  auto h = file::scan_heic_files(tree.path("in"));
  ASSERT_TRUE(h);
  std::map<std::string, std::string> listed;  // file_name -> relative_path
  for (const auto& f : h->files) {
    listed[f.file_name] = f.relative_path;
    // Every file holds three bytes. For link.heic this shows that the size is the target's and not
    // that of the link.
    EXPECT_EQ(f.size, 3u);
    // relative_path is the folder without the file name, and empty directly below the start, so
    // the "/" is added only when there is a folder. "sub/two" and g.HEIF give in/sub/two/g.HEIF.
    EXPECT_EQ(f.absolute_path,
              tree.path("in/" + (f.relative_path.empty() ? "" : f.relative_path + "/") + f.file_name));
  }
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a.HEIC", ""},
                                                        {"b.heif", ""},
                                                        {"f.heic", "sub"},
                                                        {"g.HEIF", "sub/two"},
                                                        {"h.heic", ".hid"},
                                                        {"real.heic", ""},
                                                        {"link.heic", ""}}));
  std::map<std::string, std::string> skipped;
  for (const auto& k : h->skipped_files) skipped[k.file_name] = k.reason;
  EXPECT_EQ(skipped,
            (std::map<std::string, std::string>{
                {".e.heic", "Hidden file"},
                {".dangling.heic", "Hidden file"},
                {"dangling.heic", "Could not read file metadata: No such file or directory (os error 2)"}}));
  // Counts the listed files alone, and the total size follows from it: 7 files of 3 bytes make 21.
  // Skipped files are in neither sum.
  EXPECT_EQ(h->total_count, 7u);
  EXPECT_EQ(h->total_size, 21u);
  EXPECT_EQ(h->total_files_scanned, 12u);  // 9 files and the 3 links that lead to no folder

  // A file given as the start is listed as though its own folder had been chosen, so the relative
  // path is empty.
  auto single = file::scan_heic_files(tree.path("in/sub/f.heic"));
  ASSERT_TRUE(single);
  ASSERT_EQ(single->files.size(), 1u);
  EXPECT_EQ(single->files[0].relative_path, "");
  EXPECT_EQ(single->files[0].file_name, "f.heic");
  EXPECT_EQ(single->files[0].absolute_path, tree.path("in/sub/f.heic"));
}

// Order goes by byte value, so "B.MP4" comes before "a.mov", and the files of day1 stand between
// "a" and "z". Of the ten files six are taken. The last extension decides, so movie.mp4.part is
// passed over, and .mp4 is a name without an extension.
TEST(LargeWalk, SortsByRelativePathBytes) {
  FileTree tree;
  tree.file("m/B.MP4", "1234567");
  tree.file("m/a.mov");
  tree.file("m/notes.txt");
  tree.file("m/z.mp4");
  tree.file("m/day1/a.mp4");
  tree.file("m/day1/backup.tar.gz");
  tree.file("m/day1/movie.MPEG");
  tree.file("m/day1/.mp4");
  tree.file("m/day1/movie.mp4.part");
  tree.file("m/day1/clip");
  auto l = file::scan_large_files(tree.path("m"));
  ASSERT_TRUE(l);
  std::vector<std::string> rel;
  for (const auto& e : *l) rel.push_back(e.relative_path);
  EXPECT_EQ(rel, (std::vector<std::string>{"B.MP4", "a.mov", "day1/a.mp4", "day1/backup.tar.gz",
                                           "day1/movie.MPEG", "z.mp4"}));
  // The relative path starts below the chosen folder, without its name, unlike that of
  // scan_directory.
  EXPECT_EQ((*l)[0], (records::UploadFileEntry{tree.path("m/B.MP4"), "B.MP4", 7, "B.MP4"}));
  EXPECT_EQ((*l)[2].name, "a.mp4");
  EXPECT_EQ((*l)[2].path, tree.path("m/day1/a.mp4"));
}

// This walk enters folders through links, so it has to recognise those it has been in. Both links
// in sub lead back to root, which was entered at the start, and add nothing. The outside folder is
// listed under the link's name, as ext/o.webm.
TEST(LargeWalk, FollowsFolderLinksButEntersEachFolderOnce) {
  FileTree tree;
  tree.file("root/a.mp4");
  tree.file("root/sub/b.zip");
  tree.file("outside/o.webm");
  tree.link(tree.path("root"), "root/sub/back-to-root");  // a cycle through an ancestor
  tree.link("..", "root/sub/up");                         // another one, relative
  tree.link(tree.path("outside"), "root/ext");            // a folder outside the tree is walked
  // Leads nowhere, so it is left out, and the walk still succeeds.
  tree.link("gone", "root/dangling.mp4");
  tree.link("a.mp4", "root/alias.mp4");  // a link to a file is taken
  auto l = file::scan_large_files(tree.path("root"));
  ASSERT_TRUE(l);
  std::vector<std::string> rel;
  for (const auto& e : *l) rel.push_back(e.relative_path);
  // Only folders are held to one visit: a.mp4 and its alias are the same file and both appear.
  EXPECT_EQ(rel, (std::vector<std::string>{"a.mp4", "alias.mp4", "ext/o.webm", "sub/b.zip"}));
}

// A file as the start is an error here, even one of a type the walk would take, whereas the other
// scans return it as their one file.
TEST(LargeWalk, StartErrors) {
  FileTree tree;
  tree.file("clip.mp4");
  auto missing = file::scan_large_files(tree.path("nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, file::LargeScanError::Kind::NotFound);
  EXPECT_EQ(missing.error().path, tree.path("nothing"));
  auto not_dir = file::scan_large_files(tree.path("clip.mp4"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind, file::LargeScanError::Kind::ReadDir);
  EXPECT_EQ(not_dir.error().error, ENOTDIR);
}

}  // namespace
