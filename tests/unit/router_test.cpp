#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>

#include "command_harness.hpp"
#include "shell/answer.hpp"
#include "shell/context.hpp"
#include "shell/gtk/bridge_script.hpp"
#include "shell/router.hpp"
#include "shell/scripted_dialogs.hpp"
#include "util/base64.hpp"

using testing_support::IsOk;
using testing_support::write_file;

namespace {

namespace fs = std::filesystem;

class RouterTest : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  RouterTest()
      : context_(shell::build_generated_context()),
        router_(app(), dispatcher(), context_),
        queue_(home().path() / "dialogs.jsonl") {
    app().set_dialogs(std::make_shared<shell::ScriptedDialogs>(queue_));
  }

  commands::Answer call(const std::string& cmd, const Json& args = Json::object(),
                        shell::CallOrigin origin = {"main", true}) {
    std::promise<commands::Answer> p;
    auto f = p.get_future();
    router_.invoke(origin, cmd, args.dump(), [&p](commands::Answer a) { p.set_value(std::move(a)); });
    return f.get();
  }

  void answer_next_dialog(const Json& answer) {
    std::ofstream(queue_, std::ios::app) << answer.dump() << "\n";
  }

  std::string error_of(const commands::Answer& a) { return a ? "<success: " + a->dump() + ">" : a.error(); }

  shell::Context context_;
  shell::Router router_;
  fs::path queue_;
};

TEST_F(RouterTest, NamesAndGrants) {
  auto info = call("get_system_info");
  ASSERT_THAT(info, IsOk());
  EXPECT_EQ((*info)["cleanup_retention_days"], 30);
  EXPECT_EQ(error_of(call("nope")), "Command nope not found");
  EXPECT_EQ(error_of(call("plugin:nosuch|x")), "Command plugin:nosuch|x not found");
  EXPECT_EQ(error_of(call("plugin:fs")), "Command plugin:fs not found");
  EXPECT_EQ(error_of(call("plugin:fs|remove", {{"path", "/tmp/x"}})),
            "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(error_of(call("plugin:store|set")), "Command plugin:store|set not allowed by ACL");
  EXPECT_EQ(call("plugin:app|version").value(), "1.0.0");
  // Another window, or a page that is not ours, reaches neither the facilities nor the
  // application's commands.
  EXPECT_EQ(error_of(call("plugin:app|version", {}, {"other", true})),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(error_of(call("plugin:app|version", {}, {"main", false})),
            "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(error_of(call("get_system_info", {}, {"main", false})),
            "Command get_system_info not allowed by ACL");
  EXPECT_EQ(error_of(call("get_system_info", {}, {"popup", true})),
            "Command get_system_info not allowed by ACL");
}

TEST_F(RouterTest, ArgumentsOfFacilityCalls) {
  EXPECT_EQ(error_of(call("plugin:fs|read_file")),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  EXPECT_EQ(error_of(call("plugin:fs|read_file", {{"path", 5}})),
            "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(
      error_of(call("plugin:event|listen", {{"event", "bad name"}})),
      "invalid args `event` for command `listen`: Event name must include only alphanumeric characters, "
      "`-`, `/`, `:` and `_`.");
  auto a = call("plugin:event|listen", {{"event", "compression-progress"}});
  auto b = call("plugin:event|listen", {{"event", "upload-pipeline-progress"}});
  ASSERT_TRUE(a && b);
  EXPECT_LT(a->get<std::uint64_t>(), b->get<std::uint64_t>());
  EXPECT_TRUE(call("plugin:event|unlisten", {{"event", "compression-progress"}, {"eventId", *a}}));
  std::promise<commands::Answer> p;
  router_.invoke({"main", true}, "plugin:app|version", std::vector<std::uint8_t>{1, 2},
                 [&p](commands::Answer r) { p.set_value(std::move(r)); });
  EXPECT_EQ(error_of(p.get_future().get()),
            "invalid args for command `plugin:app|version`: expected a JSON object");
  // The system would open a path only up to a NUL, so such text is refused before any check.
  EXPECT_EQ(
      error_of(call("plugin:fs|read_file", {{"path", std::string("/etc/passwd\0/../../x", 20)}})),
      "invalid args `path` for command `read_file`: invalid value: string \"/etc/passwd\\u0000/../../x\", "
      "expected a path without NUL");
  // Arguments nested without bound are refused as they are read, not copied.
  std::promise<commands::Answer> deep;
  router_.invoke({"main", true}, "plugin:dialog|open",
                 "{\"options\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
                 [&deep](commands::Answer r) { deep.set_value(std::move(r)); });
  EXPECT_EQ(error_of(deep.get_future().get()),
            "invalid args for command `plugin:dialog|open`: expected a JSON object");
}

TEST_F(RouterTest, PickedFoldersAndFilesOpenTheFsScope) {
  const auto root = home().path() / "photos";
  write_file(root / "a.heic", "A");
  write_file(root / "day2" / "b.heic", "B");
  write_file(home().path() / "secret.txt", "S");
  fs::create_symlink(home().path() / "secret.txt", root / "link.heic");
  auto read = [&](const fs::path& p) { return call("plugin:fs|read_file", {{"path", p.string()}}); };
  auto forbidden = [](const fs::path& p) { return "forbidden path: " + p.string(); };

  EXPECT_EQ(error_of(read(root / "a.heic")), forbidden(root / "a.heic"));

  // Cancelled: nothing changes.
  answer_next_dialog(nullptr);
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}).value(), nullptr);
  EXPECT_EQ(error_of(read(root / "a.heic")), forbidden(root / "a.heic"));

  // A folder without recursive access: its own entries only.
  answer_next_dialog(root.string());
  EXPECT_EQ(call("plugin:dialog|open", {{"options", {{"directory", true}}}}).value(), root.string());
  EXPECT_EQ(read(root / "a.heic").value(), util::base64_encode("A"));
  EXPECT_EQ(error_of(read(root / "day2" / "b.heic")), forbidden(root / "day2" / "b.heic"));
  // Links and ".." are resolved before the check.
  EXPECT_EQ(error_of(read(root / "link.heic")), forbidden(root / "link.heic"));
  EXPECT_EQ(error_of(read(root / ".." / "secret.txt")), forbidden(root / ".." / "secret.txt"));

  // The same folder with recursive access: everything below it.
  answer_next_dialog(root.string());
  call("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_EQ(read(root / "day2" / "b.heic").value(), util::base64_encode("B"));
  EXPECT_EQ(read(root / "day2" / ".." / "a.heic").value(), util::base64_encode("A"));
  EXPECT_EQ(error_of(read(root / "link.heic")), forbidden(root / "link.heic"));
  EXPECT_EQ(error_of(read(home().path() / "photos2" / "x")), forbidden(home().path() / "photos2" / "x"));

  // Picked files, several at once: exactly those files.
  write_file(home().path() / "one.txt", "1");
  write_file(home().path() / "two.txt", "2");
  answer_next_dialog({(home().path() / "one.txt").string(), (home().path() / "two.txt").string()});
  auto files = call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(files.value(),
            Json({(home().path() / "one.txt").string(), (home().path() / "two.txt").string()}));
  EXPECT_EQ(read(home().path() / "two.txt").value(), util::base64_encode("2"));
  EXPECT_EQ(error_of(read(home().path() / "secret.txt")), forbidden(home().path() / "secret.txt"));
}

TEST_F(RouterTest, WritesGoOnlyToTheSavedPath) {
  const auto report = home().path() / "out" / "report.csv";
  fs::create_directories(report.parent_path());
  auto write_text = [&](const fs::path& p) {
    return call("plugin:fs|write_text_file", {{"path", p.string()}, {"contents", "a,b\n"}});
  };
  EXPECT_EQ(error_of(write_text(report)), "forbidden path: " + report.string());
  answer_next_dialog(report.string());
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "report.csv"}}}}).value(),
            report.string());
  EXPECT_TRUE(write_text(report));
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n");
  EXPECT_EQ(error_of(write_text(home().path() / "out" / "other.csv")),
            "forbidden path: " + (home().path() / "out" / "other.csv").string());
  EXPECT_FALSE(fs::exists(home().path() / "out" / "other.csv"));
}

TEST_F(RouterTest, MessageBoxesAreShownWithTheirKind) {
  EXPECT_EQ(
      call("plugin:dialog|message", {{"message", "Done"}, {"title", "Upload"}, {"kind", "error"}}).value(),
      nullptr);
  std::ifstream seen(queue_.string() + ".seen");
  std::string line;
  std::getline(seen, line);
  EXPECT_EQ(Json::parse(line),
            Json({{"dialog", "message"}, {"title", "Upload"}, {"message", "Done"}, {"kind", "error"}}));
}

// The page's wrapper reads exactly these texts; invalid UTF-8 (a file name from disk) must not
// make the answer fail.
TEST(AnswerText, EnvelopesOfValuesAndErrors) {
  const std::pair<commands::Answer, std::string> cases[] = {
      {Json({{"b", 1}, {"a", nullptr}}), R"({"ok":true,"value":{"b":1,"a":null}})"},
      {Json::array({"x.jpg", "\xff.jpg"}), "{\"ok\":true,\"value\":[\"x.jpg\",\"\xef\xbf\xbd.jpg\"]}"},
      {Json(nullptr), R"({"ok":true,"value":null})"},
      {std::unexpected(std::string("Session not found")), R"({"ok":false,"error":"Session not found"})"},
      {std::unexpected(std::string("bad \xc3")), "{\"ok\":false,\"error\":\"bad \xef\xbf\xbd\"}"},
  };
  for (const auto& [answer, text] : cases) EXPECT_EQ(shell::answer_text(answer), text);
}

// The answer text is written without the generic serializer where it can be; its bytes stay the
// serializer's for every kind of value.
TEST(AnswerText, SameBytesAsTheSerializer) {
  Json value = Json::array(
      {Json::object({{"id", 7},
                     {"file_name", "IMG_0001.jpg"},
                     {"reason", nullptr},
                     {"size", 18446744073709551615ull}}),
       Json::object({{"quote\"key", "say \"hi\"\\"},
                     {"tab", "a\tb\n\x01\x1f\x7f"},
                     {"utf8", "caf\xc3\xa9 \xe2\x9c\x93"}}),
       Json::object({{"bad", "x\xff\xc3"}, {"neg", -42}, {"min", INT64_MIN}, {"float", 0.1}, {"big", 1e300}}),
       Json::array({true, false, Json::array(), Json::object(), "", 0, -0.0})});
  EXPECT_EQ(shell::answer_text(value),
            R"({"ok":true,"value":)" + value.dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
}

// The answer's text goes into the page as a single-quoted literal, escaped inside the text's
// own buffer from its end backwards: with room to spare in the buffer and without.
TEST(AnswerScript, EscapesTheLiteralsTerminatorsWhereverTheyStand) {
  const std::string head = "window.__CORVANE_INTERNALS__&&window.__CORVANE_INTERNALS__.answer('ab12',7,'";
  std::string pattern = "{\"p\":\"a'b\\\\c\"}\n\r\xe2\x80\xa8x\xe2\x80\xa9";
  std::string escaped = "{\"p\":\"a\\'b\\\\\\\\c\"}\\n\\r\\u2028x\\u2029";
  std::string many, many_escaped;
  for (int i = 0; i < 20000; ++i) {
    many += pattern + std::to_string(i);
    many_escaped += escaped + std::to_string(i);
  }
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {R"({"ok":true,"value":[1,2]})", R"({"ok":true,"value":[1,2]})"},
      {pattern, escaped},
      {"'", "\\'"},
      {"\xe2\x80\xa8", "\\u2028"},
      // Other characters of those bytes stay: U+00A8, a sequence cut short, a lead byte before one.
      {"\xc2\xa8\xc2\xa9 \xe2\x80", "\xc2\xa8\xc2\xa9 \xe2\x80"},
      {"\xe2\xe2\x80\xa9\xe2", "\xe2\\u2029\xe2"},
      {many, many_escaped},
  };
  for (const auto& [text, literal] : cases) {
    EXPECT_EQ(shell::gtk::answer_script("ab12", 7, text), head + literal + "')");
    std::string roomy;
    roomy.reserve(text.size() * 2 + 200);
    roomy = text;
    EXPECT_EQ(shell::gtk::answer_script("ab12", 7, std::move(roomy)), head + literal + "')");
  }
}

}  // namespace
