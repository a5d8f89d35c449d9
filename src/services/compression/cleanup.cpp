#include "services/compression/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "services/compression/log_target.hpp"
#include "core/log.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace services::compression {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The walk of remove_stale_temp_files_below; takes ownership of `dir_fd`.
std::size_t remove_stale_temp_files_in_tree(int dir_fd) {
  std::size_t count = util::remove_stale_temp_files(dir_fd);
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

bool is_macos_metadata_name(const std::string& name) {
  return name.size() >= 2 && name[0] == '.' && name[1] == '_' && util::is_valid_utf8(name);
}

namespace {

// The one sweep of "._" files. `tree`: folders below are swept too, and each removal is
// logged; otherwise only the folder itself, and only failures are logged (at debug).
std::uint32_t sweep_macos_metadata_files(const std::string& folder, bool tree) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  std::uint32_t count = 0;
  int dfd = ::dirfd(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // lstat: a link is never taken for the folder or file it points to.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = folder + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (tree && util::is_valid_utf8(path)) count += sweep_macos_metadata_files(path, tree);
    } else if (S_ISREG(st.st_mode) && is_macos_metadata_name(name)) {
      if (::unlinkat(dfd, e->d_name, 0) == 0) {
        if (tree) core::log::debug(kLog, "🧹 Removed macOS metadata file: {}", path);
        ++count;
      } else if (tree) {
        core::log::warn(kLog, "Failed to remove macOS metadata file {}: {}", path, std::strerror(errno));
      } else {
        core::log::debug(kLog, "Failed to remove macOS metadata file {}: {}", path, std::strerror(errno));
      }
    }
  }
  return count;
}

}  // namespace

std::uint32_t cleanup_macos_metadata_files(const std::string& folder) {
  return sweep_macos_metadata_files(folder, true);
}

std::uint32_t cleanup_macos_metadata_files_in_folder(const std::string& folder) {
  return sweep_macos_metadata_files(folder, false);
}

std::size_t remove_stale_temp_files_below(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  return fd < 0 ? 0 : remove_stale_temp_files_in_tree(fd);
}

}  // namespace services::compression
