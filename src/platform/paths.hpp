#pragma once
// Per-user folders on Linux, in place of the Windows application data and log folders.
#include <expected>
#include <filesystem>
#include <string>

namespace platform {

inline constexpr const char* kBundleIdentifier = "com.tessalylabs.corvane";
inline constexpr const char* kProductName = "Corvane";

// $XDG_DATA_HOME/com.tessalylabs.corvane, or ~/.local/share/com.tessalylabs.corvane.
// Fails when neither XDG_DATA_HOME (absolute) nor HOME is set.
std::expected<std::filesystem::path, std::string> app_data_dir();

// The log folder: "logs" inside the application data folder.
std::expected<std::filesystem::path, std::string> app_log_dir();

}  // namespace platform
