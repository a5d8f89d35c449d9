// The native side of the page's HEIC conversion: its settings, the folder walk, saving
// converted files, the operation session that brackets a run, and the per-file records
// with the already-converted checks. The page decodes and encodes; these commands keep
// the books.
//
// The session and record commands each open their own `Database` and drop it before
// answering; they hold no state between calls, apart from the process-wide mark that keeps
// a running HEIC session out of the stuck-session repair until it is completed or
// cancelled.
#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "commands/settings.hpp"
#include "records/discovery.hpp"
#include "records/history.hpp"
#include "records/settings.hpp"
#include "commands/db.hpp"
#include "services/db/database.hpp"
#include "services/db/live_sessions.hpp"
#include "services/file/save_converted.hpp"
#include "services/file/scan.hpp"
#include "core/log.hpp"

namespace commands::heic_converter {
namespace {

constexpr const char* kHeicKey = "heic_conversion_config";
constexpr std::string_view kLog = "lumenpost_lib::commands::heic_converter";

Answer load_heic_conversion_settings(Invocation& c) {
  auto store = c.app.store(settings::kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to access settings store: {}", store.error()));
  auto value = (*store)->get(kHeicKey);
  if (!value) return records::to_json(records::HeicConversionConfig::defaults());
  auto rec = records::read_heic_conversion_config(*value);
  if (!rec) return std::unexpected(fmt::format("Failed to deserialize config: {}", rec.error()));
  return records::to_json(*rec);
}

Answer save_heic_conversion_settings(Invocation& c) {
  auto store = c.app.store(settings::kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to access settings store: {}", store.error()));
  (*store)->set(kHeicKey, records::to_json(c.args.record<records::HeicConversionConfig>("config")));
  if (auto w = (*store)->save(); !w)
    return std::unexpected(fmt::format("Failed to save settings: {}", w.error()));
  return Json(nullptr);
}

// Walks inside the command's own task.
Answer discover_heic_files(Invocation& c) {
  const auto& directory = c.args.text("directory");
  auto result = services::file::scan_heic_files(directory);
  if (!result) return std::unexpected(fmt::format("Directory does not exist: {}", directory));
  return records::to_json(*result);
}

Answer save_heic_converted_file(Invocation& c) {
  auto data = c.args.take<std::vector<std::uint8_t>>("data");
  auto saved = services::file::save_converted_file(c.args.text("outputFolder"), c.args.text("relativePath"),
                                                   c.args.text("fileName"), data);
  if (!saved) {
    const char* prefix = saved.error().step == services::file::SaveError::Step::CreateDir
                             ? "Failed to create output directory: "
                             : "Failed to write file: ";
    return std::unexpected(prefix + saved.error().text);
  }
  core::log::info(kLog, "Saved converted file: {}", *saved);
  return Json(*saved);
}

// --- Conversion sessions ---

Answer start_heic_conversion_session(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  // `config` is the page's settings text, stored as sent and never parsed.
  auto session = records::OperationSession::create(records::OperationType::HeicConversion, std::nullopt,
                                                   c.args.text("inputFolder"), c.args.text("outputFolder"),
                                                   c.args.text("config"), c.app.now_unix());
  session.total_files = c.args.u32("totalFiles");
  // Live before it is stored, so a concurrent repair never sees it unmarked; the mark ends
  // when the page completes or cancels the run.
  services::db::mark_session_live(session.session_id);
  if (auto w = db->create_operation_session(session); !w) {
    services::db::mark_session_ended(session.session_id);
    return std::unexpected(w.error().message);
  }
  core::log::info(kLog, "Started HEIC conversion session: {}", session.session_id);
  return Json(session.session_id);
}

// Reads the session that `complete`/`cancel` finish: the database error's text, or
// "Session not found: {id}".
std::expected<records::OperationSession, std::string> find_session(const services::db::Database& db,
                                                                   const std::string& session_id) {
  auto found = db.get_session(session_id);
  if (!found) return std::unexpected(found.error().message);
  if (!*found) return std::unexpected(fmt::format("Session not found: {}", session_id));
  return std::move(**found);
}

// Ends the live mark of a finished HEIC run. Only HEIC sessions carry a mark of this
// module; a session of another operation that is finished through these commands keeps
// the mark its own command holds.
void end_live_mark(const records::OperationSession& s) {
  if (s.operation_type == records::OperationType::HeicConversion)
    services::db::mark_session_ended(s.session_id);
}

Answer complete_heic_conversion_session(Invocation& c) {
  const auto& session_id = c.args.text("sessionId");
  const auto& result = c.args.record<records::HeicConversionBatchResult>("result");
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto session = find_session(*db, session_id);
  if (!session) return std::unexpected(session.error());

  session->complete(c.app.now_unix());
  // The run's own counts replace the ones stored at start, whatever those were.
  session->total_files = result.total_files;
  session->successful_files = result.successful;
  session->failed_files = result.failed;
  session->skipped_files = result.skipped;
  session->metadata = fmt::format(R"({{"total_input_size":{},"total_output_size":{}}})",
                                  result.total_input_size, result.total_output_size);
  if (auto w = db->update_operation_session(*session); !w) return std::unexpected(w.error().message);
  end_live_mark(*session);
  core::log::info(kLog, "Completed HEIC conversion session: {} - {} successful, {} failed, {} skipped",
                  session_id, result.successful, result.failed, result.skipped);
  return Json(nullptr);
}

Answer cancel_heic_conversion_session(Invocation& c) {
  const auto& session_id = c.args.text("sessionId");
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto session = find_session(*db, session_id);
  if (!session) return std::unexpected(session.error());

  // Counts and metadata stay as stored; only the status and the end time change.
  session->cancel(c.app.now_unix());
  if (auto w = db->update_operation_session(*session); !w) return std::unexpected(w.error().message);
  end_live_mark(*session);
  core::log::info(kLog, "Cancelled HEIC conversion session: {}", session_id);
  return Json(nullptr);
}

// --- Per-file records and the already-converted checks ---
// Paths and folders are compared exactly as the page sent them, when recorded and when asked.

Answer record_heic_conversion(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  // A later record of the same file and folder pair (or the same id) replaces the earlier.
  if (auto w = db->insert_heic_conversion_record(c.args.record<records::HeicConversionRecord>("record")); !w)
    return std::unexpected(w.error().message);
  return Json(nullptr);
}

Answer is_heic_file_converted(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto converted = db->is_heic_file_converted(c.args.text("inputFolder"), c.args.text("outputFolder"),
                                              c.args.text("inputFilePath"));
  if (!converted) return std::unexpected(converted.error().message);
  return Json(*converted);
}

Answer get_already_converted_heic_files(Invocation& c) {
  // Opened also for an empty list, so that a database that cannot be opened is reported.
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto paths = db->get_converted_heic_files(c.args.text("inputFolder"), c.args.text("outputFolder"),
                                            c.args.text_list("inputFilePaths"));
  if (!paths) return std::unexpected(paths.error().message);
  Json out = Json::array();
  for (auto& p : *paths) out.push_back(std::move(p));
  return out;
}

}  // namespace

void bind(Binder& b) {
  b.bind("start_heic_conversion_session", start_heic_conversion_session);
  b.bind("complete_heic_conversion_session", complete_heic_conversion_session);
  b.bind("cancel_heic_conversion_session", cancel_heic_conversion_session);
  b.bind("record_heic_conversion", record_heic_conversion);
  b.bind("is_heic_file_converted", is_heic_file_converted);
  b.bind("get_already_converted_heic_files", get_already_converted_heic_files);
  b.bind("discover_heic_files", discover_heic_files);
  b.bind("save_heic_converted_file", save_heic_converted_file);
  b.bind("load_heic_conversion_settings", load_heic_conversion_settings);
  b.bind("save_heic_conversion_settings", save_heic_conversion_settings);
}

}  // namespace commands::heic_converter
