// The arithmetic of the compression stage: adaptive quality, batch sizes, the smoothed
// average, output paths, and the key/value parsing of the EXIF digest comment.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "services/compression/coefficient_memory.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/worker.hpp"
#include "services/exif/digest.hpp"

using namespace services::compression;

namespace {
constexpr std::uint64_t MiB = 1048576;
}

// A larger file takes a smaller percentage of the setting, rounded down: 90 gives 85 at 6 MiB (95
// %), 81 at 20 MiB (90 %), 76 at 40 MiB (85 %) and 72 at 60 MiB (80 %). The result does not drop
// below 70, so 80 at 60 MiB gives 70 and not 64, and that floor does not raise a lower setting: 60
// stays 60 and counts as not lowered.
TEST(AdaptiveQuality, FollowsSizeBandsWithFloorAndCap) {
  struct Case {
    std::uint32_t setting;
    std::uint64_t size;
    std::uint32_t quality;
    bool lowered;
  };
  const Case cases[] = {
      {80, 5 * MiB - 1, 80, false}, {80, 5 * MiB, 76, true},   {80, 15 * MiB - 1, 76, true},
      {80, 15 * MiB, 72, true},     {80, 30 * MiB, 70, true},  {80, 40 * MiB, 70, true},
      {80, 50 * MiB, 70, true},     {90, 1 * MiB, 90, false},  {90, 6 * MiB, 85, true},
      {90, 20 * MiB, 81, true},     {90, 40 * MiB, 76, true},  {90, 60 * MiB, 72, true},
      {100, 0, 100, false},         {100, 6 * MiB, 95, true},  {100, 20 * MiB, 90, true},
      {100, 40 * MiB, 85, true},    {100, 60 * MiB, 80, true}, {60, 60 * MiB, 60, false},
      {70, 60 * MiB, 70, false},    {0, 1, 0, false},          {150, 1, 150, false},
      {150, 6 * MiB, 142, true},
  };
  for (const auto& c : cases) {
    auto q = adaptive_quality(c.setting, c.size);
    EXPECT_EQ(q.quality, c.quality) << "setting " << c.setting << " size " << c.size;
    EXPECT_EQ(q.lowered, c.lowered) << "setting " << c.setting << " size " << c.size;
  }
}

TEST(BatchRules, SizeFollowsAverageWithStrictBounds) {
  // Each pair of neighbours sits on both sides of a bound: an average of 999 still gives 20 files,
  // and 1000 already gives 12.
  const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 20},   {999, 20}, {1000, 12}, {2999, 12},
                                                         {3000, 8}, {4999, 8}, {5000, 4},  {60000, 4}};
  for (auto [avg, n] : cases) EXPECT_EQ(batch_size_for(avg), n) << avg;
}

TEST(BatchRules, AverageIsSmoothedInIntegerArithmetic) {
  EXPECT_EQ(updated_average(0, {1000, 2000, 1501}), 1500u);  // floor of the mean
  // A known average keeps nine tenths of its weight: (1500 * 9 + 500) / 10 = 1400, and next (1400
  // * 9 + 9999) / 10 = 2259, rounded down. An average of 0 means none is known yet, so the batch's
  // own mean is taken whole.
  EXPECT_EQ(updated_average(1500, {500}), 1400u);
  EXPECT_EQ(updated_average(1400, {9999}), 2259u);
  EXPECT_EQ(updated_average(1400, {}), 1400u) << "a batch without successes changes nothing";
  EXPECT_EQ(updated_average(0, {}), 0u);
}

TEST(BatchRules, ThrottlingNeedsAverageAbove8sAndFourBatches) {
  // Both conditions must hold: exactly 8000 is not enough after ten batches, and 20000 is not
  // enough after three.
  EXPECT_FALSE(throttling_suspected(8000, 10));
  EXPECT_TRUE(throttling_suspected(8001, 4));
  EXPECT_FALSE(throttling_suspected(20000, 3));
}

TEST(BatchRules, ThreadNamesCarryTheirIndex) {
  EXPECT_EQ(compression_thread_name(0), "compress-0");
  EXPECT_EQ(compression_thread_name(3), "compress-3");
}

TEST(OutputPath, StaysInsideTheOutputFolder) {
  auto ok = output_path_for("/out", "Event1/day2/IMG_1.JPG");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->string(), "/out/Event1/day2/IMG_1.JPG");

  // Paths are judged piece by piece and not by where they would end up: "Event/./x.jpg" would stay
  // inside the folder and is refused all the same. "Event/" is refused as it names no file.
  for (const char* bad : {"", "/etc/passwd", "Event/../../x.jpg", "../x.jpg", "./x.jpg", "Event/./x.jpg",
                          "Event/..", "Event/"}) {
    auto r = output_path_for("/out", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("invalid relative path: ") + bad);
  }
}

TEST(KeyValuePairs, PiecesAreTrimmedSkippedAndReplaced) {
  using services::exif::parse_key_value_pairs;
  auto m = parse_key_value_pairs(
      " md5_raw = abc ;;k=v=w;empty=; =novalue;noequals;dup=1;dup=2;\u00a0nb\u3000=\u2003x\u2028");
  // A piece is split at its first "=", so k keeps "v=w". Pieces with an empty key or value, or
  // without "=", are dropped, and of two equal keys the later one wins. Trimming also covers
  // Unicode spaces such as U+00A0 and U+3000.
  std::map<std::string, std::string> expected{{"md5_raw", "abc"}, {"k", "v=w"}, {"dup", "2"}, {"nb", "x"}};
  EXPECT_EQ(m.entries, expected);
  EXPECT_TRUE(m.has_entries);

  for (const char* none : {"", "no pairs here", ";;;", "=", " = "}) {
    auto e = parse_key_value_pairs(none);
    EXPECT_TRUE(e.entries.empty()) << none;
    EXPECT_FALSE(e.has_entries) << none;
  }
}

namespace {
// mincore fails when the range holds unmapped memory, so success means that the page is mapped. It
// needs a page-aligned address, which the start of a mapping is.
bool mapped(const void* p) {
  unsigned char page = 0;
  return ::mincore(const_cast<void*>(p), 1, &page) == 0;
}
}  // namespace

TEST(CoefficientMemory, GivesBlocksBackForReuseAndHoldsNoMoreThanItUsedAtOnce) {
  // No bytes, or more than can be mapped, gives a null block that the caller has to check for.
  EXPECT_EQ(map_block(0).data, nullptr);
  EXPECT_EQ(map_block(SIZE_MAX).data, nullptr);

  CoefficientMemory memory;
  const MemoryBlock small = memory.acquire(3 * MiB);
  ASSERT_NE(small.data, nullptr);
  EXPECT_GE(small.size, 3 * MiB);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data) % (2 * MiB), 0u) << "not on a huge-page boundary";
  // The pattern is looked for again after the block has been released and reused, to show that its
  // contents were not cleared.
  std::memset(small.data, 0x5a, small.size);          // every byte writable
  const MemoryBlock other = memory.acquire(1 * MiB);  // taken at once: a block of its own
  ASSERT_NE(other.data, nullptr);
  EXPECT_NE(other.data, small.data);

  memory.release(small);
  memory.release(other);
  // A request that fits takes the smallest free block, with what the last photo left in it.
  const MemoryBlock again = memory.acquire(1 * MiB);
  EXPECT_EQ(again.data, other.data);
  // The 1 MiB block is in use again, so the first block is the one left that can serve this.
  const MemoryBlock again_big = memory.acquire(2 * MiB);
  EXPECT_EQ(again_big.data, small.data);
  EXPECT_EQ(static_cast<unsigned char>(again_big.data[small.size - 1]), 0x5a);
  memory.release(again);
  memory.release(again_big);

  // One that fits no free block unmaps the largest of them for a new one.
  const MemoryBlock bigger = memory.acquire(9 * MiB);
  ASSERT_NE(bigger.data, nullptr);
  // The new mapping may take the freed range itself (the system never maps over a live one).
  const bool in_bigger = small.data >= bigger.data && small.data < bigger.data + bigger.size;
  EXPECT_TRUE(in_bigger || !mapped(small.data)) << "the largest free block was kept";
  // Just one block is given up for the new mapping; the smaller free one stays ready for reuse.
  EXPECT_TRUE(mapped(other.data));
  memory.release(bigger);
}
