/*
 * Locates the database file inside the application's data folder and opens it with a clock taken
 * from the application, reducing a failure at either step to plain text that a command can answer
 * with.
 */
#include "commands/db.hpp"

#include <fmt/format.h>

namespace commands {

std::expected<std::filesystem::path, std::string> get_db_path(const core::App& app) {
  auto dir = app.data_dir();
  if (!dir) return std::unexpected(fmt::format("Failed to get app data directory: {}", dir.error()));
  return *dir / services::db::kDatabaseFile;
}

std::expected<services::db::Database, std::string> open_db(const core::App& app) {
  auto path = get_db_path(app);
  if (!path) return std::unexpected(path.error());
  auto db = services::db::Database::open(*path, [&app] { return app.now_unix(); });
  if (!db) return std::unexpected(db.error().message);
  return std::move(*db);
}

}  // namespace commands
