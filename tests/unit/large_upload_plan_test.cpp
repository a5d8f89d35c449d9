// How a large file is cut into parts: the automatic table at its edges, configured sizes
// moved into the store's bounds, the 10,000-part limit, the retry waits, and the ETag of a
// completed multipart object. And the object keys of one start's files, distinct also for
// files of one name.
#include <gtest/gtest.h>

#include "services/large_upload/plan.hpp"
#include "services/large_upload/queue.hpp"

using namespace services::large_upload;

TEST(LargeUploadPlan, PartSizeAndCountFollowTheTableAndTheStoreLimits) {
  struct Case {
    std::int64_t file_size;
    std::optional<std::uint64_t> chunk_mb;
    std::int64_t part_size;
    std::int32_t parts;
    bool warns;
  };
  constexpr std::int64_t G = 1024 * kMiB;
  const Case cases[] = {
      {0, std::nullopt, 10 * kMiB, 0, false},
      {1, std::nullopt, 10 * kMiB, 1, false},
      {500 * kMiB - 1, std::nullopt, 10 * kMiB, 50, false},
      {500 * kMiB, std::nullopt, 25 * kMiB, 20, false},
      {2 * G, std::nullopt, 50 * kMiB, 41, false},
      {5 * G, std::nullopt, 100 * kMiB, 52, false},
      {10 * G, std::nullopt, 200 * kMiB, 52, false},
      {100 * kMiB, 8, 8 * kMiB, 13, false},
      {100 * kMiB, 0, 10 * kMiB, 10, false},           // 0: the automatic size
      {100 * kMiB, 1, 5 * kMiB, 20, true},             // raised to the 5 MiB minimum
      {100 * kMiB, 999'999, 5120 * kMiB, 1, true},     // lowered to the 5 GiB maximum
      {100'000 * kMiB + 1, 5, 11 * kMiB, 9091, true},  // 10,000 parts of 10 MiB would not hold it
      {3000 * G, std::nullopt, 308 * kMiB, 9975, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file_size);
    PartPlan p = plan_parts(c.file_size, c.chunk_mb);
    EXPECT_EQ(p.part_size, c.part_size);
    EXPECT_EQ(p.total_parts, c.parts);
    EXPECT_EQ(!p.warnings.empty(), c.warns);
    EXPECT_LE(p.total_parts, kMaxParts);
    EXPECT_TRUE(layout_fits(c.file_size, p.part_size, p.total_parts));
  }
  EXPECT_FALSE(layout_fits(100, 10, 9));
  EXPECT_FALSE(layout_fits(100, 0, 0));
}

TEST(LargeUploadPlan, RetryWaitsAreFixedSteps) {
  std::vector<std::int64_t> waits;
  for (std::uint32_t a = 0; a < 6; ++a) waits.push_back(retry_wait(a).count());
  EXPECT_EQ(waits, (std::vector<std::int64_t>{1000, 3000, 10000, 30000, 30000, 30000}));
}

TEST(LargeUploadKeys, FilesOfOneNameGetDistinctKeysAndTheFirstKeepsItsOwn) {
  struct Case {
    const char* name;
    std::vector<std::string> relative_paths;
    std::vector<std::string> keys;  // after "E1/studio/large-uploads/S/"
  };
  const Case cases[] = {
      {"one file", {"day1/clip.mp4"}, {"day1/clip.mp4"}},
      {"distinct names", {"a.mp4", "b.mp4", "A.mp4"}, {"a.mp4", "b.mp4", "A.mp4"}},
      {"three of one name",
       {"MVI_0001.MP4", "MVI_0001.MP4", "MVI_0001.MP4"},
       {"MVI_0001.MP4", "MVI_0001 (2).MP4", "MVI_0001 (3).MP4"}},
      // A file named as a number would be keeps that name; the repeat takes the next free one.
      {"a number already taken", {"x.mov", "x.mov", "x (2).mov"}, {"x.mov", "x (3).mov", "x (2).mov"}},
      {"the extension of the last segment",
       {"v1.2/clip", "v1.2/clip", "backup.tar.gz", "backup.tar.gz", ".hidden", ".hidden", "a\\b.mp4",
        "a\\b.mp4"},
       {"v1.2/clip", "v1.2/clip (2)", "backup.tar.gz", "backup.tar (2).gz", ".hidden", ".hidden (2)",
        "a\\b.mp4", "a\\b (2).mp4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> want;
    for (const auto& k : c.keys) want.push_back("E1/studio/large-uploads/S/" + k);
    EXPECT_EQ(object_keys("E1", "studio", "S", c.relative_paths), want);
  }
}

TEST(LargeUploadPlan, MultipartEtagIsTheMd5OfThePartMd5s) {
  const std::string a = "0cc175b9c0f1b6a831c399e269772661";  // MD5 of "a"
  const std::string b = "92eb5ffee6ae2fec3ad71c777531578f";  // MD5 of "b"
  struct Case {
    std::vector<std::string> parts;
    std::optional<std::string> etag;
  };
  const Case cases[] = {
      {{'"' + a + '"', '"' + b + '"'}, "96e024ba2074fe77e8e965ba43a704be-2"},
      {{a, "92EB5FFEE6AE2FEC3AD71C777531578F"}, "96e024ba2074fe77e8e965ba43a704be-2"},
      {{'"' + a + '"'}, "b6ff9a06b7e20bcb2858c5b8ff744aea-1"},
      {{}, std::nullopt},
      {{a, "\"96e024ba2074fe77e8e965ba43a704be-2\""}, std::nullopt},  // not an MD5
      {{a.substr(1)}, std::nullopt},
      {{"0cc175b9c0f1b6a831c399e26977266g"}, std::nullopt},
      {{'"' + a}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parts.empty() ? "no part" : c.parts.back());
    EXPECT_EQ(multipart_etag(c.parts), c.etag);
  }
}
