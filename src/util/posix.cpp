/*
 * Wraps the raw POSIX calls. UniqueFd keeps -1 as its mark for "nothing open", and giving a
 * descriptor up sets that mark, so no number is closed twice.
 */
#include "util/posix.hpp"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() { close(); }

int UniqueFd::close() {
  if (fd_ < 0) return 0;
  // The field is emptied before the call, so a failed close is not repeated on a number that may
  // by then belong to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

std::expected<std::string, std::string> read_all(int fd, std::uint64_t size_hint) {
  std::string data;
  data.resize(static_cast<std::size_t>(size_hint));
  std::size_t have = 0;
  for (;;) {
    // With an exact hint of 100, the first full read leaves no room, the buffer grows to 65636 and
    // the next read answers 0.
    if (have == data.size()) data.resize(have + 65536);  // grew since fstat, or no size known
    ssize_t got = ::read(fd, data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  data.resize(have);
  return data;
}

std::string errno_text(int err) { return std::system_category().message(err); }

std::string os_error_text(int err) { return fmt::format("{} (os error {})", errno_text(err), err); }

}  // namespace util
