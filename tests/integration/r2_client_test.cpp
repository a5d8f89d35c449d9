// The object-store client against moto behind the SigV4-verifying front: every request
// here also proves our signature, since the front refuses any that botocore disagrees with.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "s3_ground.hpp"
#include "services/r2/client.hpp"
#include "services/r2/sigv4.hpp"
#include "temp_dir.hpp"
#include "util/regular_file.hpp"

namespace fs = std::filesystem;
using services::r2::Client;
using services::r2::Error;
using testing_support::read_file;
using testing_support::S3Ground;
using testing_support::write_file;

namespace {

// The standard fixes the output sequence of std::mt19937, so one length and seed give the same
// bytes on every run and a failure can be repeated. Zero bytes and bytes above 0x7f occur too, so
// a step that treated the content as text would show up in the comparison.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The ground is a plain member, and googletest builds a new fixture object for each test, so every
// test starts its own ground with an empty "photos" bucket and may count or list objects without
// regard to the others.
class R2Live : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps googletest from running the test body, so the tests use the
    // ground without asking again whether it started.
    ASSERT_TRUE(ground_.ok()) << ground_.start_error();
    ground_.create_bucket("photos");
  }
  Client client(bool with_token = true, bool faults = false) const {
    services::r2::ClientOptions o;
    o.retry_base = std::chrono::milliseconds(10);
    return Client(ground_.config("photos", with_token, faults), o);
  }
  S3Ground ground_;
  testing_support::TempDir dir_;
};

}  // namespace

// Runs the whole round twice, with and without a session token, since the token changes what is
// signed. The second pass overwrites the same keys, so the listing at the end still holds each key
// once.
TEST_F(R2Live, PutHeadGetWithMetadataAndAwkwardKeys) {
  std::string content = random_bytes(300'000, 1);
  write_file(dir_ / "src.jpg", content);
  // Each key breaks a different shortcut in path encoding or XML reading. The "%25" is literal
  // text: decoded once on the way, the third key would be stored as "hash#and?query%pct.jpg" and
  // the listing below would differ.
  const std::vector<std::string> keys = {
      "E1/studio/plain.jpg",
      "E1/studio/with space and+plus.jpg",
      "E1/studio/hash#and?query%25pct.jpg",
      "E1/studio//double//slash/../dots/./x.jpg",
      "E1/studio/caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.jpg",
      "E1/studio/xml&lt;<>\"'&amp;.jpg",
  };
  for (bool with_token : {true, false}) {
    Client c = client(with_token);
    for (const auto& key : keys) {
      // Metadata names travel as HTTP header names, where case carries no meaning. "File-MD5" is
      // therefore looked up as "file-md5" after the HEAD, while the underscore in "md5_raw" has to
      // survive.
      auto put = c.put_object_from_file("photos", key, dir_ / "src.jpg",
                                        {{"md5_raw", "0123abcd"}, {"File-MD5", "ffee"}});
      ASSERT_TRUE(put) << key << ": " << put.error().to_string();
      EXPECT_TRUE(put->etag.has_value());

      auto head = c.head_object("photos", key);
      ASSERT_TRUE(head) << key << ": " << head.error().to_string();
      EXPECT_EQ(head->content_length, 300'000);
      EXPECT_EQ(head->metadata.at("md5_raw"), "0123abcd");
      EXPECT_EQ(head->metadata.at("file-md5"), "ffee");

      auto got = c.get_object_to_file("photos", key, dir_ / "out.bin");
      ASSERT_TRUE(got) << key << ": " << got.error().to_string();
      EXPECT_EQ(read_file(dir_ / "out.bin"), content) << key;
    }
  }
  // boto3 sees the keys exactly as named: no normalisation, no decoding slip.
  Json listed =
      Json::parse(ground_.boto3("print(json.dumps(sorted(o['Key'] for o in "
                                "s3.list_objects_v2(Bucket='photos')['Contents'])))\n"));
  std::vector<std::string> want = keys;
  // std::string compares as unsigned bytes and Python sorts by code point. UTF-8 keeps the code
  // point order in its bytes, so both sides sort the non-ASCII key to the same place.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed.get<std::vector<std::string>>(), want);
  // Nothing was refused by the verifying front.
  for (const auto& r : ground_.verified()) EXPECT_TRUE(r["refused"].is_null()) << r.dump();
}

TEST_F(R2Live, EmptyFileAndMissingObject) {
  write_file(dir_ / "empty", "");
  Client c = client();
  // A zero-length body is an edge case for the upload and for the download alike: the download
  // receives no data at all and must still leave a file behind.
  ASSERT_TRUE(c.put_object_from_file("photos", "E1/empty", dir_ / "empty"));
  auto got = c.get_object_to_file("photos", "E1/empty", dir_ / "out");
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(std::filesystem::exists(dir_ / "out"));
  EXPECT_EQ(std::filesystem::file_size(dir_ / "out"), 0u);

  auto head = c.head_object("photos", "E1/none");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Error::Kind::Service);
  EXPECT_EQ(head.error().status, 404);
  // The error of a download also names the stage it failed in. A missing key is known from the
  // response itself, so the stage is Request and no body has been read.
  auto miss = c.get_object_to_file("photos", "E1/none", dir_ / "never");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().stage, services::r2::GetObjectError::Stage::Request);
  EXPECT_EQ(miss.error().error.code, "NoSuchKey");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never"));  // a failed request makes no file

  // An unreadable source is reported as Construction, the kind for requests that could not be
  // built, which keeps it apart from an answer of the service.
  auto nofile = c.put_object_from_file("photos", "E1/x", dir_ / "does-not-exist");
  ASSERT_FALSE(nofile);
  EXPECT_EQ(nofile.error().kind, Error::Kind::Construction);
}

TEST_F(R2Live, BadMetadataFailsBeforeSending) {
  write_file(dir_ / "f", "x");
  Client c = client();
  // In turn: a space in a name, an empty name, a line break that would start a header of its own,
  // a tab, a non-ASCII value, two names that differ only in case and so are one header, and a
  // non-ASCII name.
  const services::r2::UserMetadata bad[] = {
      {{"bad name", "v"}},
      {{"", "v"}},
      {{"ok", "line\r\nX-Injected: 1"}},
      {{"ok", "tab\there"}},
      {{"ok", "caf\xc3\xa9"}},
      {{"Dup", "a"}, {"dup", "b"}},
      {{"n\xc3\xa9", "v"}},
  };
  // Clears what the ground recorded up to here, so the check after the loop speaks of the loop's
  // uploads alone.
  ground_.reset();
  for (const auto& m : bad) {
    auto r = c.put_object_from_file("photos", "E1/bad", dir_ / "f", m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Error::Kind::Construction) << r.error().to_string();
    EXPECT_TRUE(r.error().to_string().starts_with("ConstructionFailure: "));
  }
  EXPECT_TRUE(ground_.verified().empty());  // nothing reached the wire
}

TEST_F(R2Live, ListsTwentyFiveHundredKeysInPages) {
  // The zero-padded number makes the key order equal the numeric order, so all[7] is the object of
  // i = 7. Its body has 7 % 7 = 0 bytes, which also covers a size of zero. The "E2" object lies
  // outside the prefix and must not be counted.
  Json objects = Json::array();
  for (int i = 0; i < 2500; ++i)
    objects.push_back({{"key", fmt::format("E1/studio/{:04} &amp; <x>.jpg", i)},
                       {"body", std::string(static_cast<std::size_t>(i % 7), 'x')}});
  objects.push_back({{"key", "E2/other.jpg"}, {"body", "y"}});
  ground_.seed("photos", objects);
  Client c = client();
  std::vector<services::r2::ObjectSummary> all;
  std::optional<std::string> token;
  int pages = 0;
  // The first request carries no token, and each later one carries the token of the page before.
  // 2500 keys at 1000 a page give pages of 1000, 1000 and 500, and the last has no token, which
  // ends the loop.
  do {
    auto page = c.list_objects_v2({"photos", "E1/studio/", 1000, token});
    ASSERT_TRUE(page) << page.error().to_string();
    ++pages;
    all.insert(all.end(), page->objects.begin(), page->objects.end());
    token = page->next_continuation_token;
    EXPECT_EQ(page->is_truncated, token.has_value());
  } while (token);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(all.size(), 2500u);
  // The key itself contains the text "&amp;", which the XML answer has to escape again as
  // "&amp;amp;". Decoding twice would turn it into a bare "&".
  EXPECT_EQ(all[7].key, "E1/studio/0007 &amp; <x>.jpg");  // entities decoded once
  EXPECT_EQ(all[7].size, 0);
  ASSERT_TRUE(all[8].etag);
  // The ETag keeps the double quotes it has on the wire, so callers that compare or send it back
  // must not expect the bare value.
  EXPECT_EQ(all[8].etag->front(), '"');
  ASSERT_TRUE(all[8].last_modified);
  EXPECT_TRUE(all[8].last_modified->ends_with("Z"));

  auto empty = c.list_objects_v2({"photos", "E9/", std::nullopt, std::nullopt});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_FALSE(empty->next_continuation_token);
}

TEST_F(R2Live, MultipartUploadCompleteAbortAndLimits) {
  // 5 MiB is the smallest size S3 accepts for a part that is not the last. With 1234 bytes on top
  // of two such parts, the third part is a short one, which is allowed.
  constexpr std::size_t kPart = 5u << 20;
  std::string content = random_bytes(2 * kPart + 1234, 2);
  write_file(dir_ / "big", content);
  Client c = client();

  auto created = c.create_multipart_upload("photos", "E1/large-uploads/s/big.mov");
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->upload_id);
  std::vector<services::r2::CompletedPart> parts;
  for (int n = 1; n <= 3; ++n) {
    // For n = 3 the offset is 10,485,760 and the length min(5,242,880, 1234) = 1234, so the three
    // ranges cover the file without gap or overlap.
    std::uint64_t off = static_cast<std::uint64_t>(n - 1) * kPart;
    std::uint64_t len = std::min<std::uint64_t>(kPart, content.size() - off);
    auto part = c.upload_part("photos", "E1/large-uploads/s/big.mov", *created->upload_id, n,
                              {(dir_ / "big").string(), off, len});
    ASSERT_TRUE(part) << part.error().to_string();
    ASSERT_TRUE(part->etag);
    // Completion needs the part number together with the ETag that the service answered for that
    // part, in ascending order of the numbers.
    parts.push_back({n, *part->etag});
  }
  auto done = c.complete_multipart_upload("photos", "E1/large-uploads/s/big.mov", *created->upload_id, parts);
  ASSERT_TRUE(done) << done.error().to_string();
  ASSERT_TRUE(done->etag);
  EXPECT_TRUE(done->etag->ends_with("-3\"")) << *done->etag;  // "hex-N"
  ASSERT_TRUE(c.get_object_to_file("photos", "E1/large-uploads/s/big.mov", dir_ / "back"));
  EXPECT_EQ(read_file(dir_ / "back"), content);

  // Listing shows the multipart ETag in its "hex-N" form too.
  auto page = c.list_objects_v2({"photos", "E1/large-uploads/", std::nullopt, std::nullopt});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->objects.size(), 1u);
  EXPECT_EQ(page->objects[0].etag, done->etag);

  // A part below the minimum size that is not the last one: the service refuses completion.
  auto small = c.create_multipart_upload("photos", "E1/small");
  ASSERT_TRUE(small);
  // The vector still holds the three parts of the finished upload, which do not belong to this
  // one.
  parts.clear();
  // Both parts have 1000 bytes and upload without complaint. The size rule is applied at
  // completion, where part 1 is too small because part 2 follows it.
  for (int n = 1; n <= 2; ++n) {
    auto part = c.upload_part("photos", "E1/small", *small->upload_id, n, {(dir_ / "big").string(), 0, 1000});
    ASSERT_TRUE(part);
    parts.push_back({n, *part->etag});
  }
  auto too_small = c.complete_multipart_upload("photos", "E1/small", *small->upload_id, parts);
  ASSERT_FALSE(too_small);
  EXPECT_EQ(too_small.error().kind, Error::Kind::Service);
  EXPECT_EQ(too_small.error().code, "EntityTooSmall") << too_small.error().to_string();

  // An empty part list is refused as well.
  auto none = c.complete_multipart_upload("photos", "E1/small", *small->upload_id, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, Error::Kind::Service) << none.error().to_string();

  // Abort: the upload is gone.
  ASSERT_TRUE(c.abort_multipart_upload("photos", "E1/small", *small->upload_id));
  EXPECT_EQ(ground_.boto3("print(len(s3.list_multipart_uploads(Bucket='photos').get('Uploads', [])))\n"),
            "0\n");

  // A range beyond the end of the file fails before anything is sent.
  auto beyond =
      c.upload_part("photos", "E1/small", "x", 1, {(dir_ / "big").string(), content.size() - 10, 100});
  // The range starts 10 bytes before the end and asks for 100. The made-up upload id "x" does not
  // matter, since the range is checked first and the error is Construction rather than Service.
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, Error::Kind::Construction);
}

TEST_F(R2Live, WrongSecretNamesTheCodeAndNoSecret) {
  write_file(dir_ / "f", "x");
  auto cfg = ground_.config("photos");
  cfg.secret_key = "wrong-secret-value-123";
  Client c(cfg);
  // Shared by the upload and the listing: the error text has to start with the service's code,
  // while neither the configured key nor the session token may appear in it.
  auto check = [&](const Error& e) {
    std::string text = e.to_string();
    EXPECT_TRUE(text.starts_with("ServiceError: SignatureDoesNotMatch")) << text;
    EXPECT_EQ(text.find(cfg.secret_key), std::string::npos);
    EXPECT_EQ(text.find(S3Ground::kSessionToken), std::string::npos);
    EXPECT_EQ(e.status, 403);
    EXPECT_FALSE(e.request_id.empty());
  };
  auto put = c.put_object_from_file("photos", "E1/k", dir_ / "f", {{"md5_raw", "a"}});
  ASSERT_FALSE(put);
  check(put.error());
  auto list = c.list_objects_v2({"photos", "E1/", std::nullopt, std::nullopt});
  ASSERT_FALSE(list);
  check(list.error());
  // The short text leaves out even the service's code. The download command's answers contain this
  // same wording.
  EXPECT_EQ(list.error().short_text(), "service error");
}

TEST_F(R2Live, ConcurrentUseOfOneClient) {
  write_file(dir_ / "f", random_bytes(50'000, 3));
  Client c = client();
  // The threads count their failures here and the main thread judges them after the joins. A fatal
  // assertion inside the lambda would only return from that lambda.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The copy is made on the main thread, before the new thread starts. The lambda is not
    // mutable, so the copy is const in it and the upload and HEAD calls must work on a const
    // client.
    threads.emplace_back([&, t, copy = c] {
      for (int i = 0; i < 10; ++i) {
        std::string key = "E1/c/" + std::to_string(t) + "-" + std::to_string(i);
        if (!copy.put_object_from_file("photos", key, dir_ / "f")) ++failures;
        if (!copy.head_object("photos", key)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

namespace {

// Returns once the file system's clock reads later than the modification time of `stamp`, as a
// file written in `dir` shows: a change made after that gets a stamp of its own.
void wait_for_fs_clock_past(const fs::path& dir, const util::FileStamp& stamp) {
  const fs::path probe = dir / "clock-probe";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool moved = false;
  while (!moved && std::chrono::steady_clock::now() < deadline) {
    // Writing the probe afresh in each round makes the file system stamp it with its current time.
    // Both times then come from the same clock, which the process's own clock need not match.
    write_file(probe, "x");
    struct stat st {};
    moved = ::stat(probe.c_str(), &st) == 0 && util::file_stamp(st).mtime_ns > stamp.mtime_ns;
    if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fs::remove(probe);
  // A non-fatal check: the caller goes on after 60 seconds without movement, with the failure
  // already recorded.
  EXPECT_TRUE(moved) << "the file system's clock did not move on";
}

}  // namespace

// A digest the caller took signs the body only while the file is still the one it was taken
// of: rewritten in place or replaced by another file, it is hashed afresh and lands as it
// now is, never refused for a stale digest. Sent through a descriptor opened before the
// change, the body is the opened file's: a replaced path still sends the old file.
TEST_F(R2Live, KnownDigestSignsOnlyTheFileItWasTakenOf) {
  // Both contents have the same length, so the file size cannot give the change away and the stamp
  // has to.
  const std::string before = random_bytes(200'000, 4), after = random_bytes(200'000, 5);
  const fs::path file = dir_ / "f";
  auto rewrite = [&] { write_file(file, after); };
  // The rename puts another file under the name, while a descriptor opened earlier still refers to
  // the old one. This is why "open-replaced" expects the old content and "replaced" the new.
  auto replace = [&] {
    write_file(dir_ / "g", after);
    fs::rename(dir_ / "g", file);
  };
  struct Case {
    const char* name;
    std::function<void()> change;
    bool by_descriptor;
    const std::string& lands;
  };
  const std::vector<Case> cases = {{"unchanged", [] {}, false, before},
                                   {"rewritten in place", rewrite, false, after},
                                   {"replaced", replace, false, after},
                                   {"open-unchanged", [] {}, true, before},
                                   {"open-rewritten-in-place", rewrite, true, after},
                                   {"open-replaced", replace, true, before}};
  Client c = client();
  for (const auto& k : cases) {
    // Restores the first content for each case, since the case before may have changed the file or
    // put another in its place.
    write_file(file, before);
    auto opened = util::open_regular_file(file.string());
    ASSERT_TRUE(opened);
    // The stamp comes from the opened file and the digest from the content just written, so the
    // pair is true at this moment and becomes stale only through the change below.
    services::r2::KnownDigest digest{opened->stamp, services::r2::sigv4::sha256_hex(before)};
    // The cases by path close the descriptor, so the client has to open the path itself and finds
    // whatever file is there after the change.
    if (!k.by_descriptor) opened->fd.close();
    // The file system stamps changes with a coarse clock: the change waits until it moved on.
    wait_for_fs_clock_past(dir_.path(), opened->stamp);
    k.change();
    std::string key = fmt::format("E1/digest/{}", k.name);
    auto put = k.by_descriptor ? c.put_object_from_open_file("photos", key, opened->fd.get(), {}, &digest)
                               : c.put_object_from_file("photos", key, file, {}, &digest);
    ASSERT_TRUE(put) << k.name << ": " << put.error().to_string();
    ASSERT_TRUE(c.get_object_to_file("photos", key, dir_ / "out"));
    EXPECT_EQ(read_file(dir_ / "out"), k.lands) << k.name;
  }
  for (const auto& r : ground_.verified()) EXPECT_TRUE(r["refused"].is_null()) << r.dump();
}
