#pragma once
// The desktop's file manager and default handlers on Linux, in place of Explorer.
// Revealing a file asks the file manager over D-Bus (org.freedesktop.FileManager1
// ShowItems) and, when that fails, opens the file's folder instead. Folders and addresses
// open with the desktop's default handler (xdg-open, else gio open). Programs start
// without a shell, take the target as a file:// URI (addresses as given) and are never
// waited for: a background thread reaps each one.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/app.hpp"

namespace platform {

// Starts argv[0] (looked up in PATH) with the standard streams inherited. `on_exit`, when
// given, runs on the reaping thread with the exit status (-1 when killed by a signal).
std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 std::function<void(int status)> on_exit = {});

// "file://" followed by the absolute path, percent-encoded except unreserved bytes and "/".
std::string file_uri(const std::filesystem::path& path);

class DesktopLauncher final : public core::Launcher {
 public:
  std::expected<void, std::string> open_folder(const std::filesystem::path& folder) override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& file) override;
  std::expected<void, std::string> open_url(const std::string& url) override;
};

}  // namespace platform
