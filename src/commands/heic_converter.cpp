// The native side of the page's HEIC conversion: its settings, the folder walk, saving
// converted files, the operation session that brackets a run, and the per-file records
// with the already-converted checks. The page decodes and encodes; these commands keep
// the books.
//
// The session and record commands each open their own `Database` and drop it before
// answering; they hold no state between calls, apart from the process-wide mark that keeps
// a running HEIC session out of the stuck-session repair until it is completed or
// cancelled. A run is opened by the start command and reopened from its id to finish it.
#include <fmt/format.h>

#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "records/discovery.hpp"
#include "records/history.hpp"
#include "records/settings.hpp"
#include "commands/db.hpp"
#include "services/db/database.hpp"
#include "services/exif/carried_exif.hpp"
#include "services/file/save_converted.hpp"
#include "services/file/scan.hpp"
#include "services/operation/run.hpp"
#include "core/log.hpp"

namespace commands::heic_converter {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::heic_converter";

using describe::member;
using describe::Path;

struct SaveHeicConversionSettingsArgs {
  records::HeicConversionConfig config;
};
constexpr auto describe_record(std::type_identity<SaveHeicConversionSettingsArgs>) {
  return describe::record("SaveHeicConversionSettingsArgs",
                          member("config", &SaveHeicConversionSettingsArgs::config));
}

struct DirectoryArgs {
  std::string directory;
};
constexpr auto describe_record(std::type_identity<DirectoryArgs>) {
  return describe::record("DirectoryArgs", member("directory", &DirectoryArgs::directory, Path{}));
}

struct SaveHeicConvertedFileArgs {
  std::string outputFolder;
  std::string relativePath;
  std::string fileName;
  std::vector<std::uint8_t> data;
  // The HEIC photo the bytes were made from, whose EXIF the saved file carries; without it
  // the bytes are saved as they came.
  std::optional<std::string> sourcePath;
};
constexpr auto describe_record(std::type_identity<SaveHeicConvertedFileArgs>) {
  using A = SaveHeicConvertedFileArgs;
  return describe::record("SaveHeicConvertedFileArgs", member("outputFolder", &A::outputFolder, Path{}),
                          member("relativePath", &A::relativePath, Path{}),
                          member("fileName", &A::fileName, Path{}), member("data", &A::data),
                          member("sourcePath", &A::sourcePath, Path{}));
}

struct StartHeicConversionSessionArgs {
  std::string inputFolder;
  std::string outputFolder;
  std::uint32_t totalFiles = 0;
  std::string config;
};
constexpr auto describe_record(std::type_identity<StartHeicConversionSessionArgs>) {
  using A = StartHeicConversionSessionArgs;
  return describe::record("StartHeicConversionSessionArgs", member("inputFolder", &A::inputFolder, Path{}),
                          member("outputFolder", &A::outputFolder, Path{}),
                          member("totalFiles", &A::totalFiles), member("config", &A::config));
}

struct CompleteHeicConversionSessionArgs {
  std::string sessionId;
  records::HeicConversionBatchResult result;
};
constexpr auto describe_record(std::type_identity<CompleteHeicConversionSessionArgs>) {
  using A = CompleteHeicConversionSessionArgs;
  return describe::record("CompleteHeicConversionSessionArgs", member("sessionId", &A::sessionId),
                          member("result", &A::result, Unique{}));
}

struct SessionIdArgs {
  std::string sessionId;
};
constexpr auto describe_record(std::type_identity<SessionIdArgs>) {
  return describe::record("SessionIdArgs", member("sessionId", &SessionIdArgs::sessionId));
}

struct RecordHeicConversionArgs {
  records::HeicConversionRecord record;
};
constexpr auto describe_record(std::type_identity<RecordHeicConversionArgs>) {
  return describe::record("RecordHeicConversionArgs",
                          member("record", &RecordHeicConversionArgs::record, Unique{}));
}

struct IsHeicFileConvertedArgs {
  std::string inputFolder;
  std::string outputFolder;
  std::string inputFilePath;
};
constexpr auto describe_record(std::type_identity<IsHeicFileConvertedArgs>) {
  using A = IsHeicFileConvertedArgs;
  return describe::record("IsHeicFileConvertedArgs", member("inputFolder", &A::inputFolder, Path{}),
                          member("outputFolder", &A::outputFolder, Path{}),
                          member("inputFilePath", &A::inputFilePath, Path{}));
}

struct GetAlreadyConvertedHeicFilesArgs {
  std::string inputFolder;
  std::string outputFolder;
  std::vector<std::string> inputFilePaths;
};
constexpr auto describe_record(std::type_identity<GetAlreadyConvertedHeicFilesArgs>) {
  using A = GetAlreadyConvertedHeicFilesArgs;
  return describe::record("GetAlreadyConvertedHeicFilesArgs", member("inputFolder", &A::inputFolder, Path{}),
                          member("outputFolder", &A::outputFolder, Path{}),
                          member("inputFilePaths", &A::inputFilePaths, Path{}));
}

std::expected<records::HeicConversionConfig, std::string> load_heic_conversion_settings(Context& c, NoArgs&) {
  return settings::load(c.app, settings::kHeicConversion);
}

std::expected<void, std::string> save_heic_conversion_settings(Context& c,
                                                               SaveHeicConversionSettingsArgs& a) {
  return settings::save(c.app, settings::kHeicConversion, a.config);
}

// Walks inside the command's own task.
std::expected<records::HeicDiscoveryResult, std::string> discover_heic_files(Context&, DirectoryArgs& a) {
  const auto& directory = a.directory;
  auto result = services::file::scan_heic_files(directory);
  if (!result) return std::unexpected(services::file::folder_error_text(result.error()));
  return std::move(*result);
}

std::expected<std::string, std::string> save_heic_converted_file(Context&, SaveHeicConvertedFileArgs& a) {
  // Metadata that cannot be carried costs the metadata only: the pixels are saved all the same.
  if (a.sourcePath)
    if (auto carried = services::exif::carry_heif_exif(*a.sourcePath, a.data); !carried)
      core::log::warn(kLog, "EXIF of {} not carried into {}: {}", *a.sourcePath, a.fileName, carried.error());
  auto saved = services::file::save_converted_file(a.outputFolder, a.relativePath, a.fileName, a.data);
  if (!saved) {
    const char* prefix = saved.error().step == services::file::SaveError::Step::CreateDir
                             ? "Failed to create output directory: "
                             : "Failed to write file: ";
    return std::unexpected(prefix + saved.error().text);
  }
  core::log::info(kLog, "Saved converted file: {}", *saved);
  return std::move(*saved);
}

// --- Conversion sessions ---

std::expected<std::string, std::string> start_heic_conversion_session(Context& c,
                                                                      StartHeicConversionSessionArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  services::operation::OperationRun run(c.app, std::move(*db));
  // `config` is the page's settings text, stored as sent and never parsed.
  if (auto w = run.open(records::OperationType::HeicConversion, {.input_folder = a.inputFolder,
                                                                 .output_folder = a.outputFolder,
                                                                 .config = a.config,
                                                                 .total_files = a.totalFiles});
      !w)
    return std::unexpected(w.error());
  // The page goes on with the run: the mark ends when it completes or cancels it.
  run.keep_live();
  core::log::info(kLog, "Started HEIC conversion session: {}", run.session_id());
  return run.session_id();
}

// The run that `complete`/`cancel` finish. A session of another operation finished through
// these commands keeps the live mark its own command holds.
std::expected<services::operation::OperationRun, std::string> reopen_run(Context& c,
                                                                         const std::string& session_id) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  return services::operation::OperationRun::reopen(c.app, std::move(*db), session_id,
                                                   records::OperationType::HeicConversion);
}

std::expected<void, std::string> complete_heic_conversion_session(Context& c,
                                                                  CompleteHeicConversionSessionArgs& a) {
  const auto& session_id = a.sessionId;
  const auto& result = a.result;
  auto run = reopen_run(c, session_id);
  if (!run) return std::unexpected(run.error());

  // The run's own counts replace the ones stored at start, whatever those were.
  auto& session = run->session();
  session.total_files = result.total_files;
  session.successful_files = result.successful;
  session.failed_files = result.failed;
  session.skipped_files = result.skipped;
  session.metadata = fmt::format(R"({{"total_input_size":{},"total_output_size":{}}})",
                                 result.total_input_size, result.total_output_size);
  // The page states the end: its files' outcomes are in the counts, not in a status rule.
  if (auto w = run->finish_as(records::SessionStatus::Completed); !w) return std::unexpected(w.error());
  core::log::info(kLog, "Completed HEIC conversion session: {} - {} successful, {} failed, {} skipped",
                  session_id, result.successful, result.failed, result.skipped);
  return {};
}

std::expected<void, std::string> cancel_heic_conversion_session(Context& c, SessionIdArgs& a) {
  const auto& session_id = a.sessionId;
  auto run = reopen_run(c, session_id);
  if (!run) return std::unexpected(run.error());

  // Counts and metadata stay as stored; only the status and the end time change.
  if (auto w = run->finish_as(records::SessionStatus::Cancelled); !w) return std::unexpected(w.error());
  core::log::info(kLog, "Cancelled HEIC conversion session: {}", session_id);
  return {};
}

// --- Per-file records and the already-converted checks ---
// Paths and folders are compared exactly as the page sent them, when recorded and when asked.

std::expected<void, std::string> record_heic_conversion(Context& c, RecordHeicConversionArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  // A later record of the same file and folder pair (or the same id) replaces the earlier.
  if (auto w = db->insert_heic_conversion_record(a.record); !w) return std::unexpected(w.error().message);
  return {};
}

std::expected<bool, std::string> is_heic_file_converted(Context& c, IsHeicFileConvertedArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto converted = db->is_heic_file_converted(a.inputFolder, a.outputFolder, a.inputFilePath);
  if (!converted) return std::unexpected(converted.error().message);
  return *converted;
}

std::expected<std::vector<std::string>, std::string> get_already_converted_heic_files(
    Context& c, GetAlreadyConvertedHeicFilesArgs& a) {
  // Opened also for an empty list, so that a database that cannot be opened is reported.
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto paths = db->get_converted_heic_files(a.inputFolder, a.outputFolder, a.inputFilePaths);
  if (!paths) return std::unexpected(paths.error().message);
  return std::move(*paths);
}

}  // namespace

void register_commands(Registry& r) {
  r.add("start_heic_conversion_session", RunMode::Task, start_heic_conversion_session);
  r.add("complete_heic_conversion_session", RunMode::Task, complete_heic_conversion_session);
  r.add("cancel_heic_conversion_session", RunMode::Task, cancel_heic_conversion_session);
  r.add("record_heic_conversion", RunMode::Task, record_heic_conversion);
  r.add("is_heic_file_converted", RunMode::Task, is_heic_file_converted);
  r.add("get_already_converted_heic_files", RunMode::Task, get_already_converted_heic_files);
  r.add("discover_heic_files", RunMode::Task, discover_heic_files);
  r.add("save_heic_converted_file", RunMode::Task, save_heic_converted_file);
  r.add("load_heic_conversion_settings", RunMode::Task, load_heic_conversion_settings);
  r.add("save_heic_conversion_settings", RunMode::Task, save_heic_conversion_settings);
}

}  // namespace commands::heic_converter
