#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "commands/dispatcher.hpp"
#include "shell/context.hpp"
#include "shell/router.hpp"
#include "shell/scripted_dialogs.hpp"

namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/corvane-router-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest()
      : context_(shell::build_generated_context()),
        dispatcher_(app_),
        router_(app_, dispatcher_, context_),
        queue_(tmp_.path / "dialogs.jsonl") {
    app_.set_data_dir(tmp_.path / "data");
    app_.set_dialogs(std::make_shared<shell::ScriptedDialogs>(queue_));
  }

  commands::Answer call(const std::string& cmd, const Json& args = Json::object(),
                        shell::CallOrigin origin = {"main", true}) {
    std::promise<commands::Answer> p;
    auto f = p.get_future();
    router_.invoke(origin, cmd, args.dump(), [&p](commands::Answer a) { p.set_value(std::move(a)); });
    return f.get();
  }

  void answer_next_dialog(const Json& answer) { std::ofstream(queue_, std::ios::app) << answer.dump() << "\n"; }

  std::string error_of(const commands::Answer& a) { return a ? "<success: " + a->dump() + ">" : a.error(); }

  TempDir tmp_;
  core::App app_;
  shell::Context context_;
  commands::Dispatcher dispatcher_;
  shell::Router router_;
  fs::path queue_;
};

TEST_F(RouterTest, NamesAndGrants) {
  auto info = call("get_system_info");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["cleanup_retention_days"], 30);
  EXPECT_EQ(error_of(call("nope")), "Command nope not found");
  EXPECT_EQ(error_of(call("plugin:nosuch|x")), "Command plugin:nosuch|x not found");
  EXPECT_EQ(error_of(call("plugin:fs")), "Command plugin:fs not found");
  EXPECT_EQ(error_of(call("plugin:fs|remove", {{"path", "/tmp/x"}})), "Command plugin:fs|remove not allowed by ACL");
  EXPECT_EQ(error_of(call("plugin:store|set")), "Command plugin:store|set not allowed by ACL");
  EXPECT_EQ(call("plugin:app|version").value(), "1.0.0");
  // Another window, or a page that is not ours, reaches neither the facilities nor the
  // application's commands.
  EXPECT_EQ(error_of(call("plugin:app|version", {}, {"other", true})), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(error_of(call("plugin:app|version", {}, {"main", false})), "Command plugin:app|version not allowed by ACL");
  EXPECT_EQ(error_of(call("get_system_info", {}, {"main", false})), "Command get_system_info not allowed by ACL");
  EXPECT_EQ(error_of(call("get_system_info", {}, {"popup", true})), "Command get_system_info not allowed by ACL");
}

TEST_F(RouterTest, ArgumentsOfFacilityCalls) {
  EXPECT_EQ(error_of(call("plugin:fs|read_file")),
            "invalid args `path` for command `read_file`: command read_file missing required key path");
  EXPECT_EQ(error_of(call("plugin:fs|read_file", {{"path", 5}})),
            "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(call("plugin:event|listen", {{"event", "bad name"}})),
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
  EXPECT_EQ(error_of(p.get_future().get()), "invalid args for command `plugin:app|version`: expected a JSON object");
  // The system would open a path only up to a NUL, so such text is refused before any check.
  EXPECT_EQ(error_of(call("plugin:fs|read_file", {{"path", std::string("/etc/passwd\0/../../x", 20)}})),
            "invalid args `path` for command `read_file`: invalid value: string \"/etc/passwd\\u0000/../../x\", "
            "expected a path without NUL");
  // Arguments nested without bound are refused as they are read, not copied.
  std::promise<commands::Answer> deep;
  router_.invoke({"main", true}, "plugin:dialog|open",
                 "{\"options\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
                 [&deep](commands::Answer r) { deep.set_value(std::move(r)); });
  EXPECT_EQ(error_of(deep.get_future().get()), "invalid args for command `plugin:dialog|open`: expected a JSON object");
}

TEST_F(RouterTest, PickedFoldersAndFilesOpenTheFsScope) {
  const auto root = tmp_.path / "photos";
  write(root / "a.heic", "A");
  write(root / "day2" / "b.heic", "B");
  write(tmp_.path / "secret.txt", "S");
  fs::create_symlink(tmp_.path / "secret.txt", root / "link.heic");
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
  EXPECT_EQ(read(root / "a.heic").value(), shell::base64_encode("A"));
  EXPECT_EQ(error_of(read(root / "day2" / "b.heic")), forbidden(root / "day2" / "b.heic"));
  // Links and ".." are resolved before the check.
  EXPECT_EQ(error_of(read(root / "link.heic")), forbidden(root / "link.heic"));
  EXPECT_EQ(error_of(read(root / ".." / "secret.txt")), forbidden(root / ".." / "secret.txt"));

  // The same folder with recursive access: everything below it.
  answer_next_dialog(root.string());
  call("plugin:dialog|open", {{"options", {{"directory", true}, {"recursive", true}}}});
  EXPECT_EQ(read(root / "day2" / "b.heic").value(), shell::base64_encode("B"));
  EXPECT_EQ(read(root / "day2" / ".." / "a.heic").value(), shell::base64_encode("A"));
  EXPECT_EQ(error_of(read(root / "link.heic")), forbidden(root / "link.heic"));
  EXPECT_EQ(error_of(read(tmp_.path / "photos2" / "x")), forbidden(tmp_.path / "photos2" / "x"));

  // Picked files, several at once: exactly those files.
  write(tmp_.path / "one.txt", "1");
  write(tmp_.path / "two.txt", "2");
  answer_next_dialog({(tmp_.path / "one.txt").string(), (tmp_.path / "two.txt").string()});
  auto files = call("plugin:dialog|open", {{"options", {{"multiple", true}}}});
  EXPECT_EQ(files.value(), Json({(tmp_.path / "one.txt").string(), (tmp_.path / "two.txt").string()}));
  EXPECT_EQ(read(tmp_.path / "two.txt").value(), shell::base64_encode("2"));
  EXPECT_EQ(error_of(read(tmp_.path / "secret.txt")), forbidden(tmp_.path / "secret.txt"));
}

TEST_F(RouterTest, WritesGoOnlyToTheSavedPath) {
  const auto report = tmp_.path / "out" / "report.csv";
  fs::create_directories(report.parent_path());
  auto write_text = [&](const fs::path& p) {
    return call("plugin:fs|write_text_file", {{"path", p.string()}, {"contents", "a,b\n"}});
  };
  EXPECT_EQ(error_of(write_text(report)), "forbidden path: " + report.string());
  answer_next_dialog(report.string());
  EXPECT_EQ(call("plugin:dialog|save", {{"options", {{"defaultPath", "report.csv"}}}}).value(), report.string());
  EXPECT_TRUE(write_text(report));
  std::ifstream in(report);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a,b\n");
  EXPECT_EQ(error_of(write_text(tmp_.path / "out" / "other.csv")),
            "forbidden path: " + (tmp_.path / "out" / "other.csv").string());
  EXPECT_FALSE(fs::exists(tmp_.path / "out" / "other.csv"));
}

TEST_F(RouterTest, MessageBoxesAreShownWithTheirKind) {
  EXPECT_EQ(call("plugin:dialog|message", {{"message", "Done"}, {"title", "Upload"}, {"kind", "error"}}).value(),
            nullptr);
  std::ifstream seen(queue_.string() + ".seen");
  std::string line;
  std::getline(seen, line);
  EXPECT_EQ(Json::parse(line), Json({{"dialog", "message"}, {"title", "Upload"}, {"message", "Done"}, {"kind", "error"}}));
}

}  // namespace
