// The name rules of the folder scans: skip reasons and their order, suffix tests with their
// case rules, object keys and path names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "services/file/large_files.hpp"
#include "services/file/object_key.hpp"
#include "services/file/scan.hpp"
#include "services/file/walk.hpp"

namespace {

namespace file = services::file;

// A name can meet several rules, and the rule tested first gives the reason: ".notes.xmp" is both
// a dot file and an XMP file, and it reports as hidden. "old_thumbs.db.bak" shows that this text
// counts inside a name, not just at its end. The reason is independent of is_supported_image,
// which accepts "x.webp" while "a.webp" has a skip reason here.
TEST(SkipReason, TestsApplyInOrder) {
  struct Case {
    const char* name;
    const char* reason;
  };
  for (const Case& c : std::vector<Case>{
           {"a.GIF", "GIF format not supported"},
           {"a.webp", "WebP format not supported"},
           {"a.Heif", "HEIC/HEIF format not supported"},
           {"._IMG_0001.HEIC", "HEIC/HEIF format not supported"},  // format before hidden
           {"a.bmp", "BMP format not supported"},
           {"photo.tif", "TIFF format not supported"},
           {"a.TIFF", "TIFF format not supported"},
           {"logo.svg", "SVG format not supported (vector image)"},
           {"IMG.CR2", "RAW camera format not supported"},
           {"a.nef", "RAW camera format not supported"},
           {".DS_Store", "Hidden/system file"},  // hidden before system metadata
           {".notes.xmp", "Hidden/system file"},
           {"a.XMP", "XMP metadata file"},
           {"IMG_1.AAE", "Apple photo adjustment data"},
           {"a.thm", "Thumbnail file"},
           {"Thumbs.db", "System metadata file"},
           {"old_thumbs.db.bak", "System metadata file"},
           {"clip.MOV", "Video file (not an image)"},
           {"clip.m\u212Av", "Video file (not an image)"},  // KELVIN SIGN lower-cases to k
           {"report.docx", "Document file (not an image)"},
           {"README", "Unsupported file type"},
           {"desktop.ini", "Unsupported file type"},
           {"", "Unsupported file type"},
       }) {
    EXPECT_EQ(file::get_skip_reason(c.name), c.reason) << c.name;
  }
}

// Letter case is ignored, but the suffix must match whole and with its dot: "photo.tiff" passes
// and "photo.tif" does not, and a bare "jpg" is refused. Folders in front of the name do not
// matter.
TEST(SkipReason, SupportedImageSuffixes) {
  for (const char* yes :
       {"a.jpg", "A.JPEG", "x.png", "x.gif", "x.bmp", "x.webp", "photo.tiff", "x.HEIC", "p/q/r.jpg"})
    EXPECT_TRUE(file::is_supported_image(yes)) << yes;
  for (const char* no : {"photo.tif", "x.heif", "jpg", "a.jp", "", "a.jpg.txt"})
    EXPECT_FALSE(file::is_supported_image(no)) << no;
}

// Each accepted name brings a different last extension, which makes the nine. "movie.mp4.part" is
// refused because an extension further inside the name does not count.
TEST(LargeFileNames, NineExtensionsInAnyCase) {
  for (const char* yes :
       {"B.MP4", "a.mov", "backup.tar.gz", "movie.MPEG", "x.mpg", "x.webm", "x.zip", "x.tar", "x.TGZ"})
    EXPECT_TRUE(file::is_large_file_name(yes)) << yes;
  // ".mp4" is a dot file without a stem, so it has no extension, unlike "B.MP4".
  for (const char* no : {".mp4", "movie.mp4.part", "clip", "clip.", "notes.txt", "x.mkv"})
    EXPECT_FALSE(file::is_large_file_name(no)) << no;
}

// Slashes are cut from both ends of each part before the join, so a folder of "/" counts as empty
// and goes together with its separator. An empty event or relative path keeps its separator,
// giving "/jane/x.jpg" and "E42/jane/". Inner slashes, spaces and backslashes stay as they are.
TEST(ObjectKey, TrimsSlashesAndLeavesOutAnEmptyFolder) {
  struct Case {
    const char *event, *folder, *rel, *key;
  };
  for (const Case& c : std::vector<Case>{
           {"E42", "jane", "Event1/IMG_1.JPG", "E42/jane/Event1/IMG_1.JPG"},
           {"/E42/", "/jane/", "/Event1/IMG_1.JPG", "E42/jane/Event1/IMG_1.JPG"},
           {"E42", "", "Event1/IMG_1.JPG", "E42/Event1/IMG_1.JPG"},
           {"E42", "/", "Event1/IMG_1.JPG", "E42/Event1/IMG_1.JPG"},
           {"E42", "a//b", "x.jpg", "E42/a//b/x.jpg"},
           {"", "jane", "x.jpg", "/jane/x.jpg"},
           {"E42", "jane", "", "E42/jane/"},
           {"//E42//", " jane ", "a\\b.jpg//", "E42/ jane /a\\b.jpg"},
       }) {
    EXPECT_EQ(file::build_object_key(c.event, c.folder, c.rel), c.key)
        << c.event << "|" << c.folder << "|" << c.rel;
  }
}

// A trailing "/" or "/." is passed over, but ".." is not resolved: "/a/.." has no final name.
TEST(PathNames, FinalNameAndJoin) {
  struct Case {
    const char *path, *name;
  };
  for (const Case& c : std::vector<Case>{{"/shoots/Event1", "Event1"},
                                         {"/shoots/Event1/", "Event1"},
                                         {"/shoots/Event1/.", "Event1"},
                                         {"Event1", "Event1"},
                                         {"/", ""},
                                         {"//", ""},
                                         {".", ""},
                                         {"..", ""},
                                         {"/a/..", ""},
                                         {"", ""}}) {
    EXPECT_EQ(file::final_name(c.path), c.name) << c.path;
  }
  EXPECT_EQ(file::join_path("/a", "b"), "/a/b");
  EXPECT_EQ(file::join_path("/a/", "b"), "/a/b");
  // With an empty left side no slash is added, since "/b" would turn a relative path into an
  // absolute one.
  EXPECT_EQ(file::join_path("", "b"), "b");
}

}  // namespace
