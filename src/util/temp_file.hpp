#pragma once
// Writing a file under a temporary name and renaming it into place, so the final name
// only ever holds a complete file: a failed or killed writer leaves at most a hidden
// temporary file beside the target, never a partial file under the target's name.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <sys/types.h>

namespace util {

class TempFile {
 public:
  // Creates a new empty file in the target's folder, named ".~" + target name + "." +
  // random hex + ".tmp", with mode 0666 less the umask.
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
  TempFile(std::filesystem::path path, std::filesystem::path target, std::FILE* stream)
      : path_(std::move(path)), target_(std::move(target)), stream_(stream) {}
  void discard();

  std::filesystem::path path_;
  std::filesystem::path target_;
  std::FILE* stream_ = nullptr;
  bool done_ = false;
};

// The system's error for an errno value.
inline std::error_code errno_code(int err) { return {err, std::system_category()}; }

}  // namespace util
