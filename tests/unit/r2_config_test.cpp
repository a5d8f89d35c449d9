// R2Config's JSON forms, the client's start-up lines, and the small pure pieces of the sync.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "services/file/object_key.hpp"
#include "services/r2/client.hpp"
#include "services/r2/config.hpp"
#include "services/r2/sync.hpp"

namespace r2 = services::r2;

TEST(R2Config, ReadForms) {
  auto obj = r2::read_r2_config(
      R"({"endpoint":"https://acct.example","bucket":"b","access_key":"AK","secret_key":"SK",)"
      R"("folder":"studio","session_token":"","account_id":"dropped"})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->endpoint, "https://acct.example");
  EXPECT_EQ(obj->folder, "studio");
  EXPECT_EQ(obj->session_token, "");
  auto arr = r2::read_r2_config(R"(["e","b","a","s","f","t"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->session_token, "t");
}

TEST(R2Config, ReadErrorsNameFieldAndPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"endpoint":"e","bucket":"b","access_key":"a","secret_key":"s","folder":"f"})",
       "missing field `session_token` at line 1 column 76"},
      {"{\"endpoint\":\"e\",\n\"endpoint\":\"x\"}", "duplicate field `endpoint` at line 2 column 10"},
      {R"({"endpoint":5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"endpoint":null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"("text")", "invalid type: string \"text\", expected struct R2Config at line 1 column 6"},
      {R"(["e","b"])", "invalid length 2, expected struct R2Config with 6 elements at line 1 column 9"},
  };
  for (const auto& c : cases) {
    auto r = r2::read_r2_config(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto broken = r2::read_r2_config("{\"endpoint\":");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  // Bounded nesting and numbers beyond double range are the parser's errors too, under any key.
  auto deep = r2::read_r2_config("{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(),
            "[json.exception.parse_error.101] parse error at line 1, column 517: syntax error while parsing "
            "value - "
            "nesting deeper than 512 levels");
  auto huge = r2::read_r2_config(R"({"x":1e400,"endpoint":"e"})");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "[json.exception.out_of_range.406] number overflow parsing '1e400'");
}

TEST(R2Config, WrittenFormHasNoCredentials) {
  r2::R2Config c{"https://e", "bkt", "AKID", "SECRET", "studio", "TOKEN"};
  EXPECT_EQ(r2::to_written_json(c).dump(), R"({"endpoint":"https://e","bucket":"bkt","folder":"studio"})");
}

TEST(R2Config, ClientLinesShowLengthsOnly) {
  r2::R2Config c{"https://acct.example", "bkt", "AKID12", "very-secret-value", "studio", ""};
  ::testing::internal::CaptureStdout();
  r2::Client client = r2::create_r2_client(c);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Creating R2 client with:\nEndpoint: https://acct.example\nBucket: bkt\n"
            "Access Key Length: 6\nSecret Key Length: 17\nSession Token Length : 0\n");
}

TEST(R2SyncHelpers, PureHelpers) {
  // The sync lists exactly the prefix under which an upload stores its keys.
  for (auto [event, folder, prefix] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"E1", "studio", "E1/studio/"},
                                                                      {"E1", "", "E1/"},
                                                                      {"E1", "/", "E1/"},
                                                                      {"E1", "/studio/", "E1/studio/"},
                                                                      {"/E1/", "a/b//", "E1/a/b/"}}) {
    EXPECT_EQ(r2::sync_prefix(event, folder), prefix) << event << " " << folder;
    EXPECT_EQ(services::file::build_object_key(event, folder, "x.jpg"), prefix + "x.jpg");
  }
  EXPECT_EQ(r2::last_path_component("E1/studio/2024/IMG_0001.JPG"), "IMG_0001.JPG");
  EXPECT_EQ(r2::last_path_component("E1\\win\\a.jpg"), "a.jpg");
  EXPECT_EQ(r2::last_path_component("E1/dir/"), "");
  EXPECT_EQ(r2::last_path_component("plain"), "plain");

  EXPECT_EQ(r2::rfc3339_utc("2024-05-01T10:20:30.000Z"), "2024-05-01T10:20:30Z");
  EXPECT_EQ(r2::rfc3339_utc("2024-05-01T10:20:30Z"), "2024-05-01T10:20:30Z");
  EXPECT_EQ(r2::rfc3339_utc("2024-05-01T10:20:30.120Z"), "2024-05-01T10:20:30.12Z");
  EXPECT_EQ(r2::rfc3339_utc("yesterday"), "yesterday");

  auto values = r2::hash_values(
      {{"md5_raw", "a"}, {"file-md5", "b"}, {"filehash", "c"}, {"camera", "d"}, {"XHASHX", "e"}});
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c", "e"}));
}
