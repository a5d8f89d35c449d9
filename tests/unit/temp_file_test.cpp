#include "util/temp_file.hpp"

#include <gtest/gtest.h>

#include "photos.hpp"

namespace fs = std::filesystem;
using testsupport::list_names;
using testsupport::read_file_bytes;

TEST(TempFile, CommitRenamesOverTheTargetAndDiscardLeavesItAlone) {
  testsupport::ScratchDir dir;
  const fs::path target = dir / "_DSC0001.JPG";
  testsupport::write_file_bytes(target, "old");
  {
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
  ASSERT_TRUE(t->set_mode(0604));
  ASSERT_TRUE(t->commit());
  EXPECT_EQ(read_file_bytes(target), "new");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  EXPECT_EQ(list_names(dir.path()), std::vector<std::string>{"_DSC0001.JPG"});

  auto missing = util::TempFile::create_beside(dir / "no/such/folder/x.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}
