#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "photos.hpp"
#include "util/regular_file.hpp"

namespace fs = std::filesystem;

namespace {

// A modification time long past, so that a write made by a case always moves it.
constexpr timespec kPast{1'000'000'000, 0};

void set_mtime(const fs::path& file, timespec when) {
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

util::FileStamp stamp_by_name(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return util::file_stamp(st);
}

// Taken on a descriptor opened now, as the upload takes it after its read.
util::FileStamp stamp_by_descriptor(const fs::path& file) {
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  auto stamp = util::file_stamp(fd.get());
  EXPECT_TRUE(stamp);
  return stamp.value_or(util::FileStamp{});
}

}  // namespace

// Each change but the first is made so that only the part of the stamp it names can differ:
// the modification time is put back where a case means to change something else.
TEST(FileStamp, ChangesWithTheFileItsSizeOrItsModificationTimeButNotWithItsMetadata) {
  testsupport::ScratchDir dir;
  const fs::path file = dir / "_DSC0001.JPG";
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, false},
      {"rewritten at the same size", [&] { testsupport::write_file_bytes(file, "9876543210"); }, true},
      {"modification time one nanosecond on",
       [&] {
         set_mtime(file, {kPast.tv_sec, 1});
       },
       true},
      {"replaced by a rename",
       [&] {
         testsupport::write_file_bytes(dir / "copy", "0123456789");
         set_mtime(dir / "copy", kPast);
         fs::rename(dir / "copy", file);
       },
       true},
      {"truncated",
       [&] {
         fs::resize_file(file, 4);
         set_mtime(file, kPast);
       },
       true},
      {"grown",
       [&] {
         std::ofstream(file, std::ios::app) << "more";
         set_mtime(file, kPast);
       },
       true},
      // These move the change time only.
      {"permissions changed", [&] { fs::permissions(file, fs::perms::owner_read); }, false},
      {"hard link added", [&] { fs::create_hard_link(file, dir / "link"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "link");
    fs::remove(file);
    testsupport::write_file_bytes(file, "0123456789");
    set_mtime(file, kPast);
    const util::FileStamp before = stamp_by_name(file);
    c.change();
    EXPECT_EQ(stamp_by_name(file) != before, c.changed);
    EXPECT_EQ(stamp_by_descriptor(file), stamp_by_name(file));
  }
}
