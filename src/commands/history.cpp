// The history commands (sessions, session details and files, event ids, stuck-session
// repair, deletion of old sessions) and the two commands on the database as a whole: the
// reset of the file and the purge started after sign-in.
//
// Each call opens its own `Database`, uses it and drops it before answering; a failed open
// is answered with its text unchanged, a failed query with the command's prefix.
#include <algorithm>

#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "commands/settings.hpp"
#include "records/history.hpp"
#include "commands/db.hpp"
#include "services/db/database.hpp"
#include "core/log.hpp"

namespace commands::history {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::history";
// The database reset and the sign-in purge write their lines under the settings module's
// target, where the page's settings screen and sign-in expect them.
constexpr std::string_view kSettingsLog = "lumenpost_lib::commands::settings";

using services::db::Database;

Json sessions_json(const std::vector<records::OperationSession>& sessions) {
  Json out = Json::array();
  for (const auto& s : sessions) out.push_back(records::to_json(s));
  return out;
}

Answer get_history_sessions(Invocation& c) {
  // A type text that names no type means no type filter; the event id is taken as given.
  std::optional<records::OperationType> type;
  if (auto t = c.args.opt_text("operationType")) type = records::operation_type_from_str(*t);
  auto event_id = c.args.opt_text("eventId");
  auto limit = c.args.opt_u32("limit");

  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto sessions =
      db->get_sessions(type, event_id ? std::optional<std::string_view>(*event_id) : std::nullopt, limit);
  if (!sessions) return std::unexpected(fmt::format("Failed to get sessions: {}", sessions.error().message));
  return sessions_json(*sessions);
}

Answer get_session_details(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto s = db->get_session(c.args.text("sessionId"));
  if (!s) return std::unexpected(fmt::format("Failed to get session: {}", s.error().message));
  if (!*s) return std::unexpected(std::string("Session not found"));
  return records::to_json(**s);
}

Answer get_session_files(Invocation& c) {
  std::optional<records::FileStatus> status;
  if (auto f = c.args.opt_text("statusFilter")) status = records::file_status_from_str(*f);
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto files = db->get_session_files(c.args.text("sessionId"), status);
  if (!files) return std::unexpected(fmt::format("Failed to get files: {}", files.error().message));
  Json out = Json::array();
  for (const auto& f : *files) out.push_back(records::to_json(f));
  return out;
}

Answer get_event_ids(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto sessions = db->get_sessions(records::OperationType::Upload, std::nullopt, std::nullopt);
  if (!sessions) return std::unexpected(fmt::format("Failed to get sessions: {}", sessions.error().message));
  std::vector<std::string> ids;
  for (auto& s : *sessions)
    if (s.event_id) ids.push_back(std::move(*s.event_id));
  // std::string compares its bytes as unsigned char: byte-wise order of the UTF-8 text.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  Json out = Json::array();
  for (auto& id : ids) out.push_back(std::move(id));
  return out;
}

Answer fix_stuck_sessions(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto n = db->fix_stuck_sessions();
  if (!n) return std::unexpected(fmt::format("Failed to fix stuck sessions: {}", n.error().message));
  if (*n > 0) core::log::info(kLog, "Fixed {} stuck running sessions on startup", *n);
  return Json(*n);
}

Answer cleanup_old_sessions(Invocation& c) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto n = db->delete_old_sessions(c.args.i64("olderThanDays"));
  if (!n) return std::unexpected(fmt::format("Failed to cleanup sessions: {}", n.error().message));
  return Json(*n);
}

Answer reset_database(Invocation& c) {
  auto path = commands::get_db_path(c.app);
  if (!path) return std::unexpected(path.error());
  auto clock = [&app = c.app] { return app.now_unix(); };
  // Like every open, this one completes the schema of an existing file; its outcome does not
  // matter, and the handle is dropped at once.
  (void)Database::open(*path, clock);
  if (auto d = services::db::delete_database_file(*path); !d)
    return std::unexpected(fmt::format("Failed to delete database: {}", d.error()));
  {
    auto fresh = Database::open(*path, clock);
    if (!fresh)
      return std::unexpected(fmt::format("Failed to create new database: {}", fresh.error().message));
  }
  core::log::info(kSettingsLog, "Database has been reset successfully");
  return Json(nullptr);
}

Answer trigger_login_cleanup(Invocation& c) {
  auto store = c.app.store(settings::kSettingsFile);
  if (!store) return std::unexpected(fmt::format("Failed to get store: {}", store.error()));
  // An absent or unreadable "app_settings" means the default retention, silently.
  std::uint64_t days = records::AppSettings::defaults(c.app.processor_count()).cleanup_retention_days;
  if (auto v = (*store)->get("app_settings")) {
    if (auto s = records::read_app_settings(*v)) days = s->cleanup_retention_days;
  }
  core::log::info(kSettingsLog, "Login detected. Triggering data cleanup for records older than {} days...",
                  days);
  auto path = commands::get_db_path(c.app);
  if (!path) return std::unexpected(path.error());
  auto db = Database::open(*path, [&app = c.app] { return app.now_unix(); });
  if (!db) return std::unexpected(db.error().message);
  // Not awaited: the page gets its answer now and the purge's outcome goes to the log only.
  c.app.tasks().spawn("run_login_cleanup", [db = std::move(*db), days] {
    if (auto r = db.cleanup_old_data(days); r)
      core::log::info(kSettingsLog, "Login data cleanup completed successfully.");
    else
      core::log::error(kSettingsLog, "Login data cleanup failed: {}", r.error().message);
  });
  return Json(nullptr);
}

}  // namespace

void bind(Binder& b) {
  b.bind("get_history_sessions", get_history_sessions);
  b.bind("get_session_details", get_session_details);
  b.bind("get_session_files", get_session_files);
  b.bind("get_event_ids", get_event_ids);
  b.bind("fix_stuck_sessions", fix_stuck_sessions);
  b.bind("cleanup_old_sessions", cleanup_old_sessions);
  b.bind("reset_database", reset_database);
  b.bind("trigger_login_cleanup", trigger_login_cleanup);
}

}  // namespace commands::history
