/*
 * Exercises temporary files that are written beside a target and then renamed over it, and the
 * sweep that removes those left behind by dead processes. A TempFile is created, filled through
 * its stream and committed; dropping it without a commit removes it and leaves the target as it
 * was. The sweep goes by the file's name, its type and whether a living process still holds it.
 * Each test works in scratch folders of its own, and the last one forks a child to act as a second
 * writer.
 */
#include "util/temp_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "photos.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;
using testsupport::list_names;
using testsupport::read_file_bytes;

TEST(TempFile, CommitRenamesOverTheTargetAndDiscardLeavesItAlone) {
  testsupport::ScratchDir dir;
  const fs::path target = dir / "_DSC0001.JPG";
  testsupport::write_file_bytes(target, "old");
  {
    // The inner scope ends this object's life before any commit, which is what discards the
    // partial file.
    auto t = util::TempFile::create_beside(target);
    ASSERT_TRUE(t);
    const std::string name = t->path().filename().string();
    EXPECT_TRUE(name.starts_with(".~_DSC0001.JPG.")) << name;
    EXPECT_FALSE(name.starts_with("._")) << "never mistaken for a macOS metadata file";
    std::fputs("partial", t->stream());
  }  // dropped without commit
  EXPECT_EQ(read_file_bytes(target), "old");
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"_DSC0001.JPG"});

  auto t = util::TempFile::create_beside(target);
  ASSERT_TRUE(t);
  std::fputs("new", t->stream());
  // 0604 is a mode that common umasks do not produce, so the check after the commit shows that
  // set_mode took effect and survived the rename.
  ASSERT_TRUE(t->set_mode(0604));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(read_file_bytes(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"_DSC0001.JPG"});

  // Missing parent folders are not created; the system's error is handed back instead.
  auto missing = util::TempFile::create_beside(dir / "no/such/folder/x.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

// Any name the folder accepts gets a temporary that is recognised as one (and so swept
// when abandoned); the cut keeps a multi-byte character whole.
TEST(TempFile, NamesAtTheFileSystemLimitHaveATemporary) {
  testsupport::ScratchDir dir;
  // The accented name has 125 characters of two bytes each, 254 bytes with ".JPG". The temporary
  // adds 19 bytes (".~", a dot, 12 digits, ".tmp"), so within the 255-byte limit 236 bytes of the
  // name fit: the last case fits whole, and the others must be cut.
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xc3\xa9";  // é
  for (const std::string& name :
       {std::string(255, 'a'), std::string(237, 'b') + ".JPG", accented + ".JPG", std::string(236, 'c')}) {
    SCOPED_TRACE(name.size());
    const fs::path target = dir / name;
    auto t = util::TempFile::create_beside(target);
    ASSERT_TRUE(t) << t.error().message();
    const std::string temp = t->path().filename().string();
    EXPECT_LE(temp.size(), 255u);
    EXPECT_TRUE(util::is_temp_file_name(temp)) << temp;
    EXPECT_TRUE(util::is_valid_utf8(temp)) << temp;
    // Eight bytes are four whole accented letters, so this prefix never splits one.
    EXPECT_TRUE(temp.starts_with(".~" + name.substr(0, 8))) << temp;
    std::fputs("done", t->stream());
    ASSERT_TRUE(t->commit());
    EXPECT_EQ(read_file_bytes(target), "done");
    // With the target gone, the listing after the loop is empty only if no commit left its
    // temporary behind.
    fs::remove(target);
  }
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{});
}

TEST(TempFile, OnlyItsOwnNamingCountsAsATemporaryFile) {
  // The fixed parts sit at the end: in "photo.jpg.0.123456789abc" the last 12 digits and the dot
  // before them are split off, and "photo.jpg.0" remains as the name.
  const std::pair<const char*, bool> cases[] = {
      {".~_DSC0001.JPG.0123456789ab.tmp", true},
      {".~a.000000000000.tmp", true},
      {".~photo.jpg.0123456789AB.tmp", false},   // upper-case hex is not ours
      {".~photo.jpg.0123456789a.tmp", false},    // 11 digits
      {".~photo.jpg.0123456789abc.tmp", false},  // 13 digits
      {".~photo.jpg.0.123456789abc.tmp", true},  // the name may hold dots and digits
      {".~.0123456789ab.tmp", false},            // no name
      {".~photo.jpg0123456789ab.tmp", false},    // no dot before the digits
      {".~photo.jpg.0123456789ab.tmp.bak", false},
      {"._photo.jpg.0123456789ab.tmp", false},
      {"photo.jpg.0123456789ab.tmp", false},
      {"settings.json.1234.tmp", false},
  };
  for (const auto& [name, ours] : cases) EXPECT_EQ(util::is_temp_file_name(name), ours) << name;
}

namespace {

int open_folder(const fs::path& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Returns how many files the sweep removed. The descriptor remains the caller's to close.
std::size_t remove_stale(const fs::path& dir) {
  int fd = open_folder(dir);
  auto n = util::remove_stale_temp_files(fd);
  ::close(fd);
  return n;
}

}  // namespace

TEST(TempFile, StaleRemovalTakesAbandonedFilesOnlyAndNeverOneStillWritten) {
  testsupport::ScratchDir dir;
  testsupport::ScratchDir elsewhere;
  const std::string stale = ".~a.jpg.00000000000a.tmp";
  testsupport::write_file_bytes(dir / stale, "left by a killed run");
  // Entries of the same naming that are no abandoned file of ours stay, as do other names.
  testsupport::write_file_bytes(elsewhere / "target.jpg", "someone's photo");
  // The name fits but the entry is a link; neither it nor the photo it points to in the other
  // folder may be touched.
  fs::create_symlink(elsewhere / "target.jpg", dir / ".~link.jpg.00000000000b.tmp");
  fs::create_directory(dir / ".~folder.00000000000c.tmp");
  // Opening a FIFO for reading normally waits for a writer, so a sweep that simply opened every
  // matching name could hang here.
  ASSERT_EQ(::mkfifo((dir / ".~fifo.jpg.00000000000d.tmp").c_str(), 0644), 0);
  testsupport::write_file_bytes(dir / ".~a.jpg.00000000000A.tmp", "not ours");
  testsupport::write_file_bytes(dir / "a.jpg", "output");

  // A file being written by this process, and one by another process that is still alive.
  auto live = util::TempFile::create_beside(dir / "live.jpg");
  ASSERT_TRUE(live);
  // The child reports through this pipe once its temporary exists; without the wait, the sweep
  // could run before there is a second live file to spare.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto t = util::TempFile::create_beside(dir / "child.jpg");
    char c = t ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    // The child must not return into the test runner, so it sleeps, keeping its temporary open,
    // until it is killed.
    for (;;) ::pause();
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  // The parent cannot know the digits the child's file received, so it searches by prefix; an
  // empty string means no such file.
  auto child_temp = [&] {
    for (const auto& n : list_names(dir.path()))
      if (n.starts_with(".~child.jpg.")) return n;
    return std::string();
  };
  ASSERT_FALSE(child_temp().empty());

  // Exactly one of the entries qualifies, the file written by hand above, which no process holds.
  EXPECT_EQ(remove_stale(dir.path()), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / stale)));
  EXPECT_FALSE(child_temp().empty()) << "a live writer's file in another process stays";
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::is_symlink(dir / ".~link.jpg.00000000000b.tmp"));
  EXPECT_EQ(read_file_bytes(elsewhere / "target.jpg"), "someone's photo");
  EXPECT_TRUE(fs::is_directory(dir / ".~folder.00000000000c.tmp"));
  EXPECT_TRUE(fs::is_fifo(dir / ".~fifo.jpg.00000000000d.tmp"));
  EXPECT_TRUE(fs::exists(dir / ".~a.jpg.00000000000A.tmp"));
  // Writing and committing after the sweep shows that the live file was still usable, not merely
  // still listed.
  std::fputs("done", live->stream());
  ASSERT_TRUE(live->commit());
  EXPECT_EQ(read_file_bytes(dir / "live.jpg"), "done");

  // Killed, the writer leaves its file behind; nobody holds it now, so it goes.
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // SIGKILL lets no destructor run, so the file is still there. The waitpid beforehand ensures
  // that the child has ended and its descriptors are closed before the next sweep.
  ASSERT_FALSE(child_temp().empty());
  EXPECT_EQ(remove_stale(dir.path()), 1u);
  EXPECT_TRUE(child_temp().empty());
}
