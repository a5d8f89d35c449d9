#include "services/file/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace services::file {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct Listed {
  std::string name;
  EntryKind kind;
  std::optional<std::uint64_t> size;
  int stat_error = 0;
};

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::File;
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

// Reads one folder whole and closes it, so that an open descriptor is held only while a
// folder is listed, however deep the tree. `follow` opens a start that is a link; folders
// below the start are opened with O_NOFOLLOW, so a folder swapped for a link between the
// listing and the open is refused rather than followed. A failure to open or list the folder
// itself comes back as its errno (the names read before a listing failed are dropped: the
// folder counts as unread), and so does, with `must_enter`, a folder that may be listed but
// not entered; entries of unknown kind whose metadata cannot be read go to `on_entry_error`,
// regular files whose size cannot be read carry the errno.
struct FolderRead {
  std::vector<Listed> entries;
  int error = 0;
};

FolderRead read_folder(const std::string& path, const std::string& below, bool follow, bool must_enter,
                       const ErrorFn& on_entry_error) {
  FolderRead out;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    out.error = errno;
    return out;
  }
  DirHandle dir(::fdopendir(fd));
  if (!dir) {
    out.error = errno;
    ::close(fd);
    return out;
  }
  int dfd = ::dirfd(dir.get());
  if (must_enter) {
    out.error = enter_error(dfd);
    if (out.error != 0) return out;
  }
  std::vector<WalkError> entry_errors;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (!d) {
      if (errno != 0) {
        out.error = errno;
        out.entries.clear();
        return out;
      }
      break;
    }
    std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    Listed item{std::string(name), EntryKind::Other, std::nullopt};
    struct stat st;
    bool have_stat = false;
    switch (d->d_type) {
      case DT_REG: item.kind = EntryKind::File; break;
      case DT_DIR: item.kind = EntryKind::Directory; break;
      case DT_LNK: item.kind = EntryKind::Symlink; break;
      case DT_UNKNOWN:
        if (::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          entry_errors.push_back({join_path(path, name), below.empty() ? item.name : below + "/" + item.name,
                                  item.name, false, errno});
          continue;
        }
        have_stat = true;
        item.kind = kind_of(st.st_mode);
        break;
      default: item.kind = EntryKind::Other; break;
    }
    if (item.kind == EntryKind::File) {
      if (have_stat || ::fstatat(dfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Replaced by something else since the listing: report what is there now.
        if (S_ISREG(st.st_mode))
          item.size = static_cast<std::uint64_t>(st.st_size);
        else
          item.kind = kind_of(st.st_mode);
      } else {
        item.stat_error = errno;
      }
    }
    out.entries.push_back(std::move(item));
  }
  if (on_entry_error)
    for (const auto& e : entry_errors) on_entry_error(e);
  return out;
}

struct Frame {
  std::string path;
  std::string below;
  int depth;
  std::vector<Listed> entries;
  std::size_t next = 0;
};

}  // namespace

int enter_error(int dir_fd) {
  // Looking up "." is a search of the folder, which its execute permission governs.
  struct stat st;
  return ::fstatat(dir_fd, ".", &st, 0) == 0 ? 0 : errno;
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string final_name(std::string_view path) {
  while (true) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/" || path.empty()) return {};
    auto slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "..") return {};
    if (last != ".") return std::string(last);
    // A "." component names the folder before it, except when it stands alone.
    if (slash == std::string_view::npos) return {};
    path = path.substr(0, slash);
  }
}

std::optional<WalkError> walk_tree(const std::string& start, const EntryFn& on_entry, const ErrorFn& on_error) {
  struct stat st;
  const std::string start_name = final_name(start);
  if (::stat(start.c_str(), &st) != 0) return WalkError{start, "", start_name, true, errno};
  WalkEntry root{start, "", start_name, kind_of(st.st_mode), 0, std::nullopt};
  if (root.kind == EntryKind::File) {
    root.size = static_cast<std::uint64_t>(st.st_size);
    on_entry(root);
    return std::nullopt;
  }
  if (root.kind != EntryKind::Directory) return WalkError{start, "", start_name, true, ENOTDIR};
  // The start is listed before it is reported: a folder that cannot be read is a failure of
  // the walk, not an empty folder.
  FolderRead first = read_folder(start, "", true, true, on_error);
  if (first.error != 0) return WalkError{start, "", start_name, true, first.error};
  on_entry(root);

  std::vector<Frame> stack;
  stack.push_back(Frame{start, "", 0, std::move(first.entries)});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    Listed item = std::move(top.entries[top.next++]);
    WalkEntry e{join_path(top.path, item.name),
                top.below.empty() ? item.name : top.below + "/" + item.name,
                item.name,
                item.kind,
                top.depth + 1,
                item.size,
                item.stat_error};
    on_entry(e);
    if (e.kind == EntryKind::Directory) {
      FolderRead listed = read_folder(e.path, e.below, false, false, on_error);
      if (listed.error != 0) {
        if (on_error) on_error({e.path, e.below, e.name, true, listed.error});
        continue;
      }
      // `top` may dangle after the push; it is not used again in this round.
      stack.push_back(Frame{std::move(e.path), std::move(e.below), e.depth, std::move(listed.entries)});
    }
  }
  return std::nullopt;
}

}  // namespace services::file
