// The backend image-list sync, the download sign-in, the listed-image downloads and the
// download folder choice, through the real dispatcher against the fake backend
// (tests/fakes/backend.py) over HTTP on loopback. The deployment settings file is the
// test's own, naming the fake's port, with fake values of the real form.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend_fake.hpp"
#include "command_harness.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "services/backend/image_download.hpp"
#include "services/backend/image_list.hpp"
#include "services/db/database.hpp"
#include "shell/scripted_dialogs.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::IsErr;
using testing_support::IsOk;

namespace {

// Given to the fake at its start and written into the settings file, so that both sides agree on
// it. Tests compare it with the X-API-Key header that was sent and check that error texts do not
// hold it.
constexpr const char* kApiKey = "4b1c9a7e-3f2d-4e8b-b5a6-0c9d8e7f6a51";
// Reaches the program through the settings file; a successful sign-in is expected to leave it in
// DownloadState::auth_token.
constexpr const char* kAuthToken = "e2d4f6a8-1b3c-4d5e-8f7a-9b0c1d2e3f40";
// The fake's accepted download password (DOWNLOAD_PASSWORD in backend.py).
const std::string kDownloadPassword = "Grüße \"quoted\" \\ back\nslash";

// One fake backend and one settings folder serve the whole suite, while each test gets its own
// CommandHarness, dialog queue and output folder. A test scripts an event on the fake, runs
// commands through `h`, then compares the answer with three other witnesses: the requests the fake
// recorded, the rows in the database and the shared progress. SetUp resets the fake, but an answer
// still under way from an earlier test can be recorded afterwards, so tests filter the records by
// event or path.
class BackendDownload : public ::testing::Test {
 protected:
  // Runs once, before the first test. The fake has to start first because the settings file names
  // its URL. API_BASE_URL is removed because a value inherited from the shell would take the place
  // of the base URL in the file.
  static void SetUpTestSuite() {
    fake_ = new testing_support::BackendFake(kApiKey);
    config_dir_ = new testing_support::TempDir("corvane-deploy");
    // This base ends in a slash because the program appends its path without adding one;
    // ApiBaseUrlIsJoinedVerbatimAndTheKeyIsSent shows "/base" becoming "/baseapi".
    Json deployment = {{"image_api_default_base_url", fake_->url() + "/"},
                       {"admin_api_base_url", fake_->url()},
                       {"download_api_key", kApiKey},
                       {"download_auth_token", kAuthToken}};
    testing_support::write_file(*config_dir_ / "deployment.json", deployment.dump());
    // Set before any test starts a thread that could read the environment.
    ::setenv("CORVANE_DEPLOYMENT", (*config_dir_ / "deployment.json").c_str(), 1);
    ::unsetenv("API_BASE_URL");
  }
  // The shared objects are plain pointers so that they end here, with the suite, and not during
  // static destruction at program exit.
  static void TearDownTestSuite() {
    delete fake_;
    delete config_dir_;
  }
  // A fake that did not start fails each test here with its reason, before the body sends commands
  // to a port where nobody answers.
  void SetUp() override {
    ASSERT_TRUE(fake_->ok()) << fake_->start_error();
    fake_->reset();
  }

  static testing_support::BackendFake& fake() { return *fake_; }
  // The object the running commands write to. Tests read it after a call, or preset a counter to
  // an odd value to show that a call left it alone.
  std::shared_ptr<state::DownloadProgress> progress() { return h.app().state<state::DownloadProgress>(); }
  state::SharedFlag cancel_flag() { return h.app().state<state::DownloadCancelFlag>()->flag; }
  services::db::Database db() { return *services::db::Database::open(h.data_dir() / "metadata.db"); }

  // The fake records a request just after its answer went out, so a reader that expects
  // `at_least` records waits until they are there (at most 60 s).
  template <class Select>
  static auto records_of(std::size_t at_least, Select select) {
    // With `at_least` 0 the first look is returned at once. When the deadline passes, the short
    // list is returned instead of an error, so the caller's own expectation shows what is missing.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto out = select(fake().requests());
      if (out.size() >= at_least || std::chrono::steady_clock::now() >= deadline) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The image-list requests of `event_id` the fake saw, as their offsets. (A page of an
  // earlier test may still be answered and recorded late.)
  std::vector<int> page_offsets(const std::string& event_id, std::size_t at_least = 0) {
    return records_of(at_least, [&](const Json& records) {
      std::vector<int> out;
      for (const auto& r : records) {
        std::string path = r["path"];
        // The "?" ends the id, so "E1" does not match a request for "E1000". The id is compared as
        // it appears in the URL: one that needs percent-encoding, such as "E/1", would not be
        // found.
        if (path.find("images-to-download/" + event_id + "?") == std::string::npos) continue;
        // "offset=" has 7 characters, and stoi stops at the first character that is no digit:
        // "?limit=300&offset=600" gives 600.
        out.push_back(std::stoi(path.substr(path.find("offset=") + 7)));
      }
      return out;
    });
  }
  // The requests whose path starts with `prefix`.
  Json requests_to(const std::string& prefix, std::size_t at_least = 0) {
    return records_of(at_least, [&](const Json& records) {
      Json out = Json::array();
      for (const auto& r : records)
        if (r["path"].get<std::string>().starts_with(prefix)) out.push_back(r);
      return out;
    });
  }

  // Sets the cancel flag once the fake is answering a request whose path holds `part`, so
  // after the running command cleared the flag; then runs `after`.
  std::jthread cancel_when_asked(std::string part, std::function<void()> after = {}) {
    // `part` and `after` are copied because the thread outlives this call. The request must be one
    // the fake holds back, or it could come and go between two looks 20 ms apart. If it never
    // comes, the jthread's destructor asks for the stop and joins; the flag is then still set and
    // `after` still runs, so a held answer is released in that case too.
    return std::jthread([this, part, after](std::stop_token stop) {
      auto asked = [&] {
        Json s = fake().stats();
        // A stats reply that is no object counts as "not asked yet", and the loop looks again.
        if (!s.is_object()) return false;
        for (const auto& p : s["active"])
          if (p.get<std::string>().find(part) != std::string::npos) return true;
        return false;
      };
      while (!stop.stop_requested() && !asked()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The flag goes up before `after` releases the held answer, so the command finds the cancel
      // in place when the answer arrives.
      state::set_cancel_flag(cancel_flag());
      if (after) after();
    });
  }

  // Chooses `folder` through the dialog layer as the automation mode answers it.
  void choose_folder(const fs::path& folder) {
    // One line of JSON answers one dialog. dump() escapes the path; a line holding null stands for
    // a dialog closed without a choice, as DownloadsNeedAChosenFolderAndTheChoiceIsKept uses it.
    testing_support::write_file(queue_, Json(folder.string()).dump() + "\n");
    ASSERT_THAT(h.call("select_download_folder"), IsOk());
  }

  static testing_support::BackendFake* fake_;
  static testing_support::TempDir* config_dir_;
  testing_support::CommandHarness h;
  // Must stay below `h`: members are built in the order of their declaration, and this one asks
  // `h` for its home folder.
  fs::path queue_ = h.home() / "dialogs.queue";
  testing_support::TempDir out_{"corvane-dl"};

 public:
  // Runs when `h` and `queue_` are built but before any queue file is written; a test writes its
  // answers later, just before the command that asks for them.
  BackendDownload() { h.app().set_dialogs(std::make_shared<shell::ScriptedDialogs>(queue_)); }
};

testing_support::BackendFake* BackendDownload::fake_ = nullptr;
testing_support::TempDir* BackendDownload::config_dir_ = nullptr;

// A set drops order and repeats. Its size against the answer's reveals a repeated uuid, and two
// sets compare equal even when the rows came in a different order.
std::set<std::string> uuids_of(const Json& infos) {
  std::set<std::string> out;
  for (const auto& i : infos) out.insert(i["uuid"].get<std::string>());
  return out;
}

// The bytes expected from the fake for `path`: one line that names it, 64 times over. For "q.jpg"
// the line has 25 bytes and the body 1600. As the path is part of the content, a file cut short or
// saved under another image's name fails the comparison.
std::string body_of(const std::string& path) {
  std::string line = "corvane test image " + path + "\n", out;
  for (int i = 0; i < 64; ++i) out += line;
  return out;
}

TEST_F(BackendDownload, SyncStoresEveryPageWithFivePagesInFlightAtMost) {
  // The delay gives page requests time to overlap, which the lower bound on max_in_flight below
  // relies on.
  fake().script_event("E2000", {{"count", 2000}, {"delay", 0.05}});
  auto answer = h.call("sync_download_images", {{"eventId", "E2000"}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->size(), 2000u);
  EXPECT_EQ(uuids_of(*answer).size(), 2000u);
  // The whole object is compared, so a renamed or additional member in the answer fails here as
  // well as a wrong value.
  EXPECT_EQ((*answer)[0],
            (Json{{"uuid", "E2000-00000"},
                  {"processed_image_link", fake().url() + "/files/processed/E2000/IMG_00000.jpg"},
                  {"raw_image_path", fake().url() + "/files/raw/E2000/day1/IMG_00000.CR2"},
                  {"processed_downloaded", false},
                  {"raw_downloaded", false}}));

  auto stored = h.call("get_download_images", {{"eventId", "E2000"}});
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(uuids_of(*stored), uuids_of(*answer));

  // At 300 rows a page, 2000 rows end with 200 rows at offset 1800. Offset 2100, past the end, is
  // expected too, so 8 requests are the fewest to wait for.
  auto offsets = page_offsets("E2000", 8);
  ASSERT_FALSE(offsets.empty());
  // The first page is fetched alone and the later ones are queued once it is in, so its record
  // comes before theirs.
  EXPECT_EQ(offsets.front(), 0);
  std::set<int> distinct(offsets.begin(), offsets.end());
  EXPECT_EQ(distinct.size(), offsets.size()) << "a page was asked twice";
  for (int o : offsets) EXPECT_EQ(o % 300, 0);
  for (int o = 0; o <= 2100; o += 300) EXPECT_TRUE(distinct.count(o)) << "offset " << o << " never asked";
  // The two bounds belong together: a sync that fetched one page after another would pass the
  // first of them.
  EXPECT_LE(fake().stats()["max_in_flight"].get<int>(), 5);
  EXPECT_GT(fake().stats()["max_in_flight"].get<int>(), 1) << "pages were not fetched ahead";

  EXPECT_EQ(progress()->fraction->get(), 1.0f);
  EXPECT_EQ(progress()->downloaded->get(), 2000u);
  EXPECT_EQ(progress()->expected->get(), 2000u);
}

TEST_F(BackendDownload, LaterPagesThatFailAreLoggedAndASyncOfEndlessFailuresEnds) {
  // Created before the call, so that the lines logged during the sync fall within its life.
  core::log::Capture log;
  // Offset 600 fails: the sync answers the rest.
  // Offset 900 fails with a text that holds "cancelled": still only a failed page.
  fake().script_event("E1000",
                      {{"count", 1000},
                       {"pages",
                        {{"600", {{"status", 500}}},
                         {"900", {{"body", R"({"event_id": "cancelled", "all_images_data": []})"}}}}}});
  auto answer = h.call("sync_download_images", {{"eventId", "E1000"}});
  ASSERT_THAT(answer, IsOk());
  // Offsets 0 and 300 give 300 rows each. The failed pages at 600 and 900 would have held the
  // other 300 and 100.
  EXPECT_EQ(answer->size(), 600u);
  EXPECT_FALSE(uuids_of(*answer).count("E1000-00600"));
  EXPECT_TRUE(log.contains(core::log::Level::Error,
                           "Error fetching batch: Failed to fetch images at offset 600: HTTP error: 500 "
                           "Internal Server Error"));

  // Every later page fails: queuing stops after ten failures in a row, the sync answers the
  // first page's rows.
  fake().reset();
  // With every later page failing, no empty page ever marks the end of the list, so the run of
  // failures is what has to stop the sync.
  fake().script_event("Endless", {{"count", 50}, {"fail_later", true}});
  answer = h.call("sync_download_images", {{"eventId", "Endless"}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->size(), 50u);
  // A loose bound, because the pages already in flight when the tenth failure is counted are still
  // asked; the exact number depends on timing.
  EXPECT_LT(page_offsets("Endless").size(), 40u);
  EXPECT_EQ(progress()->downloaded->get(), 50u);
  EXPECT_EQ(progress()->expected->get(), 50u);
}

TEST_F(BackendDownload, FirstPageFailuresAndBadRepliesLeaveTheEventWithoutRows) {
  struct Case {
    const char* name;
    Json page;
    std::string answer;  // the whole answer, or its start when it ends in "…"
  };
  const std::string parse = "Failed to fetch initial images: Failed to parse JSON response: ";
  auto body = [](const std::string& text) { return Json{{"body", text}}; };
  // The cases go from HTTP statuses and a body that is not JSON to members of the wrong type, out
  // of range, missing, null or repeated. 4294967296 is 2^32, one more than a u32 holds. Where the
  // expected text is complete, its wording is fixed by this test; where it ends in "…", the
  // parser's detail may vary.
  const std::vector<Case> cases = {
      {"401", {{"status", 401}}, "Failed to fetch initial images: HTTP error: 401 Unauthorized"},
      {"500", {{"status", 500}}, "Failed to fetch initial images: HTTP error: 500 Internal Server Error"},
      {"599", {{"status", 599}}, "Failed to fetch initial images: HTTP error: 599 <unknown status code>"},
      {"not JSON", body("<html>"), parse + "…"},
      {"event_id text", body(R"({"event_id": "7", "all_images_data": []})"), parse + "…"},
      {"event_id negative", body(R"({"event_id": -1, "all_images_data": []})"), parse + "…"},
      {"event_id over u32", body(R"({"event_id": 4294967296, "all_images_data": []})"), parse + "…"},
      {"event_id missing", body(R"({"all_images_data": []})"), parse + "missing field `event_id`"},
      {"list missing", body(R"({"event_id": 7})"), parse + "missing field `all_images_data`"},
      {"list null", body(R"({"event_id": 7, "all_images_data": null})"), parse + "…"},
      {"repeated member", body(R"({"event_id": 7, "event_id": 8, "all_images_data": []})"),
       parse + "duplicate field `event_id`"},
      {"repeated image member",
       body(
           R"({"event_id": 7, "all_images_data": [{"uuid": "a", "uuid": "b", "processed_image_link": "x"}]})"),
       parse + "duplicate field `uuid`"},
      {"image without uuid", body(R"({"event_id": 7, "all_images_data": [{"processed_image_link": "x"}]})"),
       parse + "missing field `uuid`"},
      {"uuid a number",
       body(R"({"event_id": 7, "all_images_data": [{"uuid": 5, "processed_image_link": "x"}]})"),
       parse + "…"},
      {"raw path a number",
       body(
           R"({"event_id": 7, "all_images_data": [{"uuid": "a", "processed_image_link": "x", "raw_image_path": 1}]})"),
       parse + "…"},
      {"echo of the request", {{"echo", true}}, parse + "invalid type: string, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case puts an old row back for the event. Without it, the empty list expected at the
    // end would not show that the failed sync removes earlier rows.
    records::DownloadImage old;
    old.uuid = "old-row";
    old.event_id = "Bad";
    old.processed_image_link = "http://x/old.jpg";
    ASSERT_THAT(db().insert_download_image(old), IsOk());
    fake().script_event("Bad", {{"pages", {{"0", c.page}}}});
    auto answer = h.call("sync_download_images", {{"eventId", "Bad"}});
    ASSERT_FALSE(answer.has_value());
    // The ellipsis takes three bytes in UTF-8, so its length is measured before it is cut from the
    // expected start.
    if (c.answer.ends_with("…"))
      EXPECT_THAT(answer.error(), StartsWith(c.answer.substr(0, c.answer.size() - std::string("…").size())));
    else
      EXPECT_EQ(answer.error(), c.answer);
    // This matters most for the echo case: its reply carries back what was sent, so an error that
    // quoted the offending value could show the key to the user.
    EXPECT_THAT(answer.error(), ::testing::Not(HasSubstr(kApiKey)));
    // ::testing::Optional needs only a truth test and a dereference, so it matches a std::expected
    // holding the value as well.
    EXPECT_THAT(h.call("get_download_images", {{"eventId", "Bad"}}), ::testing::Optional(Json::array()));
  }
}

TEST_F(BackendDownload, RepliesWithExtraOrAbsentMembersAndRepeatedImagesAreTaken) {
  // The three images differ in raw_image_path: absent, null and a text. The first also carries a
  // member the program does not know, which must not make the page fail.
  Json images =
      Json::array({{{"uuid", "a"}, {"processed_image_link", "http://x/a.jpg"}, {"extra", {1, 2}}},
                   {{"uuid", "b"}, {"processed_image_link", "http://x/b.jpg"}, {"raw_image_path", nullptr}},
                   {{"uuid", "c"}, {"processed_image_link", "http://x/c.jpg"}, {"raw_image_path", "r/c"}}});
  // The same image on the first and a later page: one row, two entries in the answer.
  fake().script_event(
      "Odd",
      {{"images", images},
       {"pages", {{"300", {{"body", Json{{"event_id", 7}, {"all_images_data", {images[0]}}}.dump()}}}}}});
  auto answer = h.call("sync_download_images", {{"eventId", "Odd"}});
  ASSERT_THAT(answer, IsOk());
  // Three images from the first page and the repeated one from offset 300. The answer keeps page
  // order, so the repeat is the fourth entry.
  ASSERT_EQ(answer->size(), 4u);
  EXPECT_EQ((*answer)[0]["raw_image_path"], nullptr);
  EXPECT_EQ((*answer)[1]["raw_image_path"], nullptr);
  EXPECT_EQ((*answer)[2]["raw_image_path"], "r/c");
  EXPECT_EQ((*answer)[3]["uuid"], "a");
  auto rows = db().get_download_images("Odd");
  ASSERT_THAT(rows, IsOk());
  // The database holds one row for each uuid, so the second "a" adds none.
  EXPECT_EQ(rows->size(), 3u);

  // An image already stored for another event now belongs to this one.
  fake().script_event("Other", {{"images", Json::array({images[2]})}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "Other"}}), IsOk());
  // "c" has moved to the other event, so this one falls from three rows to two: a uuid belongs to
  // one event at a time.
  EXPECT_EQ(db().get_download_images("Odd")->size(), 2u);

  // An empty first page: earlier rows go, nothing more is asked, progress stays.
  progress()->downloaded->set(123);
  fake().reset();
  // An empty script leaves the event without images, while the row of "c" from the sync above is
  // still stored for it.
  fake().script_event("Other", Json::object());
  EXPECT_THAT(h.call("sync_download_images", {{"eventId", "Other"}}), ::testing::Optional(Json::array()));
  EXPECT_EQ(page_offsets("Other", 1), std::vector<int>{0});
  // 123 is the value set before the call; a sync that wrote its count of 0 would have replaced it.
  EXPECT_EQ(progress()->downloaded->get(), 123u);
}

TEST_F(BackendDownload, ApiBaseUrlIsJoinedVerbatimAndTheKeyIsSent) {
  ::setenv("API_BASE_URL", (fake().url() + "/base").c_str(), 1);
  // The answer is only kept here and judged after the variable is gone, so a check that ends the
  // test early cannot leave it set for the tests that follow.
  auto answer = h.call("sync_download_images", {{"eventId", "E/1"}});
  ::unsetenv("API_BASE_URL");
  EXPECT_THAT(answer, IsErr("Failed to fetch initial images: HTTP error: 404 Not Found"));
  auto requests = requests_to("/base", 1);
  ASSERT_EQ(requests.size(), 1u);
  // "/base" and "api" meet without a slash, and the "/" of the event id is sent as %2F, so the id
  // stays one path segment. The fake serves nothing under this path, hence the 404 expected above;
  // the request itself is the point.
  EXPECT_EQ(requests[0]["path"], "/baseapi/v1/processed-raw/images-to-download/E%2F1?limit=300&offset=0");
  EXPECT_EQ(requests[0]["headers"]["X-API-Key"], kApiKey);
}

TEST_F(BackendDownload, ASlowPagePastTheTimeOutIsSkipped) {
  // The page time-out is 15 s in the program; the service takes a shorter one here, and
  // the second page is held until after the run.
  core::log::Capture log;
  fake().script_event("Slow", {{"count", 400}, {"pages", {{"300", {{"hold", true}}}}}});
  // The service is called directly because the time-out is a field of this object, which the
  // command builds for itself.
  auto api = services::backend::image_list_api(services::backend::load_deployment());
  ASSERT_TRUE(api.has_value());
  api->timeout = std::chrono::seconds(3);
  services::backend::SyncRun run{db(),        "Slow",        api,
                                 *progress(), cancel_flag(), [] { return std::int64_t{1}; }};
  auto rows = services::backend::sync_image_list(run);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  // Of the 400 rows, the 100 at offset 300 are lost with the page that timed out.
  EXPECT_EQ(rows->size(), 300u);
  // The expected text stops after "Failed to send request: ", so the words that describe the
  // time-out itself are left open.
  EXPECT_TRUE(
      log.contains("Error fetching batch: Failed to fetch images at offset 300: Failed to send request: "));
  // Released only after the run: an earlier release could let the page arrive within the three
  // seconds and the time-out would not be tested.
  fake().release("Slow");
}

TEST_F(BackendDownload, CancelWhileTheFirstPageIsFetchedKeepsItsRows) {
  fake().script_event("Cancel", {{"count", 900}, {"pages", {{"0", {{"hold", true}}}}}});
  // The canceller waits until the first page is being asked, raises the flag and only then lets
  // the fake answer.
  auto canceller = cancel_when_asked("/Cancel?", [] { fake().release("Cancel"); });
  EXPECT_THAT(h.call("sync_download_images", {{"eventId", "Cancel"}}), IsErr("Sync cancelled"));
  EXPECT_EQ(page_offsets("Cancel", 1), std::vector<int>{0});
  // The page that arrives after the cancel is still stored and counted, all 300 rows of it. The
  // cancel takes effect before the next page is asked, which is why offset 0 is the only one
  // recorded.
  EXPECT_EQ(db().get_download_images("Cancel")->size(), 300u);
  EXPECT_EQ(progress()->downloaded->get(), 300u);
}

TEST_F(BackendDownload, DownloadPasswordIsCheckedWithTheAdminApi) {
  struct Case {
    std::string event_id, password;
    commands::Answer answer;
  };
  const std::string parse = "Authentication failed: Failed to parse JSON response: ";
  // The event id selects the fake's reply, and for "E1" the password decides between true and
  // false. A wrong password is an answer, not an error; errors are kept for replies that cannot be
  // used.
  const std::vector<Case> cases = {
      {"E1", kDownloadPassword, Json(true)},
      {"E1", "wrong", Json(false)},
      {"bare", "any", Json(true)},
      {"401", kDownloadPassword, std::unexpected("Authentication failed: HTTP error: 401 Unauthorized")},
      {"text", kDownloadPassword, std::unexpected(parse + "invalid type: string, expected a boolean")},
      {"none", kDownloadPassword, std::unexpected(parse + "missing field `success`")},
      // A reply that echoes the request: its values are never quoted.
      {"echo", kDownloadPassword, std::unexpected(parse + "invalid type: string, expected a boolean")},
  };
  auto token = h.app().state<state::DownloadState>()->auth_token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event_id + " " + c.password);
    // A mark from before the call. Only the answer true may replace it; false and every error must
    // leave the earlier token in place.
    token->set("earlier");
    fake().reset();
    auto answer = h.call("authenticate_download", {{"eventId", c.event_id}, {"password", c.password}});
    if (c.answer.has_value()) {
      EXPECT_EQ(answer, c.answer);
    } else {
      EXPECT_THAT(answer, IsErr(c.answer.error()));
    }
    EXPECT_EQ(token->get(), answer == Json(true) ? std::optional<std::string>(kAuthToken) : "earlier");
    // The password went as one JSON string member, escaped by the JSON rules.
    auto requests = requests_to("/api/v1/684/", 1);
    ASSERT_EQ(requests.size(), 1u);
    // The accepted password holds quotes, a backslash, a line break and letters outside ASCII, so
    // parsing the body back tests the escaping. Comparing the whole object also shows that no
    // other member was sent.
    EXPECT_EQ(Json::parse(requests[0]["body"].get<std::string>()), (Json{{"password", c.password}}));
    EXPECT_EQ(requests[0]["path"], "/api/v1/684/events/" + c.event_id + "/generate-token?type=download");
  }
  // The sign-in is enough to create the database file, unlike a download without a chosen folder,
  // which is refused before that.
  EXPECT_TRUE(fs::exists(h.data_dir() / "metadata.db"));

  // An event id with a "/" stays one path segment.
  fake().reset();
  EXPECT_EQ(h.call("authenticate_download", {{"eventId", "a/b"}, {"password", "x"}}), Json(false));
  EXPECT_EQ(requests_to("/api/v1/684/", 1)[0]["path"],
            "/api/v1/684/events/a%2Fb/generate-token?type=download");
}

TEST_F(BackendDownload, ListedRawImagesLandUnderRawAndAreNotFetchedTwice) {
  fake().script_event("E1", {{"count", 25}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "E1"}}), IsOk());
  choose_folder(out_.path());
  // Clears the records of the sync. The download takes its links from the stored rows, so it does
  // not need the event's script any more.
  fake().reset();
  // Temporary files that a killed run left, in the raw folder and in a folder below it:
  // the download removes them (the check for temporary files below finds none).
  for (const char* left :
       {"raw/.~IMG_00003.CR2.0123456789ab.tmp", "raw/day2/.~IMG_00001.CR2.a1b2c3d4e5f6.tmp"})
    testing_support::write_file(out_.path() / left, "partial");

  ASSERT_THAT(h.call("download_raw_images", {{"eventId", "E1"}}), ::testing::Optional(Json(nullptr)));
  // The link's path after "raw/E1/" is kept below the raw folder: i = 3 is expected at
  // raw/day2/IMG_00003.CR2. The body names the full path, so two swapped files would be noticed.
  for (int i = 0; i < 25; ++i) {
    auto rel = fmt::format("day{}/IMG_{:05d}.CR2", 1 + i % 2, i);
    EXPECT_EQ(testing_support::read_file(out_.path() / "raw" / rel), body_of(fmt::format("raw/E1/{}", rel)))
        << rel;
  }
  auto rows = db().get_download_images("E1");
  ASSERT_THAT(rows, IsOk());
  // The two kinds of image are marked separately: a raw download must leave the processed mark
  // unset, or the processed images would later be skipped.
  for (const auto& row : *rows) {
    EXPECT_TRUE(row.raw_downloaded) << row.uuid;
    EXPECT_FALSE(row.processed_downloaded) << row.uuid;
    ASSERT_TRUE(row.local_raw_path);
    EXPECT_TRUE(fs::is_regular_file(*row.local_raw_path));
  }
  EXPECT_EQ(progress()->fraction->get(), 1.0f);
  EXPECT_EQ(progress()->downloaded->get(), 25u);
  EXPECT_EQ(progress()->expected->get(), 25u);
  EXPECT_FALSE(fs::exists(out_.path() / "processed"));
  for (const auto& e : fs::recursive_directory_iterator(out_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".~")) << "a temporary file stayed: " << e.path();

  // Every row is marked: nothing is fetched, the progress stays.
  fake().reset();
  // A mark, like the 123 used for the sync: a call that has nothing to fetch must not start the
  // progress over.
  progress()->expected->set(99);
  EXPECT_THAT(h.call("download_raw_images", {{"eventId", "E1"}}), ::testing::Optional(Json(nullptr)));
  EXPECT_TRUE(requests_to("/files/").empty());
  EXPECT_EQ(progress()->expected->get(), 99u);
}

TEST_F(BackendDownload, AFailedImageIsReportedAloneAndFetchedAgainByTheNextCall) {
  const std::string u = fake().url();
  // "a" has its event id in the link and keeps the day1 folder, "b" has not and lands directly in
  // raw, "c" fails with 404, and "d" has no raw link, so there is nothing to fetch for it.
  Json images = Json::array(
      {{{"uuid", "a"}, {"processed_image_link", "p"}, {"raw_image_path", u + "/files/raw/E3/day1/a.CR2"}},
       {{"uuid", "b"}, {"processed_image_link", "p"}, {"raw_image_path", u + "/files/elsewhere/b.CR2"}},
       {{"uuid", "c"}, {"processed_image_link", "p"}, {"raw_image_path", u + "/status/404/c.CR2"}},
       {{"uuid", "d"}, {"processed_image_link", "p"}}});
  fake().script_event("E3", {{"images", images}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "E3"}}), IsOk());
  choose_folder(out_.path());

  const std::string failed =
      "Some downloads failed: Download failed after 3 attempts: Failed to download image: HTTP 404 Not Found";
  EXPECT_THAT(h.call("download_raw_images", {{"eventId", "E3"}}), IsErr(failed));
  EXPECT_EQ(testing_support::read_file(out_.path() / "raw" / "day1" / "a.CR2"), body_of("raw/E3/day1/a.CR2"));
  EXPECT_EQ(testing_support::read_file(out_.path() / "raw" / "b.CR2"), body_of("elsewhere/b.CR2"));
  // Three, not four: "d" is left out of the count. "a" and "b" make the 2 downloaded, and the
  // fraction stays at 2/3 because the failed image is not counted as done.
  EXPECT_EQ(progress()->expected->get(), 3u);
  EXPECT_EQ(progress()->downloaded->get(), 2u);
  EXPECT_EQ(progress()->fraction->get(), 2.0f / 3.0f);

  fake().reset();
  // "a" and "b" are marked by now, so only "c" is tried, and it fails with the same text.
  EXPECT_THAT(h.call("download_raw_images", {{"eventId", "E3"}}), IsErr(failed));
  EXPECT_TRUE(requests_to("/files/").empty());
  // One request for each attempt. The reset above removed the three of the first call, so these
  // all belong to the second.
  EXPECT_EQ(requests_to("/status/404/c.CR2", 3).size(), 3u);
}

TEST_F(BackendDownload, BadLinksFailTheirImageAndNothingLandsOutsideTheFolder) {
  const std::string u = fake().url();
  const std::string other = std::to_string(fake().other_port());
  struct Link {
    const char* uuid;
    std::string link;
    bool fetched;
  };
  // `fetched` says whether the image must end up on disk and marked. The uuid serves as the name
  // of the case and as the key for finding its row again.
  const std::vector<Link> links = {
      {"good", u + "/files/processed/ok.jpg", true},
      {"other-port", u + "/redirect-port/" + other + "/moved.jpg", true},
      {"query", u + "/files/q.jpg?size=full", true},
      {"file", "file:///etc/passwd", false},
      {"to-file", u + "/redirect-file/x.jpg", false},
      {"empty", "", false},
      {"relative", "images/a.jpg", false},
      {"slash-end", u + "/files/dir/", false},
      {"dot-dot", u + "/files/cancelled/..", false},  // an error text with "cancelled" is no cancel
      {"missing", u + "/status/404/gone.jpg", false},
  };
  Json images = Json::array();
  for (const auto& l : links) images.push_back({{"uuid", l.uuid}, {"processed_image_link", l.link}});
  fake().script_event("Links", {{"images", images}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "Links"}}), IsOk());
  // The chosen folder lies one level below out_, so a link that climbed out of it by one ".."
  // would leave its file inside the tree that is listed at the end.
  const fs::path dest = out_.path() / "dest";
  fs::create_directories(dest);
  choose_folder(dest);

  auto answer = h.call("download_processed_images", {{"eventId", "Links"}});
  ASSERT_FALSE(answer.has_value());
  // One text gathers the failures of all images, so each message is searched for on its own and
  // their order is left open.
  const std::string& e = answer.error();
  EXPECT_THAT(e, StartsWith("Some downloads failed: "));
  EXPECT_THAT(
      e, HasSubstr("Download failed after 3 attempts: Failed to send request: not an http or https URL"));
  EXPECT_THAT(e, HasSubstr("Download failed after 3 attempts: Failed to send request: not a valid URL"));
  EXPECT_THAT(e, HasSubstr("Download failed after 3 attempts: Failed to send request: Unsupported protocol"));
  // This is the link that ends in a slash: its file name is empty, so the path to write is the
  // folder itself.
  EXPECT_THAT(e, HasSubstr("Download failed after 3 attempts: Failed to create file: Is a directory"));
  EXPECT_THAT(e, HasSubstr("The file name of " + u + "/files/cancelled/.. would leave the download folder"));
  EXPECT_THAT(e, HasSubstr("Download failed after 3 attempts: Failed to download image: HTTP 404 Not Found"));

  EXPECT_EQ(testing_support::read_file(dest / "processed" / "ok.jpg"), body_of("processed/ok.jpg"));
  EXPECT_EQ(testing_support::read_file(dest / "processed" / "moved.jpg"), body_of("moved.jpg"));
  // The query stays in the saved name, while the body the fake sends is that of the path without
  // it.
  EXPECT_EQ(testing_support::read_file(dest / "processed" / "q.jpg?size=full"), body_of("q.jpg"));
  std::set<fs::path> beside;
  for (const auto& entry : fs::recursive_directory_iterator(out_.path())) beside.insert(entry.path());
  // The comparison is exact, so it also catches a temporary file left behind or an empty file made
  // for a link that failed.
  EXPECT_EQ(beside,
            (std::set<fs::path>{dest, dest / "processed", dest / "processed" / "ok.jpg",
                                dest / "processed" / "moved.jpg", dest / "processed" / "q.jpg?size=full"}));
  EXPECT_EQ(progress()->downloaded->get(), 3u);
  EXPECT_EQ(progress()->expected->get(), static_cast<std::uint32_t>(links.size()));
  auto rows = db().get_download_images("Links");
  ASSERT_THAT(rows, IsOk());
  for (const auto& row : *rows) {
    // The rows may come in another order than `links`, so the expected mark is looked up by uuid.
    bool fetched = false;
    for (const auto& l : links)
      if (l.uuid == row.uuid) fetched = l.fetched;
    EXPECT_EQ(row.processed_downloaded, fetched) << row.uuid;
  }
  // The redirect to another loopback port was followed; the one to file:// was not.
  EXPECT_FALSE(requests_to("/files/moved.jpg", 1).empty());
}

TEST_F(BackendDownload, ACancelEndsTheDownloadAndTheNextCallFetchesWhatIsUnmarked) {
  Json images = Json::array();
  for (int i = 0; i < 12; ++i)
    images.push_back({{"uuid", fmt::format("s{}", i)},
                      {"processed_image_link", fmt::format("{}/hold/SL/s{}.jpg", fake().url(), i)}});
  fake().script_event("SlowLinks", {{"images", images}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "SlowLinks"}}), IsOk());
  // The folder is chosen before the canceller starts, so no command runs between them that could
  // clear the flag.
  choose_folder(out_.path());
  // The fetches in flight end with the cancel: their rows stay unmarked.
  auto canceller = cancel_when_asked("/hold/SL/", [] { fake().release("SL"); });
  // The answer is the cancel alone, not a list of failed downloads, although fetches were broken
  // off.
  EXPECT_THAT(h.call("download_processed_images", {{"eventId", "SlowLinks"}}), IsErr("Download cancelled"));
  auto rows = db().get_download_images("SlowLinks");
  ASSERT_THAT(rows, IsOk());
  for (const auto& row : *rows) EXPECT_FALSE(row.processed_downloaded) << row.uuid;

  // No row was marked, so all twelve are asked again, and the fake now answers them because "SL"
  // has been released. The test does not lower the flag: the command clears it when it starts.
  EXPECT_THAT(h.call("download_processed_images", {{"eventId", "SlowLinks"}}),
              ::testing::Optional(Json(nullptr)));
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(testing_support::read_file(out_.path() / "processed" / fmt::format("s{}.jpg", i)),
              body_of(fmt::format("s{}.jpg", i)));
}

// A cancel reaches the fetch in flight: one whose server never answers would otherwise
// hold the answer until its time limit ran out on every attempt.
TEST_F(BackendDownload, ACancelEndsAStalledFetch) {
  Json images = Json::array({{{"uuid", "h"}, {"processed_image_link", fake().url() + "/hold/ST/h.jpg"}}});
  fake().script_event("Stalled", {{"images", images}});
  ASSERT_THAT(h.call("sync_download_images", {{"eventId", "Stalled"}}), IsOk());
  choose_folder(out_.path());
  // No `after` is given, so nothing releases the fetch while the command runs; the command can
  // return early only by breaking it off.
  auto canceller = cancel_when_asked("/hold/ST/");
  // Answered while the fetch is still held.
  EXPECT_THAT(h.call("download_processed_images", {{"eventId", "Stalled"}}), IsErr("Download cancelled"));
  // Comes after the answer was checked, and lets the fake finish the request it still holds.
  fake().release("ST");
  EXPECT_FALSE(fs::exists(out_.path() / "processed" / "h.jpg"));
}

TEST_F(BackendDownload, AMissingDeploymentSettingFailsOnlyTheCommandsThatUseIt) {
  // No API key: the image list needs it, the download sign-in does not.
  testing_support::write_file(h.home() / "deployment.json",
                              Json{{"image_api_default_base_url", fake().url() + "/"},
                                   {"admin_api_base_url", fake().url()},
                                   {"download_auth_token", kAuthToken}}
                                  .dump());
  ::setenv("CORVANE_DEPLOYMENT", (h.home() / "deployment.json").c_str(), 1);
  // Each command reads the settings anew: the file changes between these calls while the same app
  // goes on running. The answers are only collected here and judged once the variable names the
  // suite's file again.
  auto sync = h.call("sync_download_images", {{"eventId", "E1"}});
  auto auth = h.call("authenticate_download", {{"eventId", "E1"}, {"password", kDownloadPassword}});
  // No token: the sign-in fails before the password is sent.
  testing_support::write_file(
      h.home() / "deployment.json",
      Json{{"admin_api_base_url", fake().url()}, {"download_api_key", kApiKey}}.dump());
  // Drops the requests of the two calls above, so that the empty list expected later speaks for
  // the sign-in without a token alone.
  fake().reset();
  auto tokenless = h.call("authenticate_download", {{"eventId", "E1"}, {"password", kDownloadPassword}});
  const auto tokenless_requests = requests_to("/api/");
  ::setenv("CORVANE_DEPLOYMENT", (*config_dir_ / "deployment.json").c_str(), 1);

  EXPECT_THAT(sync,
              IsErr("Failed to fetch initial images: Failed to build HTTP client: the deployment setting "
                    "`download_api_key` is missing"));
  EXPECT_EQ(auth, Json(true));
  EXPECT_EQ(h.app().state<state::DownloadState>()->auth_token->get(), std::optional<std::string>(kAuthToken));
  EXPECT_THAT(tokenless, IsErr("Authentication failed: Failed to build HTTP client: the deployment setting "
                               "`download_auth_token` is missing"));
  EXPECT_TRUE(tokenless_requests.empty());
}

TEST_F(BackendDownload, DownloadsNeedAChosenFolderAndTheChoiceIsKept) {
  // The flag is raised first to show that a download clears a cancel left from earlier even when
  // it is then refused for want of a folder.
  state::set_cancel_flag(cancel_flag());
  EXPECT_THAT(h.call("download_raw_images", {{"eventId", "E1"}}), IsErr("No destination folder selected"));
  EXPECT_FALSE(cancel_flag()->load());
  // The refusal comes before the database is opened, so no file is made.
  EXPECT_FALSE(fs::exists(h.data_dir() / "metadata.db"));

  // Three answers, used up one by one: a folder, a dialog closed without a choice, and another
  // folder.
  testing_support::write_file(queue_, "\"/first\"\nnull\n\"/second\"\n");
  EXPECT_THAT(h.call("select_download_folder"), ::testing::Optional(Json("/first")));
  EXPECT_THAT(h.call("select_download_folder"), IsErr("No folder selected"));
  auto folder = h.app().state<state::DownloadState>()->get_destination_folder();
  // The closed dialog was answered with an error but left the earlier choice in force.
  EXPECT_EQ(folder, "/first");
  EXPECT_THAT(h.call("select_download_folder"), ::testing::Optional(Json("/second")));
  EXPECT_EQ(h.app().state<state::DownloadState>()->get_destination_folder(), "/second");

  // Without a dialog layer the command must answer with an error instead of waiting for a choice.
  h.app().set_dialogs(nullptr);
  EXPECT_THAT(h.call("select_download_folder"), IsErr("Dialog error: channel closed"));
}

TEST_F(BackendDownload, AFetchIsTriedThreeTimesWithWaitsOfOneAndTwoSeconds) {
  core::log::Capture log;
  std::vector<std::chrono::milliseconds> waits;
  // Takes the place of the real wait: it notes the length and returns at once, so the test checks
  // the waits without spending three seconds on them.
  services::backend::Sleeper record = [&](std::chrono::milliseconds d, std::stop_token) {
    waits.push_back(d);
  };
  // A flag of the test's own, since the function is called without the app; the last part sets it
  // from inside the wait.
  auto flag = state::new_shared_flag();
  // The folder "sub" does not exist yet, so the download has to make it.
  const fs::path target = out_.path() / "sub" / "flaky.jpg";
  // This path fails twice with a 500 and serves the file at the third request, just within the
  // three attempts.
  const std::string flaky = fake().url() + "/flaky/2/flaky.jpg";

  EXPECT_THAT(services::backend::download_image_with_retry(flaky, target, flag, record), IsOk());
  // One second before the second attempt and two before the third; the third succeeds, so no
  // further wait follows.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1000),
                                                           std::chrono::milliseconds(2000)}));
  EXPECT_EQ(testing_support::read_file(target), body_of("flaky.jpg"));
  EXPECT_TRUE(
      log.contains(core::log::Level::Error, "Download attempt 1 failed for " + flaky +
                                                ": Failed to download image: HTTP 500 Internal Server "
                                                "Error, retrying..."));
  EXPECT_TRUE(log.contains("Download attempt 2 failed for " + flaky));

  // Three failures: the last error is answered and no file is made.
  waits.clear();
  auto missing = services::backend::download_image_with_retry(fake().url() + "/status/404/x.jpg",
                                                              out_.path() / "x.jpg", flag, record);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "Download failed after 3 attempts: Failed to download image: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(out_.path() / "x.jpg"));

  // The flag set during the wait: no further request.
  fake().reset();
  // Raises the flag during the first wait, the moment between a failed attempt and the next
  // request.
  services::backend::Sleeper cancel_in_wait = [&](std::chrono::milliseconds, std::stop_token) {
    flag->store(true);
  };
  auto cancelled = services::backend::download_image_with_retry(fake().url() + "/status/500/y.jpg",
                                                                out_.path() / "y.jpg", flag, cancel_in_wait);
  ASSERT_FALSE(cancelled.has_value());
  // The kind is checked apart from the message, because an ordinary error text can hold the word
  // "cancelled" too.
  EXPECT_EQ(cancelled.error().kind, services::backend::FetchFailure::Kind::Cancelled);
  EXPECT_EQ(cancelled.error().message, "Download cancelled");
  // The first attempt is the only one sent: the flag is looked at after the wait, before another
  // request goes out.
  EXPECT_EQ(requests_to("/status/500/y.jpg", 1).size(), 1u);
}

}  // namespace
