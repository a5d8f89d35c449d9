// The history commands (sessions, session details and files, event ids, stuck-session
// repair, deletion of old sessions) and the two commands on the database as a whole: the
// reset of the file and the purge started after sign-in.
//
// Each call opens its own `Database`, uses it and drops it before answering; a failed open
// is answered with its text unchanged, a failed query with the command's prefix.
#include <algorithm>

#include <fmt/format.h>

#include "commands/registry.hpp"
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
constexpr std::string_view kSettingsLog = settings::kSettingsLog;

using services::db::Database;

using describe::member;

struct GetHistorySessionsArgs {
  std::optional<std::string> operationType;
  std::optional<std::string> eventId;
  std::optional<std::uint32_t> limit;
};
constexpr auto describe_record(std::type_identity<GetHistorySessionsArgs>) {
  using A = GetHistorySessionsArgs;
  return describe::record("GetHistorySessionsArgs", member("operationType", &A::operationType),
                          member("eventId", &A::eventId), member("limit", &A::limit));
}

struct SessionIdArgs {
  std::string sessionId;
};
constexpr auto describe_record(std::type_identity<SessionIdArgs>) {
  return describe::record("SessionIdArgs", member("sessionId", &SessionIdArgs::sessionId));
}

struct GetSessionFilesArgs {
  std::string sessionId;
  std::optional<std::string> statusFilter;
};
constexpr auto describe_record(std::type_identity<GetSessionFilesArgs>) {
  using A = GetSessionFilesArgs;
  return describe::record("GetSessionFilesArgs", member("sessionId", &A::sessionId),
                          member("statusFilter", &A::statusFilter));
}

struct CleanupOldSessionsArgs {
  std::int64_t olderThanDays = 0;
};
constexpr auto describe_record(std::type_identity<CleanupOldSessionsArgs>) {
  return describe::record("CleanupOldSessionsArgs",
                          member("olderThanDays", &CleanupOldSessionsArgs::olderThanDays));
}

std::expected<std::vector<records::OperationSession>, std::string> get_history_sessions(
    Context& c, GetHistorySessionsArgs& a) {
  // A type text that names no type means no type filter; the event id is taken as given.
  std::optional<records::OperationType> type;
  if (a.operationType) type = records::operation_type_from_str(*a.operationType);
  const auto& event_id = a.eventId;
  auto limit = a.limit;

  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto sessions =
      db->get_sessions(type, event_id ? std::optional<std::string_view>(*event_id) : std::nullopt, limit);
  if (!sessions) return std::unexpected(fmt::format("Failed to get sessions: {}", sessions.error().message));
  return std::move(*sessions);
}

std::expected<records::OperationSession, std::string> get_session_details(Context& c, SessionIdArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto s = db->get_session(a.sessionId);
  if (!s) return std::unexpected(fmt::format("Failed to get session: {}", s.error().message));
  if (!*s) return std::unexpected(std::string("Session not found"));
  return std::move(**s);
}

std::expected<std::vector<records::OperationFile>, std::string> get_session_files(Context& c,
                                                                                  GetSessionFilesArgs& a) {
  std::optional<records::FileStatus> status;
  if (a.statusFilter) status = records::file_status_from_str(*a.statusFilter);
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto files = db->get_session_files(a.sessionId, status);
  if (!files) return std::unexpected(fmt::format("Failed to get files: {}", files.error().message));
  return std::move(*files);
}

std::expected<std::vector<std::string>, std::string> get_event_ids(Context& c, NoArgs&) {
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
  return ids;
}

std::expected<std::uint32_t, std::string> fix_stuck_sessions(Context& c, NoArgs&) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto n = db->fix_stuck_sessions();
  if (!n) return std::unexpected(fmt::format("Failed to fix stuck sessions: {}", n.error().message));
  if (*n > 0) core::log::info(kLog, "Fixed {} stuck running sessions on startup", *n);
  return *n;
}

std::expected<std::uint32_t, std::string> cleanup_old_sessions(Context& c, CleanupOldSessionsArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto n = db->delete_old_sessions(a.olderThanDays);
  if (!n) return std::unexpected(fmt::format("Failed to cleanup sessions: {}", n.error().message));
  return *n;
}

std::expected<void, std::string> reset_database(Context& c, NoArgs&) {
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
  return {};
}

std::expected<void, std::string> trigger_login_cleanup(Context& c, NoArgs&) {
  // An absent or unreadable "app_settings" means the default retention, silently.
  auto app_settings = settings::load_or_defaults(c.app, settings::kApp);
  if (!app_settings) return std::unexpected(app_settings.error());
  const std::uint64_t days = app_settings->cleanup_retention_days;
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
  return {};
}

}  // namespace

void register_commands(Registry& r) {
  r.add("get_history_sessions", RunMode::Task, get_history_sessions);
  r.add("get_session_details", RunMode::Task, get_session_details);
  r.add("get_session_files", RunMode::Task, get_session_files);
  r.add("get_event_ids", RunMode::Task, get_event_ids);
  r.add("fix_stuck_sessions", RunMode::Task, fix_stuck_sessions);
  r.add("cleanup_old_sessions", RunMode::Task, cleanup_old_sessions);
  r.add("reset_database", RunMode::Task, reset_database);
  r.add("trigger_login_cleanup", RunMode::Task, trigger_login_cleanup);
}

}  // namespace commands::history
