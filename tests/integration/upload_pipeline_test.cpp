// upload_files and cancel_upload end to end, in process through the real dispatcher: real
// photos, the real history file, moto behind the signature-checking front (and the fault
// front where a case needs faults or request records), with boto3 checking what landed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sqlite3.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "command_harness.hpp"
#include "core/log.hpp"
#include "db_fixture.hpp"
#include "file_tree.hpp"
#include "invoke_tool.hpp"
#include "decimal_comma.hpp"
#include "photos.hpp"
#include "s3_ground.hpp"
#include "services/exif/digest.hpp"
#include "util/md5.hpp"

namespace fs = std::filesystem;
using testing_support::IsOk;
using testing_support::S3Ground;

namespace {

class RecordingSink final : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    if (event == "upload-pipeline-progress") payloads_.push_back(payload);
    return {};
  }
  std::vector<Json> payloads() {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    payloads_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Json> payloads_;
};

using testing_support::config_text;

// Whether `text` holds an 8-character piece of the secret key or the session token.
bool leaks_secret(const std::string& text, const services::r2::R2Config& c) {
  for (const std::string* s : {&c.secret_key, &c.session_token})
    for (std::size_t i = 0; i + 8 <= s->size(); ++i)
      if (text.find(s->substr(i, 8)) != std::string::npos) return true;
  return text.find("Signature=") != std::string::npos;
}

std::string file_md5(const fs::path& p) { return util::md5_hex(testsupport::read_file_bytes(p)); }

// The last session's figures in the history file `db`, "status total successful failed
// skipped".
std::string session_figures(const fs::path& db) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  std::string out = "none";
  const char* sql =
      "SELECT status || ' ' || total_files || ' ' || successful_files || ' ' || failed_files || ' ' || "
      "skipped_files FROM operation_sessions ORDER BY start_timestamp DESC, rowid DESC LIMIT 1";
  if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(raw);
  return out;
}

class UploadPipeline : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ground_.ok()) << ground_.start_error();
    photos_ = testsupport::sample_photos();
    ASSERT_FALSE(photos_.empty()) << "sample photos unavailable";
    core::log::set_console(core::log::Console::Off);
    app().set_event_sink(sink_);
    ground_.create_bucket("photos");
  }

  // "shoot/" with `n` real phone photos (the second in day2/), one of them carrying the
  // digest comment of a compressed photo, plus a text file that is not taken.
  fs::path make_shoot(int n, const std::string& name = "shoot") {
    fs::path dir = home().path() / name;
    fs::create_directories(dir / "day2");
    std::vector<fs::path> sources;
    for (const char* kind : {"phone", "camera"})
      for (const auto& e : fs::directory_iterator(photos_ / kind)) sources.push_back(e.path());
    int i = 0;
    for (const auto& from : sources) {
      fs::path to = (i == 1 ? dir / "day2" : dir) / fmt::format("IMG_{}.jpg", i);
      fs::copy_file(from, to);
      if (i == 0) {
        EXPECT_TRUE(services::exif::embed_md5_in_exif(to.string(), std::string(32, 'a')));
      }
      if (++i == n) break;
    }
    EXPECT_EQ(i, n) << "not enough sample photos";
    std::ofstream(dir / "notes.txt") << "not a photo";
    return dir;
  }

  void save_settings(std::uint64_t concurrent, std::uint32_t attempts, std::uint64_t delay_ms) {
    ASSERT_THAT(call("save_upload_settings", {{"config",
                                               {{"threading_mode", "Custom"},
                                                {"max_concurrent_uploads", concurrent},
                                                {"retry_attempts", attempts},
                                                {"retry_delay_ms", delay_ms}}}}),
                IsOk());
  }

  commands::Answer upload(const fs::path& dir, const services::r2::R2Config& cfg, Json check = true,
                          const std::string& event = "E1") {
    sink_->clear();
    return call("upload_files", {{"directory", dir.string()},
                                 {"config", config_text(cfg)},
                                 {"eventId", event},
                                 {"checkDuplicates", check}});
  }

  fs::path db() const { return data_dir() / "metadata.db"; }
  // A fresh history: once no task of the calls before holds a connection, the file goes
  // with its write-ahead log and shared index (a log left behind would be read into the
  // new file).
  void forget_history() {
    ASSERT_TRUE(app().tasks().wait_idle(std::chrono::seconds(60)));
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db().string() + suffix);
  }
  std::int64_t q(const std::string& sql) const { return testing_support::query_int(db(), sql); }
  std::string last_session() const { return session_figures(db()); }
  // What the store holds: {key: [md5 of body, metadata]}.
  Json landed(const std::string& prefix = "") const {
    return Json::parse(ground_.boto3(
        "out = {}\n"
        "for o in s3.list_objects_v2(Bucket='photos', Prefix='" +
        prefix +
        "').get('Contents', []):\n"
        "    r = s3.get_object(Bucket='photos', Key=o['Key'])\n"
        "    import hashlib\n"
        "    out[o['Key']] = [hashlib.md5(r['Body'].read()).hexdigest(), r.get('Metadata', {})]\n"
        "print(json.dumps(out))\n"));
  }
  std::vector<Json> puts() const {
    std::vector<Json> out;
    for (const auto& r : ground_.requests())
      if (r["method"] == "PUT") out.push_back(r);
    return out;
  }

  S3Ground ground_;
  fs::path photos_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
};

}  // namespace

// In a decimal-comma locale the progress keeps its fraction: 1 of 3 is 33.33 %, not 33.
TEST_F(UploadPipeline, ProgressKeepsItsFractionInADecimalCommaLocale) {
  fs::path dir = make_shoot(3);
  testing_support::DecimalCommaLocale comma;
  ASSERT_TRUE(comma.ok()) << comma.kMissing;
  ASSERT_THAT(upload(dir, ground_.config("photos")), IsOk());
  std::set<double> seen;
  for (const auto& e : sink_->payloads()) {
    const double done = e["uploaded"].get<double>() + e["skipped"].get<double>() + e["failed"].get<double>();
    const double expected = e["total"] == 0 ? 0.0 : done / e["total"].get<double>() * 100.0;
    EXPECT_NEAR(e["progress"].get<double>(), expected, 1e-4) << e.dump();
    seen.insert(e["progress"].get<double>());
  }
  EXPECT_TRUE(seen.contains(100.0));
  EXPECT_TRUE(std::ranges::any_of(seen, [](double p) { return p > 33.3 && p < 33.4; })) << Json(seen).dump();
}

TEST_F(UploadPipeline, UploadsRealPhotosThenSkipsThemAsDuplicates) {
  fs::path dir = make_shoot(3);
  auto cfg = ground_.config("photos", true, /*through_faults=*/true);

  auto first = upload(dir, cfg);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, (Json{{"failure_reason", nullptr}}));

  Json objects = landed();
  ASSERT_EQ(objects.size(), 3u) << objects.dump();
  for (const auto& [rel, local] : {std::pair{"shoot/IMG_0.jpg", dir / "IMG_0.jpg"},
                                   std::pair{"shoot/day2/IMG_1.jpg", dir / "day2" / "IMG_1.jpg"},
                                   std::pair{"shoot/IMG_2.jpg", dir / "IMG_2.jpg"}}) {
    std::string key = std::string("E1/studio/") + rel;
    ASSERT_TRUE(objects.contains(key)) << key << " " << objects.dump();
    EXPECT_EQ(objects[key][0], file_md5(local)) << key;
  }
  // The compressed photo carries the digest of its source; the others carry nothing.
  EXPECT_EQ(objects["E1/studio/shoot/IMG_0.jpg"][1], Json({{"md5_raw", std::string(32, 'a')}}));
  EXPECT_EQ(objects["E1/studio/shoot/IMG_2.jpg"][1], Json::object());

  // Events from every stage, in the payload's key order; the run ends at 100 %.
  auto events = sink_->payloads();
  std::set<std::string> stages;
  float top = 0;
  for (const auto& e : events) {
    stages.insert(e["stage"].get<std::string>());
    top = std::max(top, e["progress"].get<float>());
  }
  EXPECT_EQ(stages, (std::set<std::string>{"discovery", "processing", "checking", "uploading"}));
  EXPECT_EQ(top, 100.0F);
  EXPECT_EQ(events.back().dump().substr(0, 12), "{\"progress\":");
  EXPECT_NE(events.back().dump().find("\"total\":3,"), std::string::npos) << events.back().dump();

  EXPECT_EQ(last_session(), "completed 3 3 0 0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM operation_sessions WHERE config NOT LIKE '{\"endpoint\":%' OR "
              "config LIKE '%secret%' OR metadata NOT LIKE '{\"duration_seconds\": %}'"),
            0);
  // Known hashes: each digest, and the source digest of the compressed photo.
  EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM hash_metadata WHERE event_id = 'E1' AND hash IN ('{}', '{}')",
                          file_md5(dir / "IMG_2.jpg"), std::string(32, 'a'))),
            2);
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_metadata WHERE synced = 1 AND last_modified LIKE '% UTC' AND "
              "key = 'E1/studio/shoot/IMG_0.jpg' AND extracted_metadata LIKE '{\"md5_raw\":%'"),
            1);

  // Again: every photo is known, nothing is sent.
  ground_.reset();
  ASSERT_THAT(upload(dir, cfg), IsOk());
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(last_session(), "completed 3 0 0 3");
  EXPECT_EQ(q("SELECT COUNT(*) FROM operation_files WHERE status = 'skipped' AND "
              "reason = 'File already exists on server (duplicate detected)' AND processed_size IS NULL"),
            3);

  // A fresh history on another machine: only the store's listing knows the photos (their
  // ETags are the digests), so only a run with the duplicate check skips them.
  forget_history();
  ground_.reset();
  ASSERT_THAT(upload(dir, cfg, true), IsOk());
  EXPECT_TRUE(puts().empty());
  EXPECT_EQ(last_session(), "completed 3 0 0 3");
  forget_history();
  ASSERT_THAT(upload(dir, cfg, nullptr), IsOk());
  EXPECT_EQ(puts().size(), 3u);
  EXPECT_EQ(last_session(), "completed 3 3 0 0");
}

// Store faults and refusals: what each file ends as, and the texts it is recorded with.
TEST_F(UploadPipeline, FaultsAreRetriedCountedAndReportedHonestly) {
  struct Case {
    const char* name;
    Json faults;
    std::uint32_t attempts;
    bool wrong_secret;
    const char* session;            // "status total successful failed skipped"
    const char* error;              // in the failed file's error_message; "" when it uploaded
    const char* comment = nullptr;  // a digest comment value the photo carries
  };
  const Case cases[] = {
      {"connection reset twice", Json::array({{{"method", "PUT"}, {"action", "reset"}, {"count", 2}}}), 3,
       false, "completed 1 1 0 0", ""},
      {"503 on every attempt",
       Json::array({{{"method", "PUT"}, {"action", "status"}, {"status", 503}, {"count", 99}}}), 2, false,
       "failed 1 0 1 0", "Upload failed after 2 attempts: Upload failed: ServiceError: ServiceUnavailable"},
      {"no retries", Json::array({{{"method", "PUT"}, {"action", "status"}, {"status", 500}, {"count", 99}}}),
       0, false, "failed 1 0 1 0", "Upload failed after 1 attempts: Upload failed: ServiceError"},
      {"wrong secret", Json::array(), 2, true, "failed 1 0 1 0",
       "Upload failed after 2 attempts: Upload failed: ServiceError: SignatureDoesNotMatch"},
      // An EXIF entry whose name cannot be a header: refused before any request.
      {"EXIF name not a header", Json::array(), 3, false, "failed 1 0 1 0",
       "EXIF metadata cannot be sent as object metadata: user metadata name \"bad key\"", "x;bad key=1"},
  };
  fs::path dir = home().path() / "one";
  fs::create_directories(dir);
  fs::copy_file(*fs::directory_iterator(photos_ / "phone"), dir / "IMG.jpg");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_.reset();
    ground_.set_faults(c.faults);
    save_settings(4, c.attempts, 20);
    auto cfg = ground_.config("photos", true, true);
    if (c.wrong_secret) cfg.secret_key = "not-the-secret-0123456789";
    fs::path photo = home().path() / "case" / "IMG.jpg";
    fs::remove_all(photo.parent_path());
    fs::create_directories(photo.parent_path());
    fs::copy_file(dir / "IMG.jpg", photo);
    if (c.comment) {
      ASSERT_TRUE(services::exif::embed_md5_in_exif(photo.string(), c.comment));
    }
    core::log::Capture logs;
    auto r = upload(photo.parent_path(), cfg, false, fmt::format("F{}", n++));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(last_session(), c.session);
    bool uploaded = std::string(c.error).empty();
    // Failed files still end the run normally; the answer names the reason their rows hold.
    const Json& reason = r->at("failure_reason");
    if (uploaded) {
      EXPECT_TRUE(reason.is_null()) << reason.dump();
    } else {
      ASSERT_TRUE(reason.is_object()) << r->dump();
      EXPECT_EQ(reason.at("reason").get<std::string>().rfind(c.error, 0), 0u) << reason.dump();
      EXPECT_EQ(reason.at("count"), 1);
    }
    EXPECT_EQ(landed(fmt::format("F{}/", n - 1)).size(), uploaded ? 1u : 0u);
    if (!uploaded) {
      EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM operation_files WHERE status = 'failed' AND "
                              "error_message LIKE '{}%' AND original_size IS NOT NULL",
                              c.error)),
                1)
          << logs.records().back().message;
      EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM file_metadata WHERE event_id = 'F{}'", n - 1)), 0);
      EXPECT_TRUE(logs.contains(core::log::Level::Error, "Failed to upload IMG.jpg: "));
      if (c.comment) {
        EXPECT_TRUE(puts().empty());
      }
    }
    for (const auto& rec : logs.records()) EXPECT_FALSE(leaks_secret(rec.message, cfg)) << rec.message;
    for (const auto& e : sink_->payloads()) EXPECT_FALSE(leaks_secret(e.dump(), cfg));
  }
}

TEST_F(UploadPipeline, BacksOffOneThenTwoSecondsAndCancelEndsTheWait) {
  fs::path dir = home().path() / "one";
  fs::create_directories(dir);
  fs::copy_file(*fs::directory_iterator(photos_ / "phone"), dir / "IMG.jpg");
  auto cfg = ground_.config("photos", true, true);

  // Defaults: 3 attempts, 1000 ms doubling. The log names each wait; the store saw at
  // least that much time pass between the attempts.
  ground_.set_faults(Json::array({{{"method", "PUT"}, {"action", "status"}, {"status", 503}, {"count", 2}}}));
  {
    core::log::Capture logs;
    ASSERT_THAT(upload(dir, cfg, false), IsOk());
    EXPECT_TRUE(logs.contains("Upload attempt 1 failed for IMG.jpg, retrying in 1000ms: "));
    EXPECT_TRUE(logs.contains("Upload attempt 2 failed for IMG.jpg, retrying in 2000ms: "));
  }
  auto p = puts();
  ASSERT_EQ(p.size(), 3u);
  for (int i : {0, 1}) {
    double gap_ms = (p[i + 1]["start"].get<double>() - p[i]["end"].get<double>()) * 1000;
    EXPECT_GE(gap_ms, 1000.0 * (1 << i)) << i;
  }
  EXPECT_EQ(last_session(), "completed 1 1 0 0");

  // A cancel during a ten-minute back-off (the longest there is) ends the run: nothing else
  // could end it within the test's bound.
  ground_.reset();
  ground_.set_faults(
      Json::array({{{"method", "PUT"}, {"action", "status"}, {"status", 503}, {"count", 99}}}));
  save_settings(16, 3, 600'000);
  core::log::Capture logs;
  auto run = std::async(std::launch::async, [&] { return upload(dir, cfg, false, "E2"); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!logs.contains("Upload attempt 1 failed for IMG.jpg, retrying in 600000ms: ") &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_THAT(call("cancel_upload"), IsOk());
  ASSERT_EQ(run.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_THAT(run.get(), IsOk());
  EXPECT_EQ(last_session(), "cancelled 1 0 1 0");
  EXPECT_EQ(
      q("SELECT COUNT(*) FROM operation_files WHERE error_message = 'Upload cancelled during retry delay'"),
      1);
}

// A cancel reaches the PutObject in flight: a stalled one would otherwise hold the run
// until the stall limit ran out.
TEST_F(UploadPipeline, CancelEndsAStalledPut) {
  fs::path dir = home().path() / "stalled";
  fs::create_directories(dir);
  fs::copy_file(*fs::directory_iterator(photos_ / "phone"), dir / "IMG.jpg");
  ground_.set_faults(Json::array({{{"method", "PUT"}, {"action", "stall"}}}));
  auto run = std::async(std::launch::async,
                        [&] { return upload(dir, ground_.config("photos", true, true), false); });
  S3Ground::ReleaseOnExit release{ground_};
  ASSERT_TRUE(ground_.wait_held());
  ASSERT_THAT(call("cancel_upload"), IsOk());
  // Answered while the PUT is still held at the store.
  EXPECT_THAT(run.get(), IsOk());
  EXPECT_EQ(last_session(), "cancelled 1 0 1 0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM operation_files WHERE error_message = 'Upload cancelled during retry'"),
            1);
}

TEST_F(UploadPipeline, NeverMorePutsInFlightThanAllowed) {
  fs::path dir = make_shoot(5);
  auto cfg = ground_.config("photos", true, true);
  for (std::uint64_t limit : {0u, 2u}) {
    SCOPED_TRACE(limit);
    ground_.reset();
    // Every PUT is held 300 ms at the front, so overlapping requests show clearly. A
    // record ends before its answer leaves, so the next PUT of a slot starts after it.
    ground_.set_faults(
        Json::array({{{"method", "PUT"}, {"action", "delay"}, {"delay_ms", 300}, {"count", 99}}}));
    save_settings(limit, 3, 10);
    core::log::Capture logs;
    ASSERT_THAT(upload(dir, cfg, false, fmt::format("C{}", limit)), IsOk());
    EXPECT_EQ(last_session(), "completed 5 5 0 0");
    auto p = puts();
    std::size_t most = 0;
    for (const auto& a : p) {
      // Requests in flight at the moment `a` started.
      double t = a["start"].get<double>();
      most = std::max<std::size_t>(most, std::count_if(p.begin(), p.end(), [&](const Json& b) {
                                     return b["start"].get<double>() <= t && b["end"].get<double>() > t;
                                   }));
    }
    EXPECT_LE(most, std::max<std::uint64_t>(limit, 1));
    EXPECT_EQ(logs.contains(core::log::Level::Warn, "max_concurrent_uploads is 0"), limit == 0);
  }
}

TEST_F(UploadPipeline, BadInputGivesItsText) {
  auto cfg = ground_.config("photos");
  fs::path dir = make_shoot(1);

  // A folder that is not a readable one fails the run with its reason: never a completed run
  // of nothing.
  auto missing = upload(home().path() / "missing", cfg, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Directory does not exist: " + (home().path() / "missing").string());
  EXPECT_EQ(last_session(), "failed 0 0 0 0");
  auto not_folder = upload("/dev/zero", cfg, false);
  ASSERT_FALSE(not_folder.has_value());
  EXPECT_EQ(not_folder.error(), "Failed to read directory /dev/zero: Not a directory (os error 20)");
  EXPECT_EQ(last_session(), "failed 0 0 0 0");
  auto events = sink_->payloads();
  EXPECT_TRUE(events.empty());

  struct Case {
    const char* name;
    std::string config;
    const char* error;
    Json faults = Json::array();
  };
  auto no_bucket = cfg;
  no_bucket.bucket = "no-such-bucket";
  const Case cases[] = {
      {"config not JSON", "{", ""},
      {"config missing a key", R"({"endpoint":"x","bucket":"b"})", "missing field `access_key`"},
      {"sync cannot list", config_text(no_bucket),
       "Failed to sync remote metadata: ServiceError: NoSuchBucket"},
      {"listing cut off", config_text(ground_.config("photos", true, true)),
       "Failed to sync remote metadata: ",
       Json::array({{{"method", "GET"}, {"action", "reset_body"}, {"count", 9}}})},
  };
  std::int64_t sessions = q("SELECT COUNT(*) FROM operation_sessions");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_.set_faults(c.faults);
    auto r = call(
        "upload_files",
        {{"directory", dir.string()}, {"config", c.config}, {"eventId", "E1"}, {"checkDuplicates", true}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find(S3Ground::kSecretKey), std::string::npos);
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM operation_sessions"), sessions);  // no session for any of them

  // An unknown threading mode in the stored settings stops the command before anything.
  auto store = app().store("settings.json");
  ASSERT_TRUE(store);
  (*store)->set("upload_settings", Json{{"threading_mode", "Turbo"},
                                        {"max_concurrent_uploads", 1},
                                        {"retry_attempts", 1},
                                        {"retry_delay_ms", 1}});
  auto r = upload(dir, cfg, false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().rfind("Failed to deserialize config: ", 0), 0u) << r.error();
}

// A folder that may be listed but not entered (after `chmod -R 644`): a photo in such a
// subfolder is not taken (the page's listing names it among the skipped files), the others
// upload; chosen, it fails the run with its reason. The runs are made in a child without
// root's override of file modes.
TEST_F(UploadPipeline, FolderThatCanBeListedButNotEntered) {
  auto cfg = ground_.config("photos");
  const fs::path shoot = make_shoot(2);  // IMG_0.jpg, day2/IMG_1.jpg
  const fs::path chosen = make_shoot(2, "chosen");
  for (const fs::path& p : {shoot / "day2", chosen / "day2", chosen})
    ASSERT_EQ(::chmod(p.c_str(), 0644), 0) << p;
  const fs::path data_home = home().path() / "unprivileged";
  fs::create_directories(data_home);
  auto out = testing_support::run_unprivileged([&]() -> std::string {
    Json j = Json::object();
    for (const fs::path& dir : {shoot, chosen}) {
      Json args = {{"directory", dir.string()},
                   {"config", config_text(cfg)},
                   {"eventId", "E1"},
                   {"checkDuplicates", false}};
      auto r = testing_support::run_invoke(data_home.string(), "upload_files", args.dump());
      j[dir.filename().string()] = r.ok() ? "ok" : r.error();
    }
    return j.dump();
  });
  if (out == testing_support::kCannotDropPrivileges)
    GTEST_SKIP() << "cannot run the upload without the override of file modes here";
  ASSERT_EQ(out.front(), '{') << out;
  auto j = Json::parse(out);
  EXPECT_EQ(j["shoot"], "ok");
  EXPECT_EQ(j["chosen"], "Failed to read directory " + chosen.string() + ": Permission denied (os error 13)");
  // The two runs' sessions, the later first.
  fs::path history;
  for (const auto& e : fs::recursive_directory_iterator(data_home))
    if (e.path().filename() == "metadata.db") history = e.path();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(testing_support::query_int(history, "SELECT COUNT(*) FROM operation_sessions"), 2);
  EXPECT_EQ(session_figures(history), "failed 0 0 0 0");
  EXPECT_EQ(testing_support::query_int(history, "SELECT COUNT(*) FROM operation_sessions WHERE status = 'completed' "
                                                "AND total_files = 1 AND successful_files = 1 AND failed_files = 0"),
            1);
  Json objects = landed();
  EXPECT_EQ(objects.size(), 1u) << objects.dump();
  EXPECT_TRUE(objects.contains("E1/studio/shoot/IMG_0.jpg")) << objects.dump();
}

TEST_F(UploadPipeline, FilesThatVanishOrChangeAroundTheirUploadFailAlone) {
  fs::path dir = make_shoot(3);
  auto cfg = ground_.config("photos", true, true);
  save_settings(1, 2, 10);
  // The first PUT is held after its body was sent, until that photo was edited, one of the
  // others removed and the last edited.
  ground_.set_faults(Json::array({{{"method", "PUT"}, {"action", "hold"}}}));
  auto run = std::async(std::launch::async, [&] { return upload(dir, cfg, false); });
  S3Ground::ReleaseOnExit release{ground_};
  ASSERT_TRUE(ground_.wait_held());
  std::string first;
  bool all_processed = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!(all_processed && !first.empty()) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& e : sink_->payloads()) {
      if (first.empty() && e["stage"] == "uploading" && e["current_file"].is_string())
        first = e["current_file"].get<std::string>();
      if (e["processed"] == 3) all_processed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(first.empty());
  std::vector<fs::path> others;
  for (const fs::path& p : {dir / "IMG_0.jpg", dir / "day2" / "IMG_1.jpg", dir / "IMG_2.jpg"})
    if (p.filename() != first) others.push_back(p);
  ASSERT_EQ(others.size(), 2u);
  const fs::path sent = (first == "IMG_1.jpg" ? dir / "day2" : dir) / first;
  const fs::path gone = others[0], edited = others[1];
  fs::remove(gone);
  for (const fs::path& p : {sent, edited})
    std::ofstream(p, std::ios::app | std::ios::binary) << "edited after the checksum";
  ground_.release();
  ASSERT_THAT(run.get(), IsOk());
  EXPECT_EQ(last_session(), "failed 3 0 3 0");
  EXPECT_EQ(q(fmt::format(
                "SELECT COUNT(*) FROM operation_files WHERE status = 'failed' AND file_path = '{}' AND "
                "error_message = 'Upload failed after 2 attempts: No such file or directory (os error 2)'",
                gone.string())),
            1);
  // A file changed before its send is not sent, and one changed during it does not count as
  // uploaded: either record would name the digest of bytes that the store does not hold.
  for (const fs::path& p : {sent, edited})
    EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM operation_files WHERE status = 'failed' AND file_path = "
                            "'{}' AND error_message = 'File changed since its checksum was computed'",
                            p.string())),
              1)
        << p;
  EXPECT_EQ(q("SELECT COUNT(*) FROM file_metadata"), 0);
  EXPECT_EQ(puts().size(), 1u);

  // The next run sends both edited photos as they are now, recorded under their new digests.
  ground_.reset();
  ASSERT_THAT(upload(dir, cfg, false), IsOk());
  EXPECT_EQ(last_session(), "completed 2 2 0 0");
  Json objects = landed();
  ASSERT_EQ(objects.size(), 2u);
  for (const fs::path& p : {sent, edited}) {
    std::string key = "E1/studio/shoot/" + fs::relative(p, dir).string();
    ASSERT_TRUE(objects.contains(key)) << objects.dump();
    EXPECT_EQ(objects[key][0], file_md5(p));
    EXPECT_EQ(q(fmt::format("SELECT COUNT(*) FROM file_metadata WHERE key = '{}' AND md5_hash = '{}'", key,
                            file_md5(p))),
              1);
  }
}
