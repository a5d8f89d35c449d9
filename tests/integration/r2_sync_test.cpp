// Remote metadata sync against moto behind the fronts: paging, ETags and user-metadata
// hashes recorded as known hashes, bounded lookups, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "s3_ground.hpp"
#include "services/r2/sync.hpp"
#include "core/log.hpp"

using services::r2::Client;
using testing_support::S3Ground;

namespace {

// The store's side, kept in memory; refuses the hashes it is told to.
class Hashes : public services::r2::KnownHashStore {
 public:
  std::expected<void, std::string> insert_hash(const std::string& event, const std::string& hash) override {
    std::lock_guard g(m_);
    if (refuse_.count(hash)) return std::unexpected("database is locked");
    inserted_.emplace_back(event, hash);
    return {};
  }
  std::vector<std::pair<std::string, std::string>> inserted() const {
    std::lock_guard g(m_);
    return inserted_;
  }
  std::set<std::string> refuse_;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> inserted_;
};

class R2Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ground_.ok()) << ground_.start_error();
    ground_.create_bucket("photos");
  }
  Client client() const {
    services::r2::ClientOptions o;
    o.max_attempts = 1;
    return Client(ground_.config("photos", true, true), o);
  }
  S3Ground ground_;
  Hashes store_;
};

std::size_t count(const std::vector<std::pair<std::string, std::string>>& v, const std::string& hash) {
  return static_cast<std::size_t>(
      std::count_if(v.begin(), v.end(), [&](const auto& p) { return p.second == hash; }));
}

}  // namespace

TEST_F(R2Sync, PagesRecordsAndHashes) {
  Json objects = Json::array();
  // Pages of 10 give the shape of 1000-key pages (10, 10, 5) at a test's cost; the client
  // test lists 2,500 keys in pages of 1000.
  for (int i = 0; i < 25; ++i)
    objects.push_back(
        {{"key", fmt::format("E1/studio/2024/IMG_{:04}.JPG", i)}, {"body", fmt::format("content {}", i)}});
  objects[3]["metadata"] = {{"md5_raw", "aaa"}, {"File-MD5", "bbb"}, {"filehash", "ccc"}, {"camera", "ddd"}};
  objects.push_back({{"key", "E1/other/x.jpg"}, {"body", "elsewhere"}});
  ground_.seed("photos", objects);
  core::log::Capture log;
  // One lookup fails (403 is not retried): a warning, and the sync still succeeds.
  ground_.set_faults(Json::array({{{"method", "HEAD"},
                                   {"path", "IMG_0007"},
                                   {"action", "status"},
                                   {"status", 403},
                                   {"code", "AccessDenied"}}}));

  services::r2::SyncOptions opts;
  opts.page_size = 10;
  auto r = services::r2::sync_remote_metadata(client(), "photos", services::r2::sync_prefix("E1", "studio"),
                                              "E1", store_, opts);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->size(), 25u);
  const auto& first = (*r)[0];
  EXPECT_EQ(first.key, "E1/studio/2024/IMG_0000.JPG");
  EXPECT_EQ(first.local_filename, "IMG_0000.JPG");
  EXPECT_EQ(first.size, 9);
  EXPECT_TRUE(std::regex_match(first.md5_hash, std::regex("[0-9a-f]{32}"))) << first.md5_hash;
  EXPECT_TRUE(std::regex_match(first.last_modified, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")))
      << first.last_modified;
  for (std::size_t i = 0; i < r->size(); ++i)
    ASSERT_EQ((*r)[i].key, fmt::format("E1/studio/2024/IMG_{:04}.JPG", i));

  // Three listing requests; the second and third carry a continuation token.
  std::vector<std::string> lists;
  for (const auto& q : ground_.requests())
    if (q["method"] == "GET") lists.push_back(q["path"]);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].find("continuation-token"), std::string::npos);
  EXPECT_NE(lists[1].find("continuation-token"), std::string::npos);
  EXPECT_NE(lists[2].find("continuation-token"), std::string::npos);
  EXPECT_NE(lists[0].find("max-keys=10&"), std::string::npos);

  auto inserted = store_.inserted();
  // 25 ETags (all before any metadata value) then the three hash entries of object 3.
  ASSERT_EQ(inserted.size(), 28u);
  for (std::size_t i = 0; i < 25; ++i) ASSERT_EQ(inserted[i].second, (*r)[i].md5_hash);
  std::set<std::string> tail;
  for (std::size_t i = 25; i < inserted.size(); ++i) tail.insert(inserted[i].second);
  EXPECT_EQ(tail, (std::set<std::string>{"aaa", "bbb", "ccc"}));
  for (const auto& [event, hash] : inserted) EXPECT_EQ(event, "E1");
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "Failed to get metadata for E1/studio/2024/IMG_0007.JPG: "
                           "ServiceError: Forbidden"));
}

// A lookup refused by a store that echoes the credentials: the warning names the key and
// the error, with none of the credentials; a listing refused so carries none either.
TEST_F(R2Sync, EchoedCredentialsReachNoWarningOrFailure) {
  ground_.seed("photos", Json::array({{{"key", "E1/studio/a.jpg"}, {"body", "a"}}}));
  auto config = ground_.config("photos", true, true);
  core::log::Capture log;
  ground_.set_faults(Json::array({{{"method", "HEAD"}, {"action", "echo_credentials"}}}));
  auto r = services::r2::sync_remote_metadata(client(), "photos", "E1/studio/", "E1", store_);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "Failed to get metadata for E1/studio/a.jpg: ServiceError: Forbidden"));
  ground_.set_faults(Json::array({{{"method", "GET"}, {"action", "echo_credentials"}}}));
  auto failed = services::r2::sync_remote_metadata(client(), "photos", "E1/studio/", "E1", store_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(testing_support::credential_leak(failed.error().to_string(), config), "")
      << failed.error().to_string();
  for (const auto& rec : log.records())
    EXPECT_EQ(testing_support::credential_leak(rec.message, config), "") << rec.message;
}

TEST_F(R2Sync, LookupsAreBoundedAndOverlap) {
  Json objects = Json::array();
  for (int i = 0; i < 120; ++i) objects.push_back({{"key", fmt::format("E1/s/{:03}", i)}, {"body", "x"}});
  ground_.seed("photos", objects);
  // The first 20 lookups are held until all of them are at the front at once; the others
  // take 300 ms each, so any lookup past the bound would overlap them.
  ground_.set_faults(
      Json::array({{{"method", "HEAD"}, {"action", "hold"}, {"count", 20}},
                   {{"method", "HEAD"}, {"action", "delay"}, {"delay_ms", 300}, {"count", 1000}}}));
  services::r2::SyncOptions opts;
  opts.max_lookups = 20;
  opts.page_size = 50;
  auto run = std::async(std::launch::async, [&] {
    return services::r2::sync_remote_metadata(client(), "photos", "E1/s/", "E1", store_, opts);
  });
  {
    S3Ground::ReleaseOnExit release{ground_};
    EXPECT_TRUE(ground_.wait_held(20));
  }
  auto r = run.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->size(), 120u);
  // Highest number of HEAD requests in flight at once, from the recorded times.
  std::vector<std::pair<double, int>> edges;
  for (const auto& q : ground_.requests()) {
    if (q["method"] != "HEAD") continue;
    edges.emplace_back(q["start"].get<double>(), 1);
    edges.emplace_back(q["end"].get<double>(), -1);
  }
  EXPECT_EQ(edges.size(), 240u);
  std::sort(edges.begin(), edges.end());
  int now = 0, peak = 0;
  for (const auto& [t, d] : edges) peak = std::max(peak, now += d);
  EXPECT_EQ(peak, 20);
}

TEST_F(R2Sync, ListingFailureAndStoreFailures) {
  Json objects = Json::array();
  for (int i = 0; i < 15; ++i)
    objects.push_back({{"key", fmt::format("E1/studio/{:04}", i)},
                       {"body", "x"},
                       {"metadata", {{"md5_raw", fmt::format("m{}", i)}}}});
  ground_.seed("photos", objects);
  ground_.set_faults(Json::array({{{"method", "GET"},
                                   {"query", "continuation-token"},
                                   {"action", "status"},
                                   {"status", 403},
                                   {"code", "AccessDenied"}}}));
  services::r2::SyncOptions opts;
  opts.page_size = 10;
  auto r = services::r2::sync_remote_metadata(client(), "photos", "E1/studio/", "E1", store_, opts);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "AccessDenied");
  auto inserted = store_.inserted();
  EXPECT_EQ(inserted.size(), 10u);  // the first page's ETags, no metadata value
  for (const auto& [e, h] : inserted) EXPECT_NE(h.front(), 'm');

  // A prefix without objects: one request, nothing recorded.
  ground_.reset();
  Hashes empty_store;
  auto none = services::r2::sync_remote_metadata(client(), "photos", "E9//", "E9", empty_store);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Json reqs = ground_.requests();
  ASSERT_EQ(reqs.size(), 1u);  // and no lookup of the failed sync is still running
  EXPECT_NE(reqs[0]["path"].get<std::string>().find("max-keys=1000"), std::string::npos);
  EXPECT_TRUE(empty_store.inserted().empty());

  // Refused inserts are logged and passed over.
  ground_.reset();
  core::log::Capture log;
  Hashes picky;
  picky.refuse_ = {"m5"};
  Json two = Json::array({{{"key", "E2/a"}, {"body", "same"}, {"metadata", {{"md5_raw", "m5"}}}},
                          {{"key", "E2/b"}, {"body", "same"}}});
  ground_.seed("photos", two);
  auto r2 = services::r2::sync_remote_metadata(client(), "photos", "E2/", "E2", picky);
  ASSERT_TRUE(r2);
  ASSERT_EQ(r2->size(), 2u);
  EXPECT_EQ((*r2)[0].md5_hash, (*r2)[1].md5_hash);  // same content, two records
  EXPECT_EQ(count(picky.inserted(), (*r2)[0].md5_hash), 2u);
  EXPECT_TRUE(
      log.contains(core::log::Level::Warn, "Failed to insert user metadata hash: database is locked"));
  picky.refuse_ = {(*r2)[0].md5_hash};
  auto r3 = services::r2::sync_remote_metadata(client(), "photos", "E2/", "E2", picky);
  ASSERT_TRUE(r3);
  EXPECT_TRUE(
      log.contains(core::log::Level::Warn, "Failed to insert etag hash metadata: database is locked"));
}
