/*
 * Keeps JSON key-value files in memory and writes them back whole. Constructing a Store loads its
 * file, reads and changes then touch only the copy in memory, and save writes a temporary beside
 * the file and renames it into place. open_store hands out one Store per path, so its callers
 * share one copy and one mutex.
 */
#include "core/store.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "util/json_read.hpp"

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "lumenpost_lib::shell::store";

// The whole file; nullopt when there is none, the system's description when it cannot be read.
std::expected<std::optional<std::string>, std::string> read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a success holding an empty optional, which lets the constructor tell a
    // first start from a read failure.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Removes the "<file>.<pid>.tmp" files that saves killed before their rename left beside
// the file. One whose process still runs may be a save in progress and stays, unless it is
// older than any save takes (its process id then belongs to another program).
void remove_stale_temporaries(const fs::path& path) {
  constexpr auto kSaveInProgress = std::chrono::minutes(10);
  const std::string prefix = path.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // For settings.json the prefix is 14 characters and ".tmp" is 4, so a name needs at least 19;
    // settings.json.4321.tmp has 22 and leaves "4321" as the digits.
    if (name.size() <= prefix.size() + 4 || !name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    std::string_view digits = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    int pid = 0;
    auto [rest, err] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    // The digits must be consumed to the end, so "12ab" is passed over. Zero and negative ids are
    // refused because kill would take them as process groups.
    if (err != std::errc() || rest != digits.data() + digits.size() || pid <= 0) continue;
    std::error_code fe;
    // Signal 0 delivers nothing and only tests whether the process exists; EPERM means it does,
    // under another user. A file carrying this process's own id skips the age test and is removed.
    if (pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM)) {
      auto written = fs::last_write_time(it->path(), fe);
      // When the age cannot be read, the file stays.
      if (fe || fs::file_time_type::clock::now() - written < kSaveInProgress) continue;
    }
    if (fs::remove(it->path(), fe)) log::info(kLog, "Removed stale temporary file {}", it->path().string());
  }
}

fs::path unreadable_path(const fs::path& path) {
  auto kept = path;
  kept += ".unreadable";
  return kept;
}

}  // namespace

Store::Store(std::filesystem::path path) : path_(std::move(path)) {
  remove_stale_temporaries(path_);
  auto text = read_file(path_);
  if (text && !*text) return;  // no file yet
  std::string why;
  if (!text) {
    why = text.error();
  } else if (auto parsed = json_read::parse(**text); !parsed) {
    why = parsed.error();
  } else if (!parsed->is_object()) {
    why = "not a JSON object";
  } else {
    copy_ = std::move(*parsed);
    return;
  }
  // Its keys read as absent; the file itself is kept aside before a save replaces it.
  keep_unreadable_ = true;
  log::warn(kLog,
            "{} cannot be read ({}); every key reads as absent, and the file is kept as {} before the "
            "first save replaces it",
            path_.string(), why, unreadable_path(path_).string());
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = copy_.find(key);
  if (it == copy_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  copy_[key] = std::move(value);
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  copy_ = Json::object();
}

std::expected<void, std::string> Store::save() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("failed to create folder: {}", ec.message()));
  // Taken under the lock, so the file holds one consistent state and never half of a concurrent
  // change.
  std::string text = copy_.dump(2);
  auto tmp = path_;
  // The process id keeps two processes from writing the same temporary, and is what
  // remove_stale_temporaries later reads back.
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    // A write may take only part: of 100 bytes, 60 accepted leaves the next round to send the last
    // 40.
    off += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  bool ok = ::fsync(fd) == 0;
  // Saved now because close may overwrite errno; it is used only when a step failed.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (keep_unreadable_) {
    auto kept = unreadable_path(path_);
    // ENOENT is accepted because there is then nothing to keep. Any other failure stops the save
    // with the unreadable file still in place.
    if (::rename(path_.c_str(), kept.c_str()) != 0 && errno != ENOENT) {
      int e = errno;
      std::string err =
          fmt::format("cannot keep the unreadable file as {}: {}", kept.string(), std::strerror(e));
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    // Cleared once the old file is aside; otherwise the next save would move a good file over the
    // kept one.
    keep_unreadable_ = false;
  }
  // The temporary lies in the same folder, so this rename swaps the file in one step and readers
  // see either the old or the new content.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::shared_ptr<Store> open_store(const std::filesystem::path& dir, const std::string& file_name) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<Store>>();
  // Normalizing makes "data/./a.json" and "data/a.json" share a Store; symbolic links are not
  // resolved.
  auto path = (dir / file_name).lexically_normal();
  std::lock_guard lock(mutex);
  auto& slot = (*stores)[path.string()];
  // Loading happens under the map's lock, so two threads asking for a new path cannot build two
  // Stores with diverging copies.
  if (!slot) slot = std::make_shared<Store>(path);
  return slot;
}

}  // namespace core
