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

}  // namespace services::compression
