// The pure rules of the upload pipeline: the progress figure and its JSON form, the back-off
// delays, the hash entries taken from EXIF and the debug form of the entries.
#include <gtest/gtest.h>

#include "services/upload/pipeline.hpp"

using namespace services::upload;

// The figure is the share of uploaded, skipped and failed files together, as a percentage; a total
// of 0 gives 0.0 rather than a division by zero. The digits are those of single precision with the
// division done first: 1/3 times 100 gives 33.333336, whereas 100/3 would give 33.333332.
TEST(UploadRules, ProgressFigureAndItsShortestForm) {
  struct Case {
    std::uint32_t uploaded, skipped, failed, total;
    const char* json;
  };
  const Case cases[] = {
      {0, 0, 0, 0, "0.0"},  {1, 1, 1, 3, "100.0"}, {1, 0, 0, 3, "33.333336"},    {2, 0, 0, 3, "66.66667"},
      {0, 1, 0, 2, "50.0"}, {0, 0, 7, 7, "100.0"}, {1, 0, 0, 1000000, "0.0001"},
  };
  for (const auto& c : cases) {
    PipelineCounters counters;
    counters.uploaded = c.uploaded;
    counters.skipped = c.skipped;
    counters.failed = c.failed;
    counters.total = c.total;
    Json p = progress_payload(counters, std::nullopt, "checking");
    std::string text = p.dump();
    // Cutting at the first comma also requires "progress" to be the first key.
    EXPECT_EQ(text.substr(0, text.find(',')), std::string("{\"progress\":") + c.json) << text;
  }
  // Keys in order, the current file null or named, counters cut to their low 32 bits.
  PipelineCounters counters;
  // 2^32 + 5 keeps only its low 32 bits, hence the 5 expected below.
  counters.discovered = (1ULL << 32) + 5;
  EXPECT_EQ(progress_payload(counters, std::nullopt, "discovery").dump(),
            "{\"progress\":0.0,\"discovered\":5,\"processed\":0,\"checked\":0,\"uploaded\":0,\"skipped\":0,"
            "\"failed\":0,\"total\":0,\"current_file\":null,\"stage\":\"discovery\"}");
  EXPECT_EQ(progress_payload(counters, "a\"b.jpg", "uploading")["current_file"], "a\"b.jpg");
}

TEST(UploadRules, BackoffDoublesAndSaturatesAtTenMinutes) {
  struct Case {
    std::uint64_t base;
    std::uint32_t failures;
    std::uint64_t delay;
  };
  // The first failure waits the base delay and each further one doubles it: 1000 ms after 10
  // failures is 1000 * 512 = 512000, and the 11th would pass 600000, so the cap applies. The last
  // rows would overflow 64 bits if simply shifted or multiplied: 2^62 doubled twice is 2^64, which
  // wraps to 0.
  const Case cases[] = {
      {1000, 1, 1000},
      {1000, 2, 2000},
      {500, 3, 2000},
      {0, 40, 0},
      {1000, 10, 512000},
      {1000, 11, kMaxRetryDelayMs},
      {1, 64, kMaxRetryDelayMs},
      {1, 4000000000U, kMaxRetryDelayMs},
      {~0ULL, 1, kMaxRetryDelayMs},
      {(1ULL << 62), 3, kMaxRetryDelayMs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backoff_delay_ms(c.base, c.failures), c.delay) << c.base << " " << c.failures;
}

TEST(UploadRules, HashEntriesAndDebugForm) {
  std::map<std::string, std::string> entries{{"md5_raw", "abc"},
                                             {"MD5", "X"},
                                             {"ImageHash", "h"},
                                             {"camera", "0123456789abcdef0123456789abcdef"},
                                             {"note", "say \"hi\"\\\n"}};
  // Entries are chosen by key, not by how the value looks: the 32 hex digits under "camera" are
  // left out.
  EXPECT_EQ(collect_exif_hashes(entries), (std::vector<std::string>{"h", "X", "abc"}));
  ProcessedFile f;
  f.md5_hash = "d";
  f.exif_hashes = {"abc"};
  // The file's own hash comes before those from EXIF.
  EXPECT_EQ(collect_record_hashes(f), (std::vector<std::string>{"d", "abc"}));
  EXPECT_EQ(debug_entries({{"md5_raw", "abc"}, {"note", "say \"hi\"\\\n"}}),
            R"({"md5_raw": "abc", "note": "say \"hi\"\\\n"})");
  EXPECT_EQ(debug_entries({}), "{}");
}
