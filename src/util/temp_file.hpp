#pragma once
// Writing a file under a temporary name and renaming it into place, so the final name
// only ever holds a complete file: a failed or killed writer leaves at most a hidden
// temporary file beside the target, never a partial file under the target's name.
//
// A writer holds an exclusive flock on its temporary file from creation until the file is
// renamed or removed. The system drops the lock when the writer's process ends, however it
// ends, so a temporary file that can be locked belongs to nobody and may be removed.
#include <cstddef>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include "util/posix.hpp"

namespace util {

class TempFile {
 public:
  // Creates a new empty file in the target's folder, named ".~" + target name + "." + 12
  // random lower-case hex digits + ".tmp", with mode 0666 less the umask, and locks it.
  // The target name is cut short (at a character boundary) when the whole would exceed the
  // folder's longest name, so any name the folder accepts has a temporary.
  static std::expected<TempFile, std::error_code> create_beside(const std::filesystem::path& target);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  ~TempFile();  // removes the file unless committed

  std::FILE* stream() const { return stream_; }
  const std::filesystem::path& path() const { return path_; }

  // Sets the permission bits of the file (as fchmod).
  std::expected<void, std::error_code> set_mode(mode_t mode);

  // Flushes and closes the file, then renames it onto the target. Any failure removes the
  // temporary file and leaves the target as it was.
  std::expected<void, std::error_code> commit();

 private:
  TempFile(std::filesystem::path path, std::filesystem::path target, int lock_fd, std::FILE* stream)
      : path_(std::move(path)), target_(std::move(target)), lock_fd_(lock_fd), stream_(stream) {}
  void discard();
  void unlock();

  std::filesystem::path path_;
  std::filesystem::path target_;
  int lock_fd_ = -1;             // holds the flock until the name is renamed or removed
  std::FILE* stream_ = nullptr;  // writes through its own descriptor of the same open file
  bool done_ = false;
};

// True for a name that TempFile::create_beside gives: ".~", a name of at least one byte,
// ".", 12 lower-case hex digits, ".tmp".
bool is_temp_file_name(std::string_view name);

// Removes the temporary files that no writer holds any more (left by a process killed
// before it could rename or remove them) directly in the folder open as `dir_fd`: regular
// files named as TempFile names them whose lock can be taken. Links, subfolders and every
// other entry are left alone; the folder is not searched below. Answers how many were
// removed; an entry that cannot be checked or removed is left.
std::size_t remove_stale_temp_files(int dir_fd);

// The same in a folder and every folder below it; answers how many were removed. Below the
// folder no link is followed, to a folder or to a file, and nothing else is touched. Never
// fails: a folder that cannot be opened or listed is skipped.
std::size_t remove_stale_temp_files_below(const std::filesystem::path& folder);

}  // namespace util
