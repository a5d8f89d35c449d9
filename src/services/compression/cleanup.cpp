#include "services/compression/cleanup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "util/utf8.hpp"

namespace services::compression {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::compression";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

bool is_macos_metadata_name(const std::string& name) {
  return name.size() >= 2 && name[0] == '.' && name[1] == '_' && util::is_valid_utf8(name);
}

std::uint32_t cleanup_macos_metadata_files(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(folder.c_str()));
  if (!dir) return 0;
  std::uint32_t count = 0;
  int dfd = ::dirfd(dir.get());
  while (dirent* e = ::readdir(dir.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    // lstat: a link is never taken for the folder or file it points to.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string path = folder + "/" + name;
    if (S_ISDIR(st.st_mode)) {
      if (util::is_valid_utf8(path)) count += cleanup_macos_metadata_files(path);
    } else if (S_ISREG(st.st_mode) && is_macos_metadata_name(name)) {
      if (::unlinkat(dfd, e->d_name, 0) == 0) {
        core::log::debug(kLog, "🧹 Removed macOS metadata file: {}", path);
        ++count;
      } else {
        core::log::warn(kLog, "Failed to remove macOS metadata file {}: {}", path, std::strerror(errno));
      }
    }
  }
  return count;
}

}  // namespace services::compression
