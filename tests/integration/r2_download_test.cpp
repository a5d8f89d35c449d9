// download_images_from_r2, get_download_progress and cancel_download through the real
// dispatcher, against the S3 test ground: the download account endpoint of the deployment
// file is the fault front's port, in front of the signature-checking front and moto.
// Downloaded files are compared with the stored objects by their SHA-256.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "decimal_comma.hpp"
#include "invoke_tool.hpp"
#include "photos.hpp"
#include "s3_ground.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::CommandHarness;
using testing_support::S3Ground;

// Takes the digits after the last colon, so a URL that ends in ":9100" gives 9100 and the colon of
// the scheme is passed over. The URL must name its port: without one, std::stoi would be handed
// the text after the scheme's colon and throw.
int download_endpoint_port() {
  std::ifstream in(CORVANE_SOURCE_DIR "/config/deployment.json");
  Json dep = Json::parse(in);
  std::string url = dep.at("download_account_endpoint").get<std::string>();
  return std::stoi(url.substr(url.rfind(':') + 1));
}

// Gives 64 lowercase hex digits, the same form as hexdigest() in Python, so local digests compare
// directly with those that expected_files gets through boto3.
std::string sha256_hex(const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// The files directly in `folder`: name -> SHA-256 of the content.
std::map<std::string, std::string> local_digests(const fs::path& folder) {
  std::map<std::string, std::string> out;
  // A missing folder counts as an empty one, where directory_iterator would throw. The polling in
  // the test of the killed process relies on this, as it may look before the run has made the
  // folder.
  if (!fs::exists(folder)) return out;
  for (const auto& e : fs::directory_iterator(folder))
    out[e.path().filename().string()] = sha256_hex(testing_support::read_file(e.path()));
  return out;
}

// One ground serves the whole suite, since its port is fixed by the deployment file. The tests are
// kept apart by resetting the ground and by a bucket of their own, while the command harness and
// the destination folder are new for each test.
class R2Download : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    core::log::set_console(core::log::Console::Off);  // a run logs a few lines per object
    ground_ = new S3Ground(download_endpoint_port());
  }
  static void TearDownTestSuite() {
    delete ground_;
    ground_ = nullptr;
  }

  void SetUp() override {
    // The download command reads the account endpoint from the deployment at run time.
    ::setenv("CORVANE_DEPLOYMENT", CORVANE_SOURCE_DIR "/config/deployment.json", 1);
    ASSERT_TRUE(ground_->ok()) << ground_->start_error();
    // Drops the fault rules an earlier test left behind, some of which have counts far above their
    // use. Stored objects survive a reset, which is why each test also gets a new bucket name such
    // as "dl1" or "dl2".
    ground_->reset();
    bucket_ = fmt::format("dl{}", ++bucket_serial_);
    ground_->create_bucket(bucket_);
    settings(16, 3, 5, true, true);
  }

  // Saves the settings through the command itself, so the next download reads them the way it
  // would in use. The assertion here returns only from this helper: after a failed save the test
  // runs on with the earlier settings and an error on record.
  void settings(std::uint64_t concurrent, std::uint32_t attempts, std::uint64_t delay_ms, bool skip,
                bool verify) {
    Json cfg{{"threading_mode", "Custom"},  {"max_concurrent_downloads", concurrent},
             {"retry_attempts", attempts},  {"retry_delay_ms", delay_ms},
             {"skip_existing_files", skip}, {"verify_file_size", verify}};
    ASSERT_THAT(h_.call("save_download_settings", {{"config", cfg}}), testing_support::IsOk());
  }

  // Puts objects with binary bodies through boto3: key -> body.
  void put(const std::map<std::string, std::string>& objects) {
    // The bodies travel as hex because a JSON string cannot hold arbitrary bytes. The list goes in
    // on standard input, so no key has to be quoted inside the Python text.
    Json list = Json::array();
    for (const auto& [k, body] : objects) {
      std::string hex;
      for (unsigned char c : body) hex += fmt::format("{:02x}", c);
      list.push_back({{"key", k}, {"hex", hex}});
    }
    ground_->boto3(fmt::format("for o in json.load(sys.stdin): s3.put_object(Bucket='{}', Key=o['key'], "
                               "Body=bytes.fromhex(o['hex']))",
                               bucket_),
                   list.dump());
  }

  // The digests a download of `keys` should leave, by local name (the last key wins a
  // name): the SHA-256 of each object's body as boto3 reads it from the store.
  std::map<std::string, std::string> expected_files(const std::vector<std::string>& keys) const {
    // The doubled braces are for fmt, which turns "{{}}" into the empty Python dictionary.
    std::string out = ground_->boto3(fmt::format("import hashlib\nr = {{}}\nfor k in json.load(sys.stdin):\n"
                                                 "  r[k] = hashlib.sha256(s3.get_object(Bucket='{}', "
                                                 "Key=k)['Body'].read()).hexdigest()\n"
                                                 "print(json.dumps(r))",
                                                 bucket_),
                                     Json(keys).dump());
    auto stored = Json::parse(out).get<std::map<std::string, std::string>>();
    std::map<std::string, std::string> files;
    // "shoot/deep/a+b=c&d.webp" becomes "a+b=c&d.webp". For a key without a slash, rfind gives
    // npos and npos + 1 wraps to 0, which keeps the whole key.
    for (const auto& k : keys) files[k.substr(k.rfind('/') + 1)] = stored.at(k);
    return files;
  }

  // Whoever changes single members does so on the returned object. The type decides between the
  // subfolders "raw" and "processed" of the destination.
  Json args(const std::vector<std::string>& paths, const std::string& type = "raw") const {
    return {{"eventId", "E1"},
            {"downloadType", type},
            {"destinationFolder", dest_.path().string()},
            {"bucket", bucket_},
            {"paths", paths},
            {"accessKeyId", S3Ground::kAccessKey},
            {"secretAccessKey", S3Ground::kSecretKey},
            {"sessionToken", S3Ground::kSessionToken}};
  }

  commands::Answer download(const Json& a) { return h_.call("download_images_from_r2", a); }
  // Three values: the fraction done, the number of objects finished and the total, as in [0.5, 1,
  // 2]. The answer is dereferenced without a check, so the command is taken to succeed.
  Json progress() { return *h_.call("get_download_progress"); }

  // Object GETs (not listings) of this test's bucket.
  std::string object_path() const { return fmt::format("^/{}/.", bucket_); }

  static S3Ground* ground_;
  static int bucket_serial_;
  std::string bucket_;
  CommandHarness h_;
  testing_support::TempDir dest_;
};

S3Ground* R2Download::ground_ = nullptr;
int R2Download::bucket_serial_ = 0;

// Even numbers go to "ev/a" and odd ones to "ev/b", and every third extension is upper case. The
// four other objects have an unsupported extension, none, or a name ending in a slash, and must
// not enter the total of 300.
TEST_F(R2Download, DownloadsEverySupportedImageOfTwoPrefixesWithMovingProgress) {
  EXPECT_EQ(progress(), Json::parse("[0.0, 0, 0]"));
  Json objects = Json::array();
  std::vector<std::string> images;
  for (int i = 0; i < 300; ++i) {
    std::string key = fmt::format("ev/{}/IMG_{:03}.{}", i % 2 ? "b" : "a", i, i % 3 ? "jpg" : "JPG");
    // The body ends in its own key, so every object has different content and a file stored under
    // a wrong name would fail the digest comparison.
    objects.push_back(
        {{"key", key}, {"body", std::string(static_cast<std::size_t>(i * 37 % 4000), 'x') + key}});
    images.push_back(key);
  }
  for (const char* other : {"ev/a/scan.tif", "ev/a/clip.heif", "ev/b/README", "ev/b/folder/"})
    objects.push_back({{"key", other}, {"body", "not an image"}});
  ground_->seed(bucket_, objects);
  // One transfer is held at the front while the others finish: the progress stands between.
  ground_->set_faults({{{"method", "GET"}, {"path", "/IMG_150\\.JPG$"}, {"action", "hold"}}});
  // With four workers the held transfer occupies one, and the other three bring the count forward.
  settings(4, 3, 5, true, true);

  auto run = std::async(std::launch::async, [&] { return download(args({"ev/a/", "ev/b/"})); });
  // Declared after the future, so it is destroyed first. If an assertion below returns early, the
  // held transfer is let go before the future's destructor waits for the run; the other order
  // would leave both waiting.
  S3Ground::ReleaseOnExit release{*ground_};
  ASSERT_TRUE(ground_->wait_held());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json p = progress();
  while (p[1] == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    p = progress();
  }
  EXPECT_EQ(p[2], 300);
  EXPECT_GT(p[1], 0);
  // IMG_150.JPG is still held at this point, so the count cannot have reached 300, however fast
  // the rest went.
  EXPECT_LT(p[1], 300);
  EXPECT_NEAR(p[0].get<double>(), p[1].get<double>() / 300.0, 0.01);
  ground_->release();
  ASSERT_THAT(run.get(), testing_support::IsOk());
  EXPECT_EQ(progress(), Json::parse("[1.0, 300, 300]"));
  EXPECT_EQ(local_digests(dest_ / "raw"), expected_files(images));
  EXPECT_FALSE(fs::exists(dest_ / "processed"));
}

// In a decimal-comma locale the fraction still moves: one of two done reads 0.5, not 0.
TEST_F(R2Download, FractionKeepsItsValueInADecimalCommaLocale) {
  ground_->seed(
      bucket_, Json::array({{{"key", "ev/1.jpg"}, {"body", "one"}}, {{"key", "ev/2.jpg"}, {"body", "two"}}}));
  // One transfer at a time: the second is held once the first has counted.
  ground_->set_faults({{{"method", "GET"}, {"path", "/ev/2\\.jpg$"}, {"action", "hold"}}});
  // With one worker the objects go one after the other, so 1.jpg is counted when 2.jpg reaches the
  // front. Skipping and size checks are off to keep other requests out of the run.
  settings(1, 1, 5, false, false);
  testing_support::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.ok()) << comma.kMissing;
  auto run = std::async(std::launch::async, [&] { return download(args({"ev/"})); });
  S3Ground::ReleaseOnExit release{*ground_};
  ASSERT_TRUE(ground_->wait_held());
  // One of two objects is exactly 0.5 in binary, so the comparison can be exact.
  EXPECT_EQ(progress(), Json::parse("[0.5, 1, 2]"));
  ground_->release();
  ASSERT_THAT(run.get(), testing_support::IsOk());
  EXPECT_EQ(progress(), Json::parse("[1.0, 2, 2]"));
}

TEST_F(R2Download, AwkwardKeysLandByteForByteUnderTheirLastSegment) {
  // A real camera photo when the samples are at hand.
  std::string jpeg;
  // The photo is optional: where the samples are missing, the string stays empty and "real.jpg"
  // gets the generated bytes below instead.
  if (fs::path phone = testsupport::sample_photos() / "phone"; fs::exists(phone))
    for (const auto& e : fs::directory_iterator(phone))
      if (e.path().extension() == ".jpg" || e.path().extension() == ".JPG") {
        jpeg = testing_support::read_file(e.path());
        break;
      }
  std::string binary;
  // 131 is odd and so shares no factor with 256: every stretch of 256 steps runs through all byte
  // values, zero and line ends included.
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>(i * 131 % 256));
  // No two of these keys share a last segment, so each has to leave a file of its own. The "%2F"
  // is part of the name and must not become a separator.
  std::map<std::string, std::string> objects{
      {"shoot/My Photo 1.JPG", binary},
      {"shoot/%2F..%2Fescape.jpg", "percent"},
      {"shoot/caf\xc3\xa9 \xe5\x86\x99\xe7\x9c\x9f.jpeg", binary.substr(0, 999)},
      {"shoot/empty.png", ""},
      {"shoot/deep/a+b=c&d.webp", "plus"},
      {"shoot/..jpg", "dots"},
      {"shoot/../../up.jpg", "climbs"},  // lands as up.jpg inside the subfolder
      {"shoot/real.jpg", jpeg.empty() ? binary : jpeg},
  };
  put(objects);
  std::vector<std::string> keys;
  for (const auto& [k, v] : objects) keys.push_back(k);

  // Anything but the exact "raw" is a processed download.
  ASSERT_THAT(download(args({"shoot/"}, "RAW")), testing_support::IsOk());
  EXPECT_EQ(local_digests(dest_ / "processed"), expected_files(keys));
  EXPECT_FALSE(fs::exists(dest_ / "raw"));
  // With the prefix taken off, "../../up.jpg" below "processed" would climb to the folder that
  // holds the destination, so that is where a stray file is looked for.
  EXPECT_FALSE(fs::exists(dest_.path().parent_path() / "up.jpg"));
}

TEST_F(R2Download, EveryListingPageIsFollowed) {
  // A listing page holds 1,000 keys: the images sort after 1,000 other files, so all of
  // them are on the second page.
  Json objects = Json::array();
  // "a0000" to "a0999" fill the first page to the last place. A run that stopped there would find
  // no image at all and answer with an error instead of five files.
  for (int i = 0; i < 1000; ++i)
    objects.push_back({{"key", fmt::format("many/a{:04}.txt", i)}, {"body", "t"}});
  std::vector<std::string> images;
  for (int i = 0; i < 5; ++i) {
    images.push_back(fmt::format("many/z{}.png", i));
    objects.push_back({{"key", images.back()}, {"body", fmt::format("png {}", i)}});
  }
  ground_->seed(bucket_, objects);
  ASSERT_THAT(download(args({"many/"})), testing_support::IsOk());
  EXPECT_EQ(progress(), Json::parse("[1.0, 5, 5]"));
  EXPECT_EQ(local_digests(dest_ / "raw"), expected_files(images));
}

// The first download fills the folder, and each case then starts from the state the case before
// left, so their order matters.
TEST_F(R2Download, SecondRunKeepsUsableFilesAndFetchesATruncatedOneAgain) {
  Json objects = Json::array();
  std::vector<std::string> keys;
  for (int i = 0; i < 12; ++i) {
    keys.push_back(fmt::format("p/{}.jpg", i));
    // Sizes run from 1000 to 1011 bytes and each body repeats a different letter, so neither size
    // nor content is shared between two files.
    objects.push_back({{"key", keys.back()}, {"body", std::string(1000 + i, 'a' + i)}});
  }
  ground_->seed(bucket_, objects);
  ASSERT_THAT(download(args({"p/"})), testing_support::IsOk());
  auto good = expected_files(keys);
  const fs::path cut = dest_ / "raw" / "3.jpg";

  struct Case {
    const char* what;
    bool skip, verify, truncate;
    const char* summary;
    bool cut_stays_short;
    const char* answer;
  };
  // After "size not checked", 3.jpg is still 10 bytes long. The last case fetches all twelve again
  // and so makes the folder whole once more; a case added in between would start with the short
  // file.
  for (const Case& c : std::vector<Case>{
           {"all kept", true, true, false, "Download completed: 0 downloaded, 12 skipped, 0 errors", false,
            R"({"downloaded":0,"skipped":12})"},
           {"size checked", true, true, true, "Download completed: 1 downloaded, 11 skipped, 0 errors", false,
            R"({"downloaded":1,"skipped":11})"},
           {"size not checked", true, false, true, "Download completed: 0 downloaded, 12 skipped, 0 errors",
            true, R"({"downloaded":0,"skipped":12})"},
           {"nothing kept", false, true, true, "Download completed: 12 downloaded, 0 skipped, 0 errors",
            false, R"({"downloaded":12,"skipped":0})"},
       }) {
    SCOPED_TRACE(c.what);
    // The object has 1003 bytes, so a file cut to 10 is told apart by its size alone and is
    // noticed only with the size check on.
    if (c.truncate) fs::resize_file(cut, 10);
    settings(16, 3, 5, c.skip, c.verify);
    core::log::Capture logs;
    auto answer = download(args({"p/"}));
    ASSERT_THAT(answer, testing_support::IsOk());
    EXPECT_EQ(*answer, Json::parse(c.answer));
    EXPECT_TRUE(logs.contains(c.summary));
    // Skipped objects count as finished, so the progress is complete even when nothing was
    // transferred.
    EXPECT_EQ(progress(), Json::parse("[1.0, 12, 12]"));
    // Compares two truths: the file is 10 bytes long exactly when the case expects it to stay so.
    EXPECT_EQ(fs::file_size(cut) == 10, c.cut_stays_short);
    if (!c.cut_stays_short) {
      EXPECT_EQ(local_digests(dest_ / "raw"), good);
    }
  }
}

TEST_F(R2Download, FailedObjectsAreSummedUpAndTheOthersStillArrive) {
  Json objects = Json::array();
  std::vector<std::string> good_keys;
  for (int i = 0; i < 10; ++i) {
    good_keys.push_back(fmt::format("shoot/good_{}.jpg", i));
    objects.push_back({{"key", good_keys.back()}, {"body", "fine"}});
  }
  // The word "cancelled" in a key is no cancellation: the object fails like any other.
  std::vector<std::string> bad_keys{"shoot/cancelled_take/a.jpg",
                                    "shoot/x1.jpg",
                                    "shoot/x2.jpg",
                                    "shoot/x3.jpg",
                                    "shoot/x4.jpg",
                                    "shoot/x5.jpg"};
  for (const auto& k : bad_keys) objects.push_back({{"key", k}, {"body", "never arrives"}});
  ground_->seed(bucket_, objects);
  // Two attempts for each object appear in the expected texts as "after 2 attempts". The wait of 1
  // ms keeps the many failures quick.
  settings(3, 2, 1, true, true);

  auto text = [](const std::string& key) {
    return fmt::format("Failed to download {} after 2 attempts: Failed to get object '{}': service error",
                       key, key);
  };
  // Five and six lie on either side of a limit: up to five failures are listed in full, while six
  // give the number and the first text.
  for (std::size_t failing : {5u, 6u}) {
    SCOPED_TRACE(failing);
    // In the first pass "cancelled_take/a.jpg" arrives. If it stayed on disk with the right size,
    // the second pass would skip it and only five objects would fail.
    fs::remove_all(dest_ / "raw");
    std::string pattern = "/(cancelled_take/a|x[1-5])\\.jpg$";
    if (failing == 5) pattern = "/x[1-5]\\.jpg$";
    // The count of 100 lies far above the two attempts at each of six objects, so the rule does
    // not run out and let a late attempt through.
    ground_->set_faults({{{"method", "GET"},
                          {"path", pattern},
                          {"action", "status"},
                          {"status", 403},
                          {"code", "AccessDenied"},
                          {"count", 100}}});
    auto r = download(args({"shoot/"}));
    ASSERT_FALSE(r.has_value());
    if (failing == 6) {
      EXPECT_TRUE(r.error().starts_with("6 downloads failed. First error: Failed to download shoot/"))
          << r.error();
    } else {
      // The five texts in the order the objects failed.
      const std::string lead = "Some downloads failed: ";
      ASSERT_TRUE(r.error().starts_with(lead)) << r.error();
      // Several workers fail in an order that varies, so the texts are compared as sets.
      std::set<std::string> got, want;
      std::string rest = r.error().substr(lead.size());
      // Cuts the answer at every ", ", which works because neither these keys nor the error texts
      // contain that pair. The last piece has no separator after it and ends the loop.
      for (std::size_t at = 0;;) {
        auto comma = rest.find(", ", at);
        got.insert(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 2;
      }
      // Starts at 1 to leave out the "cancelled_take" object, which the pattern for five failures
      // does not match.
      for (std::size_t i = 1; i < bad_keys.size(); ++i) want.insert(text(bad_keys[i]));
      EXPECT_EQ(got, want);
    }
    Json p = progress();
    // The fraction reaches 1.0 once every object has been dealt with, while the count holds
    // successes only: 16 - 5 = 11, then 16 - 6 = 10.
    EXPECT_EQ(p[0], 1.0);
    EXPECT_EQ(p[2], 16);
    EXPECT_EQ(p[1], 16 - failing);
    auto files = local_digests(dest_ / "raw");
    for (const auto& k : good_keys) EXPECT_TRUE(files.contains(k.substr(k.rfind('/') + 1))) << k;
    EXPECT_FALSE(files.contains("x1.jpg"));
  }
}

// One object has no local file and the other a good one of a different size. Both transfers fail
// in each case, and the folder must then look as it did before.
TEST_F(R2Download, BrokenTransfersLeaveNoPartialFileAndKeepAGoodOne) {
  std::string body(300000, 'q');
  ground_->seed(
      bucket_, Json::array({{{"key", "t/cut.jpg"}, {"body", body}}, {{"key", "t/old.jpg"}, {"body", body}}}));
  fs::create_directories(dest_ / "raw");
  testing_support::write_file(dest_ / "raw" / "old.jpg", "a good older file");  // size differs: fetched again
  settings(2, 2, 1, true, true);

  struct Case {
    const char* what;
    Json rule;
    const char* error_part;
  };
  // The cut body fails after the response has begun and so reports the body, while the other three
  // fail in the request itself. The rules lack the members that are the same for all, which the
  // loop adds.
  for (const Case& c : std::vector<Case>{
           {"cut body",
            {{"action", "reset_body"}, {"chunk", 65536}, {"delay_ms", 1}},
            "Failed to read response body: "},
           {"server error",
            {{"action", "status"}, {"status", 503}},
            "Failed to get object 't/cut.jpg': service error"},
           {"connection reset", {{"action", "reset"}}, "Failed to get object 't/cut.jpg': dispatch failure"},
           {"credentials echoed",
            {{"action", "echo_credentials"}},
            "Failed to get object 't/cut.jpg': service error"},
       }) {
    SCOPED_TRACE(c.what);
    Json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "\\.jpg$";
    rule["count"] = 100;
    ground_->set_faults(Json::array({rule}));
    core::log::Capture logs;
    auto r = download(args({"t/"}));
    ASSERT_FALSE(r.has_value());
    // Puts the answer and every logged message into one text, so a credential that leaked into
    // either is found by one search.
    std::string shown = r.error() + "\n";
    for (const auto& rec : logs.records()) shown += rec.message + "\n";
    EXPECT_EQ(testing_support::credential_leak(shown, ground_->config(bucket_)), "");
    // Both objects fail, so the answer lists two texts and the one about "cut.jpg" can stand in
    // either place. The part is searched for anywhere in the answer.
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("Some downloads failed: Failed to download t/")) << r.error();
    EXPECT_FALSE(fs::exists(dest_ / "raw" / "cut.jpg"));
    // A transfer may replace the older file only when it is complete, so the old bytes have to be
    // intact after every kind of failure.
    EXPECT_EQ(testing_support::read_file(dest_ / "raw" / "old.jpg"), "a good older file");
    // Nothing else is left in the folder: no temporary file survives a failed transfer.
    EXPECT_EQ(local_digests(dest_ / "raw").size(), 1u);
  }
  // With the faults gone the same two objects arrive, and the older file, 17 bytes against
  // 300,000, is now replaced.
  ground_->reset();
  ASSERT_THAT(download(args({"t/"})), testing_support::IsOk());
  EXPECT_EQ(local_digests(dest_ / "raw"), expected_files({"t/cut.jpg", "t/old.jpg"}));
}

// Each case stops at a different point before the first transfer. The progress shows how far it
// came: the total stays 0 until all prefixes are listed, so only the blocked destination, which is
// met after the listing, shows a total of 2.
TEST_F(R2Download, RunsThatEndBeforeAnyTransferAnswerTheirText) {
  ground_->seed(bucket_, Json::array({{{"key", "a/1.jpg"}, {"body", "one"}},
                                      {{"key", "only/notes.txt"}, {"body", "x"}},
                                      {{"key", "b/2.jpg"}, {"body", "two"}}}));
  testing_support::write_file(dest_ / "blocked", "a file where the folder should be");

  struct Case {
    const char* what;
    Json change;  // members that replace the default arguments
    Json faults;
    std::string answer;
    Json progress;
  };
  // The pattern ends after the bucket name and so matches listings, while an object's path goes on
  // with a slash and its key.
  const std::string listing = fmt::format("^/{}$", bucket_);
  for (const Case& c : std::vector<Case>{
           {"no prefix",
            {{"paths", Json::array()}},
            Json::array(),
            "No images found in the specified paths",
            Json::parse("[0.0, 0, 0]")},
           {"no supported image",
            {{"paths", {"only/", "nothing/"}}},
            Json::array(),
            "No images found in the specified paths",
            Json::parse("[0.0, 0, 0]")},
           {"no such bucket",
            {{"bucket", "no-such-bucket"}},
            Json::array(),
            "Failed to list objects: service error",
            Json::parse("[0.0, 0, 0]")},
           {"wrong secret",
            {{"secretAccessKey", "wrong/secret+key=9"}},
            Json::array(),
            "Failed to list objects: service error",
            Json::parse("[0.0, 0, 0]")},
           {"expired session token",
            {},
            {{{"path", listing},
              {"action", "status"},
              {"status", 400},
              {"code", "ExpiredToken"},
              {"count", 10}}},
            "Failed to list objects: service error",
            Json::parse("[0.0, 0, 0]")},
           {"second prefix fails",
            {},
            {{{"path", listing},
              {"skip", 1},
              {"action", "status"},
              {"status", 403},
              {"code", "AccessDenied"}}},
            "Failed to list objects: service error",
            Json::parse("[0.0, 0, 0]")},
           {"truncated listing without a continuation token",
            {},
            {{{"path", listing}, {"action", "truncated_no_token"}}},
            "Failed to list objects: the listing of 'a/' was cut short without a continuation token",
            Json::parse("[0.0, 0, 0]")},
           {"destination is a file",
            {{"destinationFolder", (dest_ / "blocked").string()}},
            Json::array(),
            "Failed to create destination folder: Not a directory (os error 20)",
            Json::parse("[0.0, 0, 2]")},
       }) {
    SCOPED_TRACE(c.what);
    // Replaces the rules of the case before, also when the new list is empty. The expired token
    // rule may be used ten times and would otherwise reach into the cases after it.
    ground_->set_faults(c.faults);
    Json a = args({"a/", "b/"});
    // A case without changes leaves this member null, and update() throws when it is given
    // anything but an object.
    if (c.change.is_object()) a.update(c.change);
    core::log::Capture logs;
    auto r = download(a);
    EXPECT_THAT(r, testing_support::IsErr(c.answer));
    EXPECT_EQ(progress(), c.progress);
    EXPECT_FALSE(fs::exists(dest_ / "raw"));
    std::string all;
    for (const auto& rec : logs.records()) all += rec.message + "\n";
    // Built from the arguments of this very run, so the case with a wrong key searches the logs
    // for the key it really sent.
    services::r2::R2Config creds;
    creds.access_key = S3Ground::kAccessKey;
    creds.secret_key = a["secretAccessKey"].get<std::string>();
    creds.session_token = S3Ground::kSessionToken;
    EXPECT_EQ(testing_support::credential_leak(all, creds), "");
  }
}

TEST_F(R2Download, WorkerRetriesWithADoublingWaitAndChecksExistingFiles) {
  ground_->seed(bucket_, Json::array({{{"key", "w/flaky.jpg"}, {"body", "third time lucky"}},
                                      {{"key", "w/head.jpg"}, {"body", "checked by HEAD"}}}));
  fs::create_directories(dest_ / "raw");
  testing_support::write_file(dest_ / "raw" / "head.jpg", "stale");
  // One worker, three attempts and a first wait of 7 ms, an unusual number that is easy to
  // recognise in the log texts.
  settings(1, 3, 7, true, true);
  // The GET rule is used up after two refusals, so the third attempt gets through. The HEAD rule
  // hits the size check, which takes place because a local "head.jpg" exists.
  ground_->set_faults({{{"method", "GET"},
                        {"path", "/flaky\\.jpg$"},
                        {"action", "status"},
                        {"status", 403},
                        {"code", "AccessDenied"},
                        {"count", 2}},
                       {{"method", "HEAD"},
                        {"path", "/head\\.jpg$"},
                        {"action", "status"},
                        {"status", 403},
                        {"code", "AccessDenied"}}});
  core::log::Capture logs;
  ASSERT_THAT(download(args({"w/"})), testing_support::IsOk());
  // The wait doubles from one attempt to the next: 7 ms after the first failure, 14 ms after the
  // second.
  EXPECT_TRUE(
      logs.contains(core::log::Level::Warn, "Download attempt 1 failed for flaky.jpg, retrying in 7ms"));
  EXPECT_TRUE(
      logs.contains(core::log::Level::Warn, "Download attempt 2 failed for flaky.jpg, retrying in 14ms"));
  // The third attempt succeeds, so no failure is logged for it.
  EXPECT_FALSE(logs.contains("Download attempt 3"));
  EXPECT_TRUE(logs.contains(core::log::Level::Warn,
                            "Error checking file existence for head.jpg: Failed to head object 'w/head.jpg': "
                            "service error"));
  // A failed size check is only a warning: the stale file is not trusted but fetched again, so it
  // counts as downloaded and not as skipped.
  EXPECT_TRUE(logs.contains("Download completed: 2 downloaded, 0 skipped, 0 errors"));
  EXPECT_EQ(local_digests(dest_ / "raw"), expected_files({"w/flaky.jpg", "w/head.jpg"}));

  // No attempt at all, and a concurrency of 0 still runs with one worker.
  settings(0, 0, 7, false, false);
  // A whole key serves as the path here and, being a prefix of itself, lists that one object.
  // Since no request was made, there is no cause to name and the text falls back to "Unknown
  // error".
  EXPECT_THAT(
      download(args({"w/flaky.jpg"})),
      testing_support::IsErr("Some downloads failed: Failed to download w/flaky.jpg after 0 attempts: "
                             "Unknown error"));
}

TEST_F(R2Download, OneLocalFileOfManyKeysIsWrittenWhole) {
  // Overlapping prefixes list a key twice, and keys of different folders share a name:
  // the four jobs of "1.jpg" never write it at the same time.
  std::string big(400000, 'b');
  // Both objects have the same body, so the expected digest does not depend on which job writes
  // last.
  ground_->seed(bucket_,
                Json::array({{{"key", "s/a/1.jpg"}, {"body", big}}, {{"key", "s/b/1.jpg"}, {"body", big}}}));
  settings(8, 3, 5, false, false);
  // 400,000 bytes in pieces of 65,536 make seven pieces with pauses, long enough for jobs with
  // eight workers to overlap if nothing kept them apart.
  ground_->set_faults({{{"method", "GET"},
                        {"path", object_path()},
                        {"action", "slow"},
                        {"chunk", 65536},
                        {"delay_ms", 5},
                        {"count", 100}}});
  ASSERT_THAT(download(args({"s/", "s/a/", "s/b/"})), testing_support::IsOk());
  // The prefix "s/" lists both keys, and "s/a/" and "s/b/" one each. The progress counts these
  // four jobs, although they leave a single file.
  EXPECT_EQ(progress(), Json::parse("[1.0, 4, 4]"));
  EXPECT_EQ(local_digests(dest_ / "raw"), expected_files({"s/a/1.jpg"}));
}

TEST_F(R2Download, CancelStopsTheRunAndNoFinalFileIsPartial) {
  Json objects = Json::array();
  for (int i = 0; i < 60; ++i)
    objects.push_back({{"key", fmt::format("c/{:02}.jpg", i)}, {"body", std::string(200000, 'c')}});
  ground_->seed(bucket_, objects);
  settings(4, 3, 5, true, true);
  // One transfer hangs without sending a byte until the ground is reset; the others trickle in.
  ground_->set_faults(Json::array({{{"method", "GET"}, {"path", "/00\\.jpg$"}, {"action", "stall"}},
                                   {{"method", "GET"},
                                    {"path", object_path()},
                                    {"action", "slow"},
                                    {"chunk", 32768},
                                    {"delay_ms", 10},
                                    {"count", 1000}}}));

  auto run = std::async(std::launch::async, [&] { return download(args({"c/"})); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until four objects are done, so there are finished files to check, while most of the
  // sixty are still to come when the cancel arrives.
  while (progress()[1] < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_THAT(h_.call("cancel_download"), testing_support::IsOk());
  // The answer does not wait for the hanging transfer, which would hang until the reset.
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THAT(run.get(), testing_support::IsErr("Download cancelled"));
  EXPECT_FALSE(fs::exists(dest_ / "raw" / "00.jpg"));

  // The map holds every file in the folder, temporary ones as well. A leftover piece under any
  // name would fail the digest check below.
  auto files = local_digests(dest_ / "raw");
  EXPECT_LT(files.size(), 60u);
  std::string whole = sha256_hex(std::string(200000, 'c'));
  for (const auto& [name, digest] : files) EXPECT_EQ(digest, whole) << name;

  // A cancel that lands while the prefixes are listed abandons the listing and ends the run
  // before any transfer.
  ground_->reset();
  // The rule matches the listing, so the run is caught before it knows a single object and the
  // progress has to stay at zero.
  ground_->set_faults({{{"path", fmt::format("^/{}$", bucket_)}, {"action", "hold"}}});
  auto late = std::async(std::launch::async, [&] { return download(args({"c/"})); });
  S3Ground::ReleaseOnExit release{*ground_};
  ASSERT_TRUE(ground_->wait_held());
  EXPECT_THAT(h_.call("cancel_download"), testing_support::IsOk());
  ground_->release();
  EXPECT_THAT(late.get(), testing_support::IsErr("Download cancelled"));
  EXPECT_EQ(progress(), Json::parse("[0.0, 0, 0]"));
  // The second run must leave the files of the first untouched, neither adding nor removing one.
  EXPECT_EQ(local_digests(dest_ / "raw"), files);
}

// A cancel reaches the request in flight: a stalled listing page, HeadObject or GetObject
// would otherwise hold the answer until the stall limit ran out on every attempt.
TEST_F(R2Download, CancelEndsAStalledRequest) {
  ground_->seed(bucket_, Json::array({{{"key", "q/1.jpg"}, {"body", "one"}}}));
  struct Case {
    const char* name;
    std::string method;
    std::string path;
  };
  // The three kinds of request a run makes, in the order it makes them. Each is stalled in a round
  // of its own, so each has to notice the cancel for itself.
  const Case cases[] = {
      {"listing", "GET", fmt::format("^/{}$", bucket_)},
      {"head", "HEAD", object_path()},
      {"get", "GET", object_path()},
  };
  for (const auto& c : cases) {
    // Lets go of the request that the round before left stalled and drops its rule. The stored
    // object remains.
    ground_->reset();
    // Removes the local file of the HEAD round. If it stayed, the GET round would begin with a
    // size check instead of going to the transfer directly.
    fs::remove_all(dest_.path() / "raw");
    // A local file of another size makes the run ask for the object's size first.
    if (c.method == "HEAD") testing_support::write_file(dest_.path() / "raw" / "1.jpg", "a different size");
    ground_->set_faults({{{"method", c.method}, {"path", c.path}, {"action", "stall"}}});
    auto run = std::async(std::launch::async, [&] { return download(args({"q/"})); });
    S3Ground::ReleaseOnExit release{*ground_};
    ASSERT_TRUE(ground_->wait_held()) << c.name;
    EXPECT_THAT(h_.call("cancel_download"), testing_support::IsOk());
    // Answered while the request is still held at the store.
    EXPECT_THAT(run.get(), testing_support::IsErr("Download cancelled")) << c.name;
  }
}

TEST_F(R2Download, KilledProcessLeavesNoPartialFileUnderAFinalName) {
  Json objects = Json::array();
  for (int i = 0; i < 40; ++i)
    objects.push_back({{"key", fmt::format("k/{:02}.jpg", i)}, {"body", std::string(300000, 'k')}});
  ground_->seed(bucket_, objects);
  // One transfer is held until the reset below, so the run cannot end before the kill; the
  // others trickle in.
  ground_->set_faults({{{"method", "GET"}, {"path", "/k/20\\.jpg$"}, {"action", "hold"}},
                       {{"method", "GET"},
                        {"path", object_path()},
                        {"action", "slow"},
                        {"chunk", 32768},
                        {"delay_ms", 10},
                        {"count", 1000}}});
  // The run to be killed is a process of its own with its own home folder, so the settings saved
  // through the harness do not reach it and are written as a file instead.
  testing_support::TempDir home;
  testing_support::write_file(home / "com.tessalylabs.corvane" / "settings.json",
                              Json{{"download_settings",
                                    {{"threading_mode", "Custom"},
                                     {"max_concurrent_downloads", 4},
                                     {"retry_attempts", 3},
                                     {"retry_delay_ms", 5},
                                     {"skip_existing_files", true},
                                     {"verify_file_size", true}}}}
                                  .dump());
  pid_t pid =
      testing_support::start_invoke(home.path().string(), "download_images_from_r2", args({"k/"}).dump());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Six entries of any kind are enough, temporary files included: by then some transfers are
  // finished or under way when the kill strikes. After 60 seconds the test goes on regardless.
  while (local_digests(dest_ / "raw").size() < 6 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  std::string whole = sha256_hex(std::string(300000, 'k'));
  std::size_t final_files = 0;
  for (const auto& [name, digest] : local_digests(dest_ / "raw")) {
    if (name.starts_with(".~")) continue;  // a temporary file of the killed run
    // Only files under their final name are counted and compared. A file cut off by the kill may
    // exist, but just under a temporary name.
    ++final_files;
    EXPECT_EQ(digest, whole) << name;
  }
  // 20.jpg was held to the end, so at least one file has to be missing. This shows that the kill
  // came before the run was over.
  EXPECT_LT(final_files, 40u);

  // The next run keeps the whole files, fetches the rest and clears the leftovers.
  ground_->reset();
  ASSERT_THAT(download(args({"k/"})), testing_support::IsOk());
  auto files = local_digests(dest_ / "raw");
  // The map would also list names that begin with ".~", so exactly 40 entries means that the
  // leftovers of the killed run are gone.
  EXPECT_EQ(files.size(), 40u);
  for (const auto& [name, digest] : files) EXPECT_EQ(digest, whole) << name;
}

}  // namespace
