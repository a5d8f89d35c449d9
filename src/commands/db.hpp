#pragma once
// The history database as commands open it: "metadata.db" in the application data folder,
// with the application's clock.
#include <expected>
#include <filesystem>
#include <string>

#include "core/app.hpp"
#include "services/db/database.hpp"

namespace commands {

// The path of "metadata.db" in the application data folder (not created here), or
// "Failed to get app data directory: {}".
std::expected<std::filesystem::path, std::string> get_db_path(const core::App& app);

// What commands call first: the handle on the application's database (with the
// application's clock), or the failure text to answer unchanged. The application must
// outlive the handle.
std::expected<services::db::Database, std::string> open_db(const core::App& app);

}  // namespace commands
