/*
 * Checks the table of commands and the dispatcher that takes a command's name and payload text,
 * reads the arguments and runs the command. The registry tests look at the descriptions alone:
 * names, run modes, arguments, and the TypeScript made from them for the page. The fixture tests
 * send real payloads through the harness and compare the answers and their error texts. Many loops
 * run over the registry itself, so a newly registered command is covered without being added here.
 * A sent command gives an optional that is empty for an unknown name, and inside it either a value
 * or an error text.
 */
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "command_harness.hpp"

namespace {

class DispatcherTest : public ::testing::Test, protected testing_support::CommandHarness {
 protected:
  DispatcherTest() : CommandHarness("") {}
};

const std::vector<commands::Command>& all_commands() { return commands::registry().commands(); }

// Fills the arguments in front of the one under test, so these have to pass their readers or the
// error would name the wrong argument. Null comes first because an optional argument of whatever
// type takes it. The record of compress_folder_fast needs its six fields, so an empty object would
// be refused there.
Json valid_value(const std::string& command, const commands::ArgInfo& a) {
  if (a.optional) return nullptr;
  if (a.type == "string" || a.type == "path") return "x";
  if (a.type == "u32" || a.type == "i64") return 1;
  if (a.type == "ThreadingMode") return "Balanced";
  if (a.type.ends_with("[]")) return Json::array();
  if (command == "compress_folder_fast")
    return Json::parse(
        R"({"files":[],"total_count":0,"jpeg_count":0,"total_size":0,"skipped_files":[],"total_files_scanned":0})");
  return Json::object();  // a record
}

// Gives a value that the type's reader must refuse. Null is never used, as an optional argument
// would accept it. Some values are wrong only in range or content: 256 is one above the largest
// u8, and the path list has a good first element, so each element must be checked. Texts with a
// NUL are built with their length, 28 and 11, since a C string would stop at the NUL.
Json wrong_value(const commands::ArgInfo& a) {
  if (a.type == "string") return 5;
  // The system would take a path only up to a NUL, so text holding one is refused.
  if (a.type == "path") return std::string("/tmp/a.jpg\0/../../etc/passwd", 28);
  if (a.type == "path[]") return Json::array({"/tmp/a.jpg", std::string("/tmp/b\0.jpg", 11)});
  if (a.type == "u32") return a.optional ? Json("1") : Json(-1);
  if (a.type == "u64") return 1.5;
  if (a.type == "i64") return 5.5;
  if (a.type == "bool") return "yes";
  if (a.type == "ThreadingMode") return 3;
  if (a.type == "string[]") return "x";
  if (a.type == "u8[]") return Json::array({256});
  return "x";  // a record or a list of records
}

}  // namespace

TEST(CommandRegistry, HoldsTheSixtyThreeNamesWithFiveSynchronous) {
  std::set<std::string> names, sync;
  for (const auto& s : all_commands()) {
    names.insert(s.name);
    if (s.run == commands::RunMode::Sync) sync.insert(s.name);
  }
  // The 63 commands of the page and the shell, and the three of the remembered password.
  EXPECT_EQ(names.size(), 66u);
  // The set drops repeats and the list does not, so equal counts show that no name is registered
  // twice.
  EXPECT_EQ(all_commands().size(), 66u);
  for (const char* extra :
       {"save_remembered_password", "load_remembered_password", "forget_remembered_password"})
    EXPECT_TRUE(names.contains(extra)) << extra;
  // Compared as a whole set: a command that changes its run mode, in either direction, fails here
  // until this list is changed with it.
  EXPECT_EQ(sync, (std::set<std::string>{"list_files", "cancel_upload", "pause_large_upload",
                                         "cancel_large_upload", "resume_large_upload_flag"}));
}

TEST(CommandRegistry, PrintsTheCommandsWithTheirArguments) {
  for (const auto& c : all_commands()) {
    std::string line = c.name + (c.run == commands::RunMode::Sync ? " (sync)" : "") + ":";
    for (const auto& a : c.args) line += " " + a.key + (a.optional ? "?" : "") + ": " + a.type + ";";
    // The printed list is there to be read in the test's output, with "?" after an optional
    // argument; the checks below cover one command only.
    std::printf("%s\n", line.c_str());
  }
  const commands::Command* files = commands::registry().find("get_session_files");
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->args.size(), 2u);
  EXPECT_EQ(files->args[0].key, "sessionId");
  EXPECT_FALSE(files->args[0].optional);
  EXPECT_EQ(files->args[1].key, "statusFilter");
  EXPECT_TRUE(files->args[1].optional);
}

TEST_F(DispatcherTest, EveryArgumentOfEveryCommandRefusesAWrongType) {
  int checked = 0;
  for (const auto& entry : all_commands()) {
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
      Json args = Json::object();
      // Arguments are read in declared order and reading stops at the first bad one. So the
      // earlier ones are valid, and the later ones can be left out without hiding the error that
      // is expected.
      for (std::size_t k = 0; k < i; ++k) args[entry.args[k].key] = valid_value(entry.name, entry.args[k]);
      args[entry.args[i].key] = wrong_value(entry.args[i]);
      auto answer = send(entry.name, args.dump());
      // The outer optional tells whether the name is known, the inner value whether the command
      // accepted its arguments.
      ASSERT_TRUE(answer.has_value()) << entry.name;
      ASSERT_FALSE(answer->has_value()) << entry.name << " accepted a wrong " << entry.args[i].key;
      std::string prefix = "invalid args `" + entry.args[i].key + "` for command `" + entry.name + "`: ";
      // rfind with position 0 matches only at the start. The rest of the message depends on the
      // type and is not compared.
      EXPECT_EQ(answer->error().rfind(prefix, 0), 0u) << answer->error();
      ++checked;
    }
  }
  // If the registry were empty or its arguments undescribed, the loops would pass without checking
  // anything; this catches that.
  EXPECT_GT(checked, 60);
}

TEST_F(DispatcherTest, MissingKeysBytesPayloadsAndUnknownNames) {
  auto missing = send("get_session_details", "{}");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->error(),
            "invalid args `sessionId` for command `get_session_details`: command get_session_details missing "
            "required key sessionId");

  // A bytes payload has no keys, so the first argument that is looked up reports the kind of
  // payload and not a missing key.
  auto bytes = send("discover_files", std::vector<std::uint8_t>{1, 2, 3});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      bytes->error(),
      "invalid args `directory` for command `discover_files`: command discover_files expected a value for "
      "key directory but the IPC call used a bytes payload");

  // Names must match exactly, in letter case and without a trailing space. An unknown name gives
  // an empty optional and not an error text.
  EXPECT_FALSE(send("List_Files", "{}"));
  EXPECT_FALSE(send("list_files ", "{}"));
  EXPECT_FALSE(send("plugin:fs|read_file", "{}"));

  // Negative values pass the i64 reader and reach the command.
  auto negative = send("cleanup_old_sessions", Json::parse(R"({"olderThanDays":-5})").dump());
  ASSERT_TRUE(negative);
  // Whether the command itself succeeds is left open; a failure just must not be an argument
  // error.
  if (!negative->has_value()) {
    EXPECT_EQ(negative->error().find("invalid args"), std::string::npos);
  }
}

TEST_F(DispatcherTest, SynchronousCommandsAnswerOnTheCallingThread) {
  auto cancel = exchange("cancel_upload", std::string("{}"));
  ASSERT_TRUE(cancel.known);
  // The answer must be there before the call returns, since a synchronous command runs on the
  // caller's thread and not as a task.
  EXPECT_TRUE(cancel.answered_in_call);
  EXPECT_TRUE(cancel.answer.has_value());
  EXPECT_TRUE(app().state<commands::upload::CancelFlag>()->flag->load());

  send("pause_large_upload", "{}");
  EXPECT_TRUE(app().state<state::LargeUploadPauseFlag>()->flag->load());
  // Comes after the pause has set the flag, so the false checked next is the work of this command
  // and not the starting value.
  send("resume_large_upload_flag", "{}");
  EXPECT_FALSE(app().state<state::LargeUploadPauseFlag>()->flag->load());
  send("cancel_large_upload", "{}");
  EXPECT_TRUE(app().state<state::LargeUploadCancelFlag>()->flag->load());
}

TEST_F(DispatcherTest, ListsTheCommandsNotBuiltYet) {
  auto unbuilt = dispatcher().unbuilt();
  std::string list;
  for (const auto& n : unbuilt) list += " " + n;
  std::printf("commands not built yet (%zu):%s\n", unbuilt.size(), list.c_str());
  // With nothing left to build, the list is empty and the test passes without sending anything.
  for (const auto& n : unbuilt) {
    const commands::Command* entry = commands::registry().find(n);
    ASSERT_NE(entry, nullptr) << n;
    // Commands with arguments are passed over, as an empty object could give an argument error
    // before the "not built yet" answer.
    if (!entry->args.empty()) continue;
    auto answer = send(n, "{}");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error(), "Command " + n + " is not built yet");
  }
}

TEST(SharedState, RefusesASecondObjectOfOneType) {
  core::SharedState r;
  // Registers the default objects first, the compression cancel flag among them, so the call below
  // is the second for its type.
  r.manage_defaults();
  try {
    r.manage(std::make_shared<state::CompressionCancelFlag>());
    FAIL() << "registered twice";
  } catch (const std::logic_error& e) {
    // The type's name in the message is a text of its own, with a prefix that the C++ name used
    // above does not have.
    EXPECT_STREQ(e.what(),
                 "state for type 'lumenpost_lib::state::CompressionCancelFlag' is already being managed");
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNeverQuoteASecret) {
  // "\q" is not a valid JSON escape, so parsing fails inside the password, where a parser's
  // message could quote what it has just read.
  auto malformed = send("save_remembered_password",
                        std::string(R"({"eventId":"e","username":"u","password":"hunter2\q"})"));
  ASSERT_TRUE(malformed);
  ASSERT_FALSE(malformed->has_value());
  EXPECT_EQ(malformed->error().find("hunter2"), std::string::npos) << malformed->error();
  // The error says just "integer" here, while readers of other arguments put the refused value
  // into their message.
  auto number = send("save_remembered_password",
                     Json::parse(R"({"eventId":"e","username":"u","password":987654})").dump());
  ASSERT_TRUE(number);
  EXPECT_EQ(number->error(),
            "invalid args `password` for command `save_remembered_password`: invalid type: integer, expected "
            "a string");
  // The config is JSON text inside a JSON string. The outer text is valid and only the inner one
  // has the bad escape, so this covers the second parse.
  auto config = send("sync_metadata",
                     Json::parse(R"({"config":"{\"secret_key\":\"s3cr3t\\q\"}","eventId":"E1"})").dump());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->error().find("s3cr3t"), std::string::npos) << config->error();
}

// Argument text nested without bound would overflow the stack of any walk over the value,
// and a number beyond double range cannot be held: both are argument errors wherever they
// stand, ignored keys included, for task and synchronous commands alike.
TEST_F(DispatcherTest, ArgumentTextTooDeepOrOutOfRangeIsAnArgumentError) {
  // `levels` arrays (or objects) inside the top-level object, under an ignored key.
  auto nested = [](std::size_t levels, bool objects, const std::string& rest) {
    std::string open = objects ? "{\"b\":" : "[", close = objects ? "}" : "]";
    std::string text = "{\"a\":";
    for (std::size_t i = 0; i < levels; ++i) text += open;
    // An innermost object needs a value after its key, while an innermost array may stay empty.
    if (objects) text += "1";
    for (std::size_t i = 0; i < levels; ++i) text += close;
    return text + "," + rest + "}";
  };
  const std::string deep_error =
      "invalid args `olderThanDays` for command `cleanup_old_sessions`: [json.exception.parse_error.101] "
      "parse "
      "error at line 1, column {}: syntax error while parsing value - nesting deeper than 512 levels";
  // The top-level object is the first level; the 512th bracket opens level 513.
  for (bool objects : {false, true}) {
    // 20000 levels must fail at the same column as 512, which shows that reading stops at the
    // limit and does not go through the whole text first.
    for (std::size_t levels : {512u, 20000u}) {
      auto a = send("cleanup_old_sessions", nested(levels, objects, R"("olderThanDays":1)"));
      ASSERT_TRUE(a);
      ASSERT_FALSE(a->has_value()) << levels;
      // The text {"a": takes 5 characters. For arrays the 512th bracket is then at 5 + 512 = 517.
      // For objects each level takes 5 characters, so 511 full levels and one more brace give 5 +
      // 2555 + 1 = 2561.
      std::size_t column = 5 + (objects ? 5 * 511 + 1 : 512);
      EXPECT_EQ(a->error(), fmt::format(fmt::runtime(deep_error), column)) << objects << " " << levels;
    }
    // 511 levels inside the top-level object make 512, the deepest text that is still accepted.
    auto within = send("cleanup_old_sessions", nested(511, objects, R"("olderThanDays":1)"));
    ASSERT_TRUE(within);
    if (!within->has_value()) {
      EXPECT_EQ(within->error().find("invalid args"), std::string::npos) << within->error();
    }
  }

  const std::string folder = home().path().string();
  // dump() adds the quotes and escapes the folder's path. The directory itself is valid, so the
  // error can come only from the number under the ignored key x.
  auto sync = send("list_files", R"({"directory":)" + Json(folder).dump() + R"(,"x":1e400})");
  ASSERT_TRUE(sync);
  ASSERT_FALSE(sync->has_value());
  EXPECT_EQ(
      sync->error(),
      "invalid args `directory` for command `list_files`: [json.exception.out_of_range.406] number overflow "
      "parsing '1e400'");
  // The same rule for a command that runs as a task, with a negative number two levels down.
  auto task = send("cleanup_old_sessions", R"({"olderThanDays":1,"x":{"y":[-1e400]}})");
  ASSERT_TRUE(task);
  ASSERT_FALSE(task->has_value());
  EXPECT_EQ(
      task->error(),
      "invalid args `olderThanDays` for command `cleanup_old_sessions`: [json.exception.out_of_range.406] "
      "number overflow parsing '-1e400'");
  // A number that rounds to zero is a number.
  auto tiny = send("list_files", R"({"directory":)" + Json(folder).dump() + R"(,"x":1e-400})");
  ASSERT_TRUE(tiny);
  EXPECT_TRUE(tiny->has_value()) << tiny->error();
}

// The page's types follow the descriptions: optional arguments may be missing or null, records
// are named interfaces, enums unions of their texts, byte lists number[], raw JSON unknown.
TEST(CommandRegistry, TypeScriptOfArgumentsAndAnswers) {
  struct Case {
    const char* command;
    const char* args;
    const char* result;
  };
  for (const Case& c : std::vector<Case>{
           {"get_session_files", "{\n  sessionId: string;\n  statusFilter?: string | null;\n}",
            "OperationFile[]"},
           {"apply_threading_preset", "{\n  threadingMode: ThreadingMode;\n  maxThreads?: number | null;\n}",
            "EnhancedCompressionConfig"},
           {"save_heic_converted_file",
            "{\n  outputFolder: string;\n  relativePath: string;\n  fileName: string;\n  data: number[];\n  "
            "sourcePath?: string | null;\n}",
            "string"},
           {"load_remembered_password", "{\n  eventId: string;\n  username: string;\n}", "string | null"},
           {"get_threading_presets", "{\n}", "unknown"},
           {"reset_database", "{\n}", "null"},
       }) {
    const commands::Command* cmd = commands::registry().find(c.command);
    ASSERT_NE(cmd, nullptr) << c.command;
    commands::TypeDefs defs;
    // Both calls return the text of the type and also enter the named types it uses into defs,
    // which is why the definitions are passed in.
    EXPECT_EQ(cmd->ts_args(defs), c.args) << c.command;
    EXPECT_EQ(cmd->ts_result(defs), c.result) << c.command;
  }
  commands::TypeDefs defs;
  // Called only for what it puts into defs. FileStatus is not named in the result type itself and
  // gets there through the members of OperationFile.
  commands::registry().find("get_session_files")->ts_result(defs);
  EXPECT_EQ(defs["FileStatus"], "export type FileStatus = \"success\" | \"failed\" | \"skipped\";\n");
  // A member of an answer that may be empty is written as null but never left out, so it has no
  // "?", unlike an optional argument.
  EXPECT_NE(defs["OperationFile"].find("  reason: string | null;\n"), std::string::npos)
      << defs["OperationFile"];
}

// Every event the page listens to is listed with its payload record, and the payload's page
// type names the members the native side writes, in the same order.
TEST(CommandRegistry, EventsWithTheirPayloadTypes) {
  commands::TypeDefs defs;
  std::vector<std::pair<std::string, std::string>> events;
  for (const auto& e : commands::registry().events()) events.emplace_back(e.name, e.ts_payload(defs));
  // The whole list is compared, order included, so an added, renamed or moved event has to be
  // changed here as well.
  EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                        {"compression-progress", "CompressionProgress"},
                        {"compression-complete", "CompressionSummary"},
                        {"upload-pipeline-progress", "UploadPipelineProgress"},
                        {"large-upload-progress", "LargeUploadProgress"},
                        {"large-upload-overall", "LargeUploadOverallProgress"},
                        {"log://log", "LogLine"},
                    }));
  EXPECT_EQ(defs["UploadPipelineProgress"],
            "export interface UploadPipelineProgress {\n  progress: number;\n  discovered: number;\n"
            "  processed: number;\n  checked: number;\n  uploaded: number;\n  skipped: number;\n"
            "  failed: number;\n  total: number;\n  current_file: string | null;\n  stage: string;\n}\n");
  EXPECT_EQ(defs["LargeUploadOverallProgress"],
            "export interface LargeUploadOverallProgress {\n  active_uploads: number;\n  completed: number;\n"
            "  failed: number;\n  total: number;\n  status: string;\n}\n");
  EXPECT_EQ(defs["LogLine"], "export interface LogLine {\n  level: number;\n  message: string;\n}\n");
}
