#include "util/temp_file.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

namespace {

constexpr std::size_t kHexDigits = 12;
constexpr std::string_view kPrefix = ".~";
constexpr std::string_view kSuffix = ".tmp";

std::uint64_t random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

int lock_exclusive(int fd, int extra) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | extra);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes one entry of `dir_fd` when it is a temporary file that no writer holds.
bool remove_if_stale(int dir_fd, const char* name) {
  struct stat by_name {};
  // Only a regular file is ever opened: opening a device or a FIFO could block or act.
  if (::fstatat(dir_fd, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode)) return false;
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && same_file(opened, by_name) &&
      lock_exclusive(fd, LOCK_NB) == 0) {
    // Locked by us: no writer has it. The name must still be this file when it goes.
    struct stat again {};
    if (::fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(again, opened))
      removed = ::unlinkat(dir_fd, name, 0) == 0;
  }
  ::close(fd);
  return removed;
}

// The target's name as it stands in the temporary name: cut, when needed, so that the
// temporary name fits the folder's longest name. The cut never splits a UTF-8 sequence, so
// a valid name stays valid; a name too long to leave even one byte is kept whole and its
// creation fails as the target's own would.
std::string_view name_part(std::string_view name, const std::filesystem::path& folder) {
  long max = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  if (max <= 0) max = 255;
  const std::size_t fixed = kPrefix.size() + 1 + kHexDigits + kSuffix.size();
  if (name.size() + fixed <= static_cast<std::size_t>(max) || static_cast<std::size_t>(max) <= fixed)
    return name;
  std::size_t keep = static_cast<std::size_t>(max) - fixed;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return keep == 0 ? name : name.substr(0, keep);
}

}  // namespace

bool is_temp_file_name(std::string_view name) {
  const std::size_t fixed = kPrefix.size() + 1 + kHexDigits + kSuffix.size();
  if (name.size() <= fixed || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  const std::size_t hex_at = name.size() - kSuffix.size() - kHexDigits;
  if (name[hex_at - 1] != '.') return false;
  for (char c : name.substr(hex_at, kHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::size_t remove_stale_temp_files(int dir_fd) {
  // A descriptor of its own: reading the folder must not move the caller's.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return 0;
  }
  std::size_t count = 0;
  while (dirent* e = ::readdir(dir))
    if (is_temp_file_name(e->d_name) && remove_if_stale(fd, e->d_name)) ++count;
  ::closedir(dir);
  return count;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The walk of remove_stale_temp_files_below; takes ownership of `dir_fd`.
std::size_t remove_stale_temp_files_in_tree(int dir_fd) {
  std::size_t count = remove_stale_temp_files(dir_fd);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(dir_fd));
  if (!dir) {
    ::close(dir_fd);
    return count;
  }
  while (dirent* e = ::readdir(dir.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW: a folder swapped for a link since the check is not entered either.
    int sub = ::openat(dir_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub >= 0) count += remove_stale_temp_files_in_tree(sub);
  }
  return count;
}

}  // namespace

std::size_t remove_stale_temp_files_below(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : remove_stale_temp_files_in_tree(fd);
}

std::expected<TempFile, std::error_code> TempFile::create_beside(const std::filesystem::path& target) {
  const auto folder = target.parent_path();
  const auto full_name = target.filename().string();
  const std::string_view name = name_part(full_name, folder);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // ".~" and never "._": the compression run deletes "._*" files (macOS metadata) in the
    // folders it writes, which must not catch a file still being written, such as the
    // temporary of "_DSC0001.JPG".
    auto path = folder / fmt::format(".~{}.{:012x}.tmp", name, random_suffix() & 0xffffffffffffULL);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_code(errno));
    }
    // Between the creation and the lock the file looks abandoned; a cleaner that took it
    // then has removed it by the time the lock is ours, so start again under a new name.
    struct stat st {};
    if (lock_exclusive(fd, 0) != 0 || ::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(errno_code(err));
    }
    if (st.st_nlink == 0) {
      ::close(fd);
      continue;
    }
    int stream_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    std::FILE* stream = stream_fd < 0 ? nullptr : ::fdopen(stream_fd, "wb");
    if (!stream) {
      int err = errno;
      if (stream_fd >= 0) ::close(stream_fd);
      ::unlink(path.c_str());
      ::close(fd);
      return std::unexpected(errno_code(err));
    }
    return TempFile(std::move(path), target, fd, stream);
  }
  return std::unexpected(errno_code(EEXIST));
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      target_(std::move(o.target_)),
      lock_fd_(o.lock_fd_),
      stream_(o.stream_),
      done_(o.done_) {
  o.lock_fd_ = -1;
  o.stream_ = nullptr;
  o.done_ = true;
}

TempFile::~TempFile() { discard(); }

void TempFile::unlock() {
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

void TempFile::discard() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!done_) {
    ::unlink(path_.c_str());
    done_ = true;
  }
  unlock();
}

std::expected<void, std::error_code> TempFile::set_mode(mode_t mode) {
  if (!stream_) return std::unexpected(errno_code(EBADF));
  if (::fchmod(::fileno(stream_), mode) != 0) return std::unexpected(errno_code(errno));
  return {};
}

std::expected<void, std::error_code> TempFile::commit() {
  if (!stream_ || done_) return std::unexpected(errno_code(EBADF));
  int err = 0;
  errno = 0;
  if (std::fflush(stream_) != 0 || std::ferror(stream_)) err = errno ? errno : EIO;
  if (std::fclose(stream_) != 0 && err == 0) err = errno ? errno : EIO;
  stream_ = nullptr;
  // Still locked: the name is renamed before anyone may take it for abandoned.
  if (err == 0 && ::rename(path_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    discard();
    return std::unexpected(errno_code(err));
  }
  done_ = true;
  unlock();
  return {};
}

}  // namespace util
