#pragma once
// The large-file walk behind discover_large_files: videos and archives by extension, found
// in a folder tree whose folder links are followed. Every folder entered is remembered by
// device and inode and never entered twice, so a link back to an ancestor ends instead of
// recursing without end, and a folder reached by two links is listed once.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "records/discovery.hpp"

namespace services::file {

struct LargeScanError {
  enum class Kind {
    NotFound,   // nothing at the start path (ENOENT)
    ReadDir,    // a folder of the tree (or the start, when it is a file or cannot be looked
                // up for another reason) cannot be listed
    ReadEntry,  // an entry of a listing cannot be read
  };
  Kind kind;
  std::string path;  // the start as given, or the folder concerned
  int error;         // errno
};

// Whether a file name has one of the nine large-file extensions (mp4, mov, mpg, mpeg, webm,
// zip, tar, tgz, gz), compared in lower case; "archive.tar.gz" matches through "gz".
bool is_large_file_name(std::string_view name);

// Walks `folder` depth first and answers the large files sorted by relative_path, byte by
// byte, keeping listing order among equal keys. Any failure ends the walk: no partial list.
// `path` is the folder as given joined with the names below it; `relative_path` is the
// path below the folder with "/" between components; `name` is empty when not valid UTF-8.
// Files whose path is not valid UTF-8 are left out with a warning (see scan.hpp).
std::expected<std::vector<records::UploadFileEntry>, LargeScanError> scan_large_files(
    const std::string& folder);

}  // namespace services::file
