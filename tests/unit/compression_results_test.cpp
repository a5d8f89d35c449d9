/*
 * Checks the figures derived from counters and byte totals after a compression run, and the
 * removal of macOS side files from a folder tree. The result tests pass literal numbers and
 * compare what comes back. The cleanup test builds a small tree in a temporary folder, runs the
 * removal, then checks both the returned count and what is left on disk.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "services/compression/cleanup.hpp"
#include "services/compression/pipeline.hpp"
#include "services/compression/results.hpp"
#include "core/log.hpp"
#include "temp_dir.hpp"

using namespace services::compression;

TEST(CompressionResults, CountsAndRatiosFromTheRunCounters) {
  // Three files, one of which failed: the completed counter is 3, the failed one 1.
  auto r = make_result(3, 1, 3, 2'000'000, 500'000);
  EXPECT_EQ(r.successful, 2u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(r.space_saved, 1'500'000u);
  EXPECT_DOUBLE_EQ(r.average_compression_ratio, 25.0);
  auto larger = make_result(1, 0, 1, 1000, 1200);
  EXPECT_EQ(larger.space_saved, 0u);
  EXPECT_DOUBLE_EQ(larger.average_compression_ratio, 120.0);
  // With no input bytes there is nothing to divide by, and the ratio is given as 100, meaning no
  // change in size.
  EXPECT_DOUBLE_EQ(make_result(5, 0, 5, 0, 0).average_compression_ratio, 100.0);
  EXPECT_EQ(to_json(r).begin().key(), "successful");

  // This ratio is the share saved, (1500 - 900) / 1500 = 40 %, while make_result gives the share
  // that remains, 500,000 / 2,000,000 = 25 %.
  auto stats = make_performance_stats(2, 1, 1500, 900);
  EXPECT_EQ(stats.failed_compressions, 1u);
  EXPECT_DOUBLE_EQ(stats.overall_compression_ratio, 40.0);
  EXPECT_EQ(stats.space_saved_bytes, 600u);
  auto grown = make_performance_stats(1, 1, 1000, 1200);
  EXPECT_EQ(grown.space_saved_bytes, 0u) << "never wraps below zero";
  EXPECT_DOUBLE_EQ(grown.overall_compression_ratio, -20.0);
  EXPECT_EQ(progress_payload(0, 250).dump(), R"({"files_completed":0,"total_files":250})");
}

TEST(MacMetadataCleanup, RemovesDotUnderscoreFilesOnly) {
  core::log::set_console(core::log::Console::Off);
  testing_support::TempDir dir;
  auto root = dir.path();
  std::filesystem::create_directories(root / "2024");
  std::filesystem::create_directories(root / "._old");
  for (auto p :
       {"._IMG_0001.jpg", "IMG_0001.jpg", "2024/._IMG_0002.jpg", ".DS_Store", "_IMG.jpg", "._old/._x"})
    std::ofstream(root / p) << "x";
  // A link to a folder above is never entered, so the walk ends.
  std::filesystem::create_directory_symlink(root, root / "2024" / "loop");
  // The three are ._IMG_0001.jpg, 2024/._IMG_0002.jpg and ._old/._x: a folder with the prefix is
  // walked into but neither removed nor counted.
  EXPECT_EQ(cleanup_macos_metadata_files(root.string()), 3u);
  EXPECT_TRUE(std::filesystem::exists(root / "IMG_0001.jpg"));
  EXPECT_TRUE(std::filesystem::exists(root / ".DS_Store"));
  EXPECT_TRUE(std::filesystem::exists(root / "_IMG.jpg"));
  EXPECT_TRUE(std::filesystem::is_directory(root / "._old"));
  EXPECT_FALSE(std::filesystem::exists(root / "2024" / "._IMG_0002.jpg"));
  EXPECT_EQ(cleanup_macos_metadata_files((root / "missing").string()), 0u);
}
