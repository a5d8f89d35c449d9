#include "util/temp_file.hpp"

#include <cerrno>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace util {

namespace {

std::uint64_t random_suffix() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::expected<TempFile, std::error_code> TempFile::create_beside(const std::filesystem::path& target) {
  const auto folder = target.parent_path();
  const auto name = target.filename().string();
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
    std::FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
      int err = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(errno_code(err));
    }
    return TempFile(std::move(path), target, stream);
  }
  return std::unexpected(errno_code(EEXIST));
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), target_(std::move(o.target_)), stream_(o.stream_), done_(o.done_) {
  o.stream_ = nullptr;
  o.done_ = true;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() {
  if (stream_) {
    std::fclose(stream_);
    stream_ = nullptr;
  }
  if (!done_) {
    ::unlink(path_.c_str());
    done_ = true;
  }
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
  if (err == 0 && ::rename(path_.c_str(), target_.c_str()) != 0) err = errno;
  if (err != 0) {
    discard();
    return std::unexpected(errno_code(err));
  }
  done_ = true;
  return {};
}

}  // namespace util
