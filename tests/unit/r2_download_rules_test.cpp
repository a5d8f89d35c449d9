// The pure rules of the object-store download: the local name of a key, the wait between
// attempts, the failure summary and the log form of the prefix list.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/download/r2_rules.hpp"

namespace {

namespace r2 = services::download::r2;

TEST(R2DownloadRules, LocalFileNameIsTheLastSegmentAndStaysInTheFolder) {
  struct Case {
    const char* key;
    std::optional<std::string> name;
  };
  for (const Case& c : std::vector<Case>{
           {"events/1/raw/abc.jpg", "abc.jpg"},
           {"abc.jpg", "abc.jpg"},
           {"a/b/My Photo 1.JPG", "My Photo 1.JPG"},
           {"a/..%2F..%2Fetc.jpg", "..%2F..%2Fetc.jpg"},  // taken as it stands, one component
           {"a/caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.jpeg", "caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.jpeg"},
           {"a/..jpg", "..jpg"},
           {"a\\..\\x.jpg", "a\\..\\x.jpg"},  // a backslash is no separator here
           {"folder/", std::nullopt},
           {"a/..", std::nullopt},
           {"..", std::nullopt},
           {"a/.", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(r2::local_file_name(c.key), c.name) << c.key;
  }
  EXPECT_EQ(r2::local_file_name(std::string_view("a/b\0.jpg", 8)), std::nullopt);
}

TEST(R2DownloadRules, RetryDelayDoublesAndSaturates) {
  struct Case {
    std::uint64_t base;
    std::uint32_t attempt;
    std::uint64_t delay;
  };
  constexpr std::uint64_t cap = r2::kMaxRetryDelayMs;
  for (const Case& c : std::vector<Case>{
           {1000, 1, 1000},
           {1000, 2, 2000},
           {1000, 3, 4000},
           {1000, 10, 512000},
           {1000, 11, cap},
           {1000, 4000000000u, cap},
           {UINT64_MAX, 1, cap},
           {UINT64_MAX / 2 + 1, 2, cap},
           {0, 5, 0},
           {7, 0, 0},
       }) {
    EXPECT_EQ(r2::retry_delay_ms(c.base, c.attempt), c.delay) << c.base << " " << c.attempt;
  }
}

TEST(R2DownloadRules, FailureSummaryListsUpToFiveAndNamesTheFirstOfMore) {
  std::vector<std::string> errors{"e1", "e2", "e3", "e4", "e5"};
  EXPECT_EQ(r2::failure_summary({"only"}), "Some downloads failed: only");
  EXPECT_EQ(r2::failure_summary(errors), "Some downloads failed: e1, e2, e3, e4, e5");
  errors.push_back("e6");
  EXPECT_EQ(r2::failure_summary(errors), "6 downloads failed. First error: e1");
}

TEST(R2DownloadRules, SubfolderAndQuotedPrefixList) {
  EXPECT_EQ(r2::subfolder_for("raw"), "raw");
  for (const char* other : {"Raw", "RAW", "processed", "", " raw"})
    EXPECT_EQ(r2::subfolder_for(other), "processed");
  EXPECT_EQ(r2::quoted_list({}), "[]");
  EXPECT_EQ(r2::quoted_list({"events/1/raw/", "say \"hi\"\\\n"}), R"(["events/1/raw/", "say \"hi\"\\\n"])");
}

}  // namespace
