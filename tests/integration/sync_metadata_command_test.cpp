// The sync_metadata command end to end: the headless tool against moto behind the
// signature-checking front, with the rows checked in the real history file.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>

#include "db_fixture.hpp"
#include "invoke_tool.hpp"
#include "s3_ground.hpp"
#include "temp_dir.hpp"

using testing_support::S3Ground;

namespace {

using testing_support::query_int;

using testing_support::config_text;

// Googletest builds a new fixture for each test, so no objects or rows pass from one test to the
// next. Runs within one test share the home directory and so the same database. A failed assertion
// in SetUp skips the test body.
class SyncMetadataCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ground_.ok()) << ground_.start_error();
    ground_.create_bucket("photos");
  }
  // The command takes its config as a string that itself holds JSON, so the config text is nested
  // as a value and the outer dump escapes its quotes.
  testing_support::InvokeResult sync(const services::r2::R2Config& cfg, const std::string& event) {
    return testing_support::run_invoke(home_.path(), "sync_metadata",
                                       Json{{"config", config_text(cfg)}, {"eventId", event}}.dump());
  }
  std::filesystem::path db() const { return home_.path() / "com.tessalylabs.corvane" / "metadata.db"; }

  S3Ground ground_;
  testing_support::TempDir home_;
};

}  // namespace

TEST_F(SyncMetadataCommand, ListsTheEventInPagesAndStoresRowsAndKnownHashes) {
  Json objects = Json::array();
  // 2500 objects need three listing pages of up to 1000 keys: 1000, 1000 and 500. The hash values
  // differ for every object, so the rows can be counted exactly.
  for (int i = 0; i < 2500; ++i)
    objects.push_back(
        {{"key", fmt::format("E1/studio/2024/IMG_{:04}.JPG", i)},
         {"body", fmt::format("photo-{}", i)},
         {"metadata",
          {{"md5", fmt::format("m{}", i)}, {"md5_raw", fmt::format("r{}", i)}, {"camera", "x"}}}});
  // An object of another event, which must not show up in the count of 2500.
  objects.push_back({{"key", "E2/studio/other.jpg"}, {"body", "other"}});
  ground_.seed("photos", objects);
  auto cfg = ground_.config("photos");
  cfg.folder = "studio";

  auto r = sync(cfg, "E1");
  ASSERT_TRUE(r.ok()) << r.error() << r.stderr_text.substr(0, 2000);
  EXPECT_NE(r.stderr_text.find("Found 2500 items in R2"), std::string::npos);

  int pages = 0;
  // Only listings count as pages; the method and the list-type parameter keep other requests out.
  for (const auto& rec : ground_.verified())
    if (rec["method"] == "GET" && rec["path"].get<std::string>().find("list-type=2") != std::string::npos)
      ++pages;
  EXPECT_EQ(pages, 3);

  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM file_metadata WHERE event_id = 'E1'"), 2500);
  // The row describes an object known only from the remote side: no local path, not synced, and
  // empty extracted metadata.
  EXPECT_EQ(query_int(db(),
                      "SELECT COUNT(*) FROM file_metadata WHERE local_filename = 'IMG_0007.JPG' AND "
                      "key = 'E1/studio/2024/IMG_0007.JPG' AND local_path = '' AND synced = 0 AND "
                      "extracted_metadata = '{}' AND last_modified LIKE '%Z'"),
            1);
  // Each object's ETag (no quotes) plus its md5 and md5_raw values; "camera" is not a hash.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hash_metadata WHERE event_id = 'E1'"), 7500);
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hash_metadata WHERE hash LIKE '%\"%' OR hash = 'x'"), 0);
  // One value comes from the last object and one from the first, so the lookups reached both ends
  // of the listing.
  EXPECT_EQ(query_int(db(), "SELECT COUNT(*) FROM hash_metadata WHERE hash IN ('m2499', 'r0')"), 2);
}

TEST_F(SyncMetadataCommand, EmptyPrefixBadConfigAndWrongSecret) {
  auto cfg = ground_.config("photos");
  // Nothing has been seeded, so the listing is empty, and that counts as success with zero items.
  auto empty = sync(cfg, "E9");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_NE(empty.stderr_text.find("Found 0 items in R2"), std::string::npos);

  // The config is valid JSON, but its endpoint is a number where text is expected.
  auto bad = testing_support::run_invoke(home_.path(), "sync_metadata",
                                         R"({"config":"{\"endpoint\":1}","eventId":"E1"})");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find("Failed to list"), std::string::npos) << "a reader error, before any listing";

  // Only the secret changes, so the request is still well formed and fails on its signature alone.
  cfg.secret_key = "wrong-secret-value";
  auto wrong = sync(cfg, "E1");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().rfind("Failed to list folder contents: ", 0), 0u) << wrong.error();
  EXPECT_NE(wrong.error().find("SignatureDoesNotMatch"), std::string::npos) << wrong.error();
  // Neither the error nor the log may contain these values. Both must be non-empty for the check
  // to work, as searching for an empty string gives 0 and not npos.
  for (const auto& secret : {cfg.secret_key, cfg.session_token}) {
    EXPECT_EQ(wrong.error().find(secret), std::string::npos);
    EXPECT_EQ(wrong.stderr_text.find(secret), std::string::npos);
  }
}
