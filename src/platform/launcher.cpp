/*
 * Starts desktop programs for folders, files and addresses without waiting for them. The launcher
 * methods build a target and pass it to open_with_default or, to reveal a file, to a D-Bus call
 * through gdbus. Both go through spawn_detached, which gives each child a thread that reaps it and
 * reports its exit code.
 */
#include "platform/launcher.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "core/log.hpp"

extern char** environ;

namespace platform {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::platform::launcher";

// The default handlers tried in order; the first that starts wins.
const std::vector<std::vector<std::string>>& openers() {
  static const std::vector<std::vector<std::string>> o = {{"xdg-open"}, {"gio", "open"}};
  return o;
}

// Success means that an opener was started, not that it showed the target: gio is tried only when
// xdg-open cannot be executed. When none starts, the error is that of the last one tried.
std::expected<void, std::string> open_with_default(const std::string& target) {
  std::string last = "no program to open it with";
  for (const auto& base : openers()) {
    auto argv = base;
    argv.push_back(target);
    auto pid = spawn_detached(argv);
    if (pid) return {};
    last = pid.error();
  }
  return std::unexpected(last);
}

}  // namespace

std::expected<pid_t, std::string> spawn_detached(const std::vector<std::string>& argv,
                                                 std::function<void(int)> on_exit) {
  // The pointers lead into argv's own strings, which outlive the spawn call, and the closing null
  // ends the list. argv must hold at least the program name, as args[0] is what gets looked up.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp reports a program that cannot be executed (ENOENT, EACCES) right here.
  int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  // An ended child stays a zombie until it is waited for. The thread owns its copies of pid and
  // on_exit, since this function returns long before the child may end.
  std::thread([pid, on_exit = std::move(on_exit)] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (on_exit) on_exit(code);
  }).detach();
  return pid;
}

std::string file_uri(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  const std::string s = (ec ? path : abs).string();
  std::string out = "file://";
  static const char* kHex = "0123456789ABCDEF";
  // Works on bytes, unsigned so that those from 0x80 up give a valid index into kHex: a space
  // (0x20) becomes %20, and a UTF-8 "é" (C3 A9) becomes %C3%A9.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::expected<void, std::string> DesktopLauncher::open_folder(const std::filesystem::path& folder) {
  return open_with_default(file_uri(folder));
}

std::expected<void, std::string> DesktopLauncher::reveal_file(const std::filesystem::path& file) {
  const std::string uri = file_uri(file);
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  const std::string parent = file_uri((ec ? file : abs).parent_path());
  // The URI is percent-encoded, so it holds no quote that could end the GVariant text.
  std::vector<std::string> call = {"gdbus",
                                   "call",
                                   "--session",
                                   "--dest",
                                   "org.freedesktop.FileManager1",
                                   "--object-path",
                                   "/org/freedesktop/FileManager1",
                                   "--method",
                                   "org.freedesktop.FileManager1.ShowItems",
                                   "['" + uri + "']",
                                   "''"};
  // The handler runs on the reaping thread after this method has returned, so it holds its own
  // copy of parent and can only log a failure. A gdbus that was killed reports -1 and also leads
  // to the folder.
  auto pid = spawn_detached(call, [parent](int status) {
    if (status == 0) return;
    // No file manager answered on the session bus: open the folder instead.
    core::log::debug(kLog, "File manager did not reveal the item; opening its folder");
    if (auto r = open_with_default(parent); !r)
      core::log::warn(kLog, "Failed to open folder {}: {}", parent, r.error());
  });
  if (pid) return {};
  // gdbus itself could not be started, so the folder is opened here and the caller gets that
  // result.
  return open_with_default(parent);
}

std::expected<void, std::string> DesktopLauncher::open_url(const std::string& url) {
  return open_with_default(url);
}

}  // namespace platform
