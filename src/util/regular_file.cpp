#include "util/regular_file.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

namespace util {

FileStamp file_stamp(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

std::string stamp_text(const FileStamp& stamp) {
  return fmt::format("{}:{}:{}:{}", stamp.device, stamp.inode, stamp.size, stamp.mtime_ns);
}

std::expected<FileStamp, int> file_stamp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  return file_stamp(st);
}

std::string OpenError::message() const {
  if (error != 0) return errno_text(error);
  switch (type) {
    case S_IFIFO: return "not a regular file (a FIFO)";
    case S_IFCHR: return "not a regular file (a character device)";
    case S_IFBLK: return "not a regular file (a block device)";
    case S_IFSOCK: return "not a regular file (a socket)";
    default: return "not a regular file";
  }
}

namespace {

std::optional<OpenError> kind_error(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return OpenError{EISDIR, 0};
  return OpenError{0, static_cast<mode_t>(mode & S_IFMT)};
}

}  // namespace

std::expected<RegularFile, OpenError> open_regular_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return std::unexpected(OpenError{EINVAL, 0});
  struct stat st {};
  // A name that is no regular file now is not opened at all: opening a device can act on it.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(OpenError{errno, 0});
  if (auto refused = kind_error(st.st_mode)) return std::unexpected(*refused);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(OpenError{errno, 0});
  // Checked again on the descriptor: the name may have been swapped since the stat.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OpenError{errno, 0});
  if (auto refused = kind_error(st.st_mode)) return std::unexpected(*refused);
  // Reads of a regular file block as usual from here on.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    return std::unexpected(OpenError{errno, 0});
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size), st.st_mode, file_stamp(st)};
}

}  // namespace util
