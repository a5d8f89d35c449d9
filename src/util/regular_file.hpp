#pragma once
// Opening a file to read its bytes only when it is a regular file. A path can name a FIFO,
// a device or a socket where a photo was expected (or be swapped for one after it was
// listed): opening a FIFO that has no writer waits for ever, and /dev/zero reads without
// end. The open never waits (O_NONBLOCK) and the type is checked on the open descriptor,
// so the check and the reads are about the same file, whatever happens to the name.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "util/posix.hpp"

namespace util {

struct OpenError {
  // errno of the failed open or fstat, EISDIR for a folder, EINVAL for a path holding a
  // NUL byte (it would name another file); 0 when the entry is of another kind.
  int error = 0;
  mode_t type = 0;  // S_IFMT bits of the entry when error is 0

  // The system's text for `error`, or "not a regular file (a FIFO)" and the like.
  std::string message() const;
};

// What a file looked like at one moment: which file it is (device and inode), its size and
// its last modification, to the nanosecond. This is the one answer to "has the file changed
// since it was read?": two equal stamps of the same path mean it was neither replaced (a new
// inode) nor rewritten (a new size or modification time) in between, down to the resolution
// of the file system's clock. A writer that sets the modification time back after rewriting
// the bytes at the same size goes unseen. The change time (ctime) is left out on purpose: a
// new hard link, a permission change or an extended attribute moves it without touching the
// bytes, and such a file is still the one that was read.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp file_stamp(const struct stat& st);
// The stamp as one text, "device:inode:size:mtime_ns" in decimal, for storing it; equal
// stamps give equal texts.
std::string stamp_text(const FileStamp& stamp);
// The stamp of the open file `fd` now, or the errno of the failed fstat.
std::expected<FileStamp, int> file_stamp(int fd);

struct RegularFile {
  UniqueFd fd;  // read-only, blocking, close-on-exec
  std::uint64_t size = 0;
  mode_t mode = 0;  // st_mode of the open file
  FileStamp stamp;  // of the open file, when it was opened
};

// Opens `path` for reading when it is a regular file (links followed). The name is looked
// at before it is opened, so a device is never opened, and the open descriptor is checked
// again, so a name swapped in between is refused as well.
std::expected<RegularFile, OpenError> open_regular_file(const std::string& path);

}  // namespace util
