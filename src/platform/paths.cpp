/*
 * Works out the per-user data and log folders from the environment alone, without creating them.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace platform {

std::expected<std::filesystem::path, std::string> app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // An empty or relative value, such as "data", counts as unset, and HOME is tried instead.
  if (xdg && *xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kBundleIdentifier;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    return std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier;
  }
  return std::unexpected(std::string("unknown path: neither XDG_DATA_HOME nor HOME is set"));
}

std::expected<std::filesystem::path, std::string> app_log_dir() {
  auto dir = app_data_dir();
  if (!dir) return dir;
  return *dir / "logs";
}

}  // namespace platform
