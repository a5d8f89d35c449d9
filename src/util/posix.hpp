#pragma once
// Small POSIX helpers: an owned file descriptor, reading a file to its end and the texts of
// errno values.
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace util {

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  // Hands the descriptor over (to fdopen, say); this object no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now; the errno of a failed close, 0 on success or when nothing was open.
  int close();

 private:
  int fd_ = -1;
};

// The rest of an open file from its current offset, or the system's error text. `size_hint`
// (the size fstat gave) sizes the buffer; a file that grew since is still read to its end.
std::expected<std::string, std::string> read_all(int fd, std::uint64_t size_hint);

// The system's error for an errno value.
inline std::error_code errno_code(int err) { return {err, std::system_category()}; }

// The system's description of an errno value, "No such file or directory".
std::string errno_text(int err);

// The same with the number, "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace util
