/*
 * Checks the functions that read settings records from JSON, the writer that turns records back
 * into JSON, and the built-in defaults. Each test parses literal text with j and passes it to a
 * reader, whose result holds either a record or an error string. Dumping a record through to_json
 * then pins member order and filled-in defaults. Several error texts are compared whole, so their
 * wording is part of the behaviour held fixed here. The tests share no state.
 */
#include <gtest/gtest.h>

#include "records/settings.hpp"

using namespace records;

namespace {
Json j(const char* text) { return Json::parse(text); }
}  // namespace

TEST(AppSettingsReader, RetentionDefaultsAndArrayForms) {
  auto r = read_app_settings(j(R"({"cpu_cores":8,"max_concurrent_operations":4})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cleanup_retention_days, 30u);

  auto missing = read_app_settings(j(R"({"cpu_cores":8})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `max_concurrent_operations`");

  // In the array form values go by position, so 8 is cpu_cores and 4 max_concurrent_operations.
  // Only the last element may be left off, and it then becomes 30; the error for a shorter array
  // still counts all 3.
  auto arr = read_app_settings(j("[8,4]"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(to_json(*arr).dump(),
            R"({"cpu_cores":8,"max_concurrent_operations":4,"cleanup_retention_days":30})");
  EXPECT_FALSE(read_app_settings(j("[8]")));
  EXPECT_FALSE(read_app_settings(j("[8,4,30,1]")));
  EXPECT_EQ(read_app_settings(j("[8]")).error(),
            "invalid length 1, expected struct AppSettings with 3 elements");
}

TEST(SettingsReader, FieldRulesTellIntegersFromFloatsAndKeepWidths) {
  // A printf format: each case puts raw JSON in place of %s, so the string case must bring its own
  // quotes.
  const char* base =
      R"({"threading_mode":"Balanced","jpeg_quality":%s,"keep_metadata":true,"progressive":false,"max_concurrent_compression":4})";
  // The number's type and width decide, not a quality range: 500 passes, while 4294967296 is one
  // more than a u32 holds. 8e1 parses as a float, and the message shows the parsed value, 80.0,
  // not the source text.
  struct Case {
    const char* quality;
    bool ok;
    const char* error;
  } cases[] = {
      {"80", true, ""},
      {"0", true, ""},
      {"500", true, ""},
      {"80.0", false, "invalid type: floating point `80.0`, expected u32"},
      {"8e1", false, "invalid type: floating point `80.0`, expected u32"},
      {"-1", false, "invalid value: integer `-1`, expected u32"},
      {"4294967296", false, "invalid value: integer `4294967296`, expected u32"},
      {"\"80\"", false, "invalid type: string \"80\", expected u32"},
      {"null", false, "invalid type: null, expected u32"},
  };
  for (const auto& c : cases) {
    char text[512];
    std::snprintf(text, sizeof text, base, c.quality);
    auto r = read_compression_config(j(text));
    EXPECT_EQ(bool(r), c.ok) << c.quality;
    // error() is asked only of a failed result; a case wrongly accepted has already been reported
    // by the check above.
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), c.error) << c.quality;
    }
  }
  // 4294967296 is 2^32, so a delay kept in 32 bits would come back as 0. Zero uploads and zero
  // retries are accepted too.
  auto wide = read_upload_config(j(
      R"({"threading_mode":"Custom","max_concurrent_uploads":0,"retry_attempts":0,"retry_delay_ms":4294967296})"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->retry_delay_ms, 4294967296u);
  // The number 1 does not pass for true in skip_existing_files.
  EXPECT_FALSE(read_download_config(j(
      R"({"threading_mode":"Balanced","max_concurrent_downloads":1,"retry_attempts":1,"retry_delay_ms":1,"skip_existing_files":1,"verify_file_size":true})")));
}

TEST(SettingsReader, UnknownMembersDroppedMissingModeFailsNonObjectsFail) {
  auto extra = read_upload_config(j(
      R"({"threading_mode":"Aggressive","max_concurrent_uploads":64,"retry_attempts":3,"retry_delay_ms":1000,"extra":1})"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(
      to_json(*extra).dump(),
      R"({"threading_mode":"Aggressive","max_concurrent_uploads":64,"retry_attempts":3,"retry_delay_ms":1000})");
  auto no_mode =
      read_upload_config(j(R"({"max_concurrent_uploads":64,"retry_attempts":3,"retry_delay_ms":1000})"));
  ASSERT_FALSE(no_mode);
  EXPECT_EQ(no_mode.error(), "missing field `threading_mode`");
  for (const char* v : {"null", "\"text\"", "5"}) EXPECT_FALSE(read_download_config(j(v))) << v;
}

TEST(ThreadingModeReader, NamesAndOneMemberObjects) {
  EXPECT_EQ(read_threading_mode(j(R"("Balanced")")).value(), ThreadingMode::Balanced);
  EXPECT_EQ(read_threading_mode(j(R"({"Custom":null})")).value(), ThreadingMode::Custom);
  auto lower = read_threading_mode(j(R"("balanced")"));
  ASSERT_FALSE(lower);
  EXPECT_NE(lower.error().find("`Conservative`, `Balanced`, `Aggressive`, `Custom`"), std::string::npos);
  // An object must have exactly one member, and its value must be null.
  for (const char* bad : {R"({"Balanced":1})", "{}", R"({"Balanced":null,"Custom":null})", "1"})
    EXPECT_FALSE(read_threading_mode(j(bad))) << bad;
}

TEST(LargeUploadSettingsReader, ChunkSizeAbsentNullOrZero) {
  // The members without braces, so that each variant can put its own chunk_size_mb in front.
  const char* rest =
      R"("parallel_parts":4,"max_concurrent_files":1,"retry_attempts":4,"auto_resume_on_network":true,"stale_session_days":7)";
  auto missing = read_large_upload_settings(j((std::string("{") + rest + "}").c_str()));
  auto null = read_large_upload_settings(j((std::string(R"({"chunk_size_mb":null,)") + rest + "}").c_str()));
  auto zero = read_large_upload_settings(j((std::string(R"({"chunk_size_mb":0,)") + rest + "}").c_str()));
  ASSERT_TRUE(missing && null && zero);
  // Absent and null both give an empty optional, written back as null, whereas 0 stays a value of
  // its own.
  EXPECT_FALSE(missing->chunk_size_mb);
  EXPECT_FALSE(null->chunk_size_mb);
  EXPECT_EQ(zero->chunk_size_mb, 0u);
  EXPECT_EQ(
      to_json(*missing).dump(),
      R"({"chunk_size_mb":null,"parallel_parts":4,"max_concurrent_files":1,"retry_attempts":4,"auto_resume_on_network":true,"stale_session_days":7})");
  // Here the array form needs all six elements: the leading null counts as one, and the last
  // cannot be left off.
  EXPECT_FALSE(read_large_upload_settings(j("[null,4,1,4,true]")));
  EXPECT_TRUE(read_large_upload_settings(j("[null,4,1,4,true,7]")));
}

TEST(SettingsDefaults, ClampsFollowTheProcessorCount) {
  // The expected values match n held to 2..10 for operations and to 4..6 for compression: 1 gives
  // 2 and 4, 5 gives 5 and 5, 16 gives 10 and 6.
  struct {
    unsigned n;
    std::uint64_t ops, compression;
  } cases[] = {{1, 2, 4}, {2, 2, 4}, {3, 3, 4}, {5, 5, 5}, {8, 8, 6}, {16, 10, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(AppSettings::defaults(c.n).max_concurrent_operations, c.ops) << c.n;
    EXPECT_EQ(EnhancedCompressionConfig::defaults(c.n).max_concurrent_compression, c.compression) << c.n;
  }
  EXPECT_EQ(to_json(AppSettings::defaults(4)).dump(),
            R"({"cpu_cores":4,"max_concurrent_operations":4,"cleanup_retention_days":30})");
  EXPECT_EQ(to_json(HeicConversionConfig::defaults()).dump(),
            R"({"quality":0.85,"parallel_conversions":3,"output_format":"jpeg"})");
}
