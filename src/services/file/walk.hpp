#pragma once
// The folder walker under every discovery: depth first, unlimited depth, the entries of a
// folder in the order the file system lists them (nothing sorted), a folder's whole
// contents reported right after the folder itself. Links below the start are reported as
// links and never followed; the start is followed when it is a link. A failure below the
// start (a folder that cannot be opened or read, an entry whose metadata cannot be read, an
// entry that vanished) is reported for that entry alone and the walk goes on; a start that
// is not a readable folder (nor a regular file), or one that can be listed but not entered,
// is the walk's own failure.
//
// Paths are the raw bytes that the file system gives (Linux names need not be UTF-8);
// callers convert them to text by their own rule (see scan.hpp).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/posix.hpp"

namespace services::file {

enum class EntryKind { File, Directory, Symlink, Other };

struct WalkEntry {
  std::string path;   // the start exactly as given, joined with the components below it
  std::string below;  // the components below the start joined by "/"; empty for the start
  std::string name;   // the last component; for the start its final name (may be empty)
  EntryKind kind;     // as listed (lstat); for the start as followed (stat)
  int depth;          // 0 for the start
  // Regular files: the length from the listing's lstat; empty when it could not be read,
  // and `stat_error` is then its errno (a file listed in a folder that may not be entered,
  // EACCES; one gone since the listing, ENOENT). Whether that loses the file is the
  // caller's to say: a file left out for its name needs no size.
  std::optional<std::uint64_t> size;
  int stat_error = 0;
};

struct WalkError {
  std::string path;   // the entry or folder that failed
  std::string below;  // as in WalkEntry
  std::string name;   // as in WalkEntry
  bool folder;        // a folder that could not be opened or listed (else an entry's metadata)
  int error;          // errno
};

using EntryFn = std::function<void(const WalkEntry&)>;
using ErrorFn = std::function<void(const WalkError&)>;

// Walks `start`. The start itself is the first entry reported. When the start cannot be
// stat'ed, is a folder that cannot be opened, listed whole or entered (read but no search
// permission, as after `chmod -R 644`: EACCES), or is neither a folder nor a regular file
// (a device, a FIFO, a socket: ENOTDIR), the walk answers that failure and reports no entry
// at all. A FIFO is never opened, so the walk does not wait on one.
std::optional<WalkError> walk_tree(const std::string& start, const EntryFn& on_entry,
                                   const ErrorFn& on_error = nullptr);

// 0 when the folder open at `dir_fd` may be entered (its entries looked up), else the errno:
// EACCES for a folder that may be listed but not searched.
int enter_error(int dir_fd);

// Joins a path and a name with "/" unless the path is empty or already ends with one.
std::string join_path(std::string_view base, std::string_view name);

// The final name component of a path: trailing "/" and "." components are ignored; empty
// for "/", ".", ".." or a path ending in "..".
std::string final_name(std::string_view path);

// The system's description of an errno value, "No such file or directory (os error 2)".
using util::os_error_text;

}  // namespace services::file
