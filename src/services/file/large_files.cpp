#include "services/file/large_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "services/file/scan.hpp"
#include "services/file/walk.hpp"
#include "core/log.hpp"
#include "util/utf8.hpp"

namespace services::file {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::file";

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

using FolderId = std::pair<dev_t, ino_t>;

// One name of a listing, and whether the listing says it is a regular file (not a link).
struct Listed {
  std::string name;
  bool regular;
};

// The names of one folder, read whole (the descriptor is closed before the walk goes
// deeper, so the depth of the tree does not bound the number of open descriptors). With
// `must_enter`, a folder that may be listed but not entered fails as one that cannot be read.
std::expected<std::vector<Listed>, LargeScanError> list_names(const std::string& path, bool must_enter) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(path.c_str()));
  if (!dir) return std::unexpected(LargeScanError{LargeScanError::Kind::ReadDir, path, errno});
  if (must_enter)
    if (int e = enter_error(::dirfd(dir.get())); e != 0)
      return std::unexpected(LargeScanError{LargeScanError::Kind::ReadDir, path, e});
  std::vector<Listed> names;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) return std::unexpected(LargeScanError{LargeScanError::Kind::ReadEntry, path, errno});
      break;
    }
    std::string_view n(d->d_name);
    if (n != "." && n != "..") names.push_back({std::string(n), d->d_type == DT_REG});
  }
  return names;
}

struct Frame {
  std::string path;
  std::string below;
  std::vector<Listed> names;
  std::size_t next = 0;
};

}  // namespace

bool is_large_file_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = lower_for_match(name.substr(dot + 1));
  for (std::string_view x : {"mp4", "mov", "mpg", "mpeg", "webm", "zip", "tar", "tgz", "gz"})
    if (ext == x) return true;
  return false;
}

std::expected<std::vector<records::UploadFileEntry>, LargeScanError> scan_large_files(
    const std::string& folder) {
  struct stat st;
  // Only a path with nothing at it "does not exist"; a link loop or a path that may not be
  // searched fails with the system's reason.
  if (::stat(folder.c_str(), &st) != 0)
    return std::unexpected(
        LargeScanError{errno == ENOENT ? LargeScanError::Kind::NotFound : LargeScanError::Kind::ReadDir, folder, errno});

  std::set<FolderId> entered;
  entered.insert({st.st_dev, st.st_ino});
  std::vector<records::UploadFileEntry> out;
  std::vector<Frame> stack;
  auto names = list_names(folder, true);
  if (!names) return std::unexpected(names.error());
  stack.push_back(Frame{folder, "", std::move(*names)});

  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    const auto [name, regular] = top.names[top.next++];
    // A regular file whose name is not a large file's needs no metadata.
    if (regular && !is_large_file_name(util::to_utf8_lossy(name))) continue;
    std::string path = join_path(top.path, name);
    std::string below = top.below.empty() ? name : top.below + "/" + name;
    // Links are followed; a link whose target cannot be reached (dangling, a loop) and an
    // entry gone since the listing are neither folder nor file and are passed over. An entry
    // whose own metadata cannot be read (one in a folder that may be listed but not entered)
    // might be a folder or a large file: the walk fails rather than lose it.
    if (::stat(path.c_str(), &st) != 0) {
      if (::lstat(path.c_str(), &st) == 0 || errno == ENOENT) continue;
      return std::unexpected(LargeScanError{LargeScanError::Kind::ReadEntry, path, errno});
    }
    if (S_ISDIR(st.st_mode)) {
      if (!entered.insert({st.st_dev, st.st_ino}).second) continue;
      auto sub = list_names(path, false);
      if (!sub) return std::unexpected(sub.error());
      stack.push_back(Frame{std::move(path), std::move(below), std::move(*sub)});  // `top` dangles now
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    if (!is_large_file_name(util::to_utf8_lossy(name))) continue;
    if (!util::is_valid_utf8(path)) {
      core::log::warn(kLog, "Skipping file whose path is not valid UTF-8: {}", util::to_utf8_lossy(path));
      continue;
    }
    out.push_back(records::UploadFileEntry{std::move(path), name, static_cast<std::int64_t>(st.st_size),
                                           std::move(below)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return out;
}

}  // namespace services::file
