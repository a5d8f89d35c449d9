/*
 * Keeps a list of picked files and a list of picked folders, and answers whether a path matches
 * either. Both sides of the comparison go through resolve, so plain path equality is enough.
 */
#include "shell/fs_scope.hpp"

#include <algorithm>

namespace shell {

namespace fs = std::filesystem;

fs::path FsScope::resolve(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  // The part of the path that exists is resolved and the rest kept, so a file yet to be created
  // can be checked too.
  fs::path r = fs::weakly_canonical(abs, ec);
  if (ec) r = abs.lexically_normal();
  // "dir/" and "dir" are the same folder.
  if (!r.has_filename() && r.has_parent_path() && r != r.root_path()) r = r.parent_path();
  return r;
}

void FsScope::allow_file(const fs::path& file) {
  // Resolved before the lock is taken, so disk access holds up no other thread.
  auto r = resolve(file);
  std::lock_guard lock(mutex_);
  files_.push_back(std::move(r));
}

void FsScope::allow_folder(const fs::path& folder, bool recursive) {
  auto r = resolve(folder);
  std::lock_guard lock(mutex_);
  folders_.push_back({std::move(r), recursive});
}

namespace {

// True when `inner` lies below `outer`, compared component by component.
bool is_below(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin(), i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return i != inner.end();
}

}  // namespace

bool FsScope::is_allowed(const fs::path& path) const {
  const auto r = resolve(path);
  std::lock_guard lock(mutex_);
  if (std::find(files_.begin(), files_.end(), r) != files_.end()) return true;
  for (const auto& f : folders_) {
    if (r == f.path) return true;
    // With /a picked and not recursive, /a/b passes but /a/b/c does not, its parent being /a/b.
    if (f.recursive ? is_below(f.path, r) : r.parent_path() == f.path) return true;
  }
  return false;
}

}  // namespace shell
