#pragma once
// The folder scans with their skip reasons.
//
// Text rule for names that are not valid UTF-8 (common on old memory cards): paths and
// relative paths shown to the page are converted with each ill-formed sequence replaced by
// U+FFFD, and `file_name` is empty for such a name (the HEIC walk shows the converted name).
// A converted path no longer names the file, so a file that a walk would take but whose
// path is not valid UTF-8 is never taken: the scans list it as skipped with
// kNotUtf8Reason, and the large-file walk leaves it out with a warning in the log.
//
// relative_path:
// - scan_directory / scan_jpeg_files: the scanned folder's own name, "/", and the path
//   below it ("Event1/day2/IMG_1.JPG"); the path below alone when the folder has no name.
// - scan_heic_files: the folder holding the file, relative to the scanned one ("" for a
//   file directly in it, "a/b" two levels down).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/discovery.hpp"

namespace services::file {

inline constexpr std::string_view kNotUtf8Reason = "File or folder name is not valid UTF-8";

// Reason of a folder below the scanned one that could not be opened or listed: it is listed
// among the skipped files (and counted as met), so that what it holds is not silently
// missing from the result.
inline constexpr std::string_view kUnreadableFolderPrefix = "Folder could not be read: ";

// The chosen path is not a readable folder: nothing there, a folder that cannot be opened
// or listed, or something that is neither a folder nor a regular file (a device, a FIFO,
// a link loop).
struct FolderError {
  std::string path;  // as the caller gave it
  int error;         // errno
};
// "Directory does not exist: {path}" when nothing is there, else
// "Failed to read directory {path}: {system's reason}".
std::string folder_error_text(const FolderError& e);

struct DirectoryScan {
  std::vector<records::FileInfoV2> files;               // walk order
  std::vector<records::SkippedFileInfo> skipped_files;  // walk order
  std::uint64_t total_files_scanned = 0;                // every regular file met
};

// Upload side: JPEG and PNG taken. A start that is a regular file is the one file met.
std::expected<DirectoryScan, FolderError> scan_directory(const std::string& folder);
// Compression side: JPEG only.
std::expected<DirectoryScan, FolderError> scan_jpeg_files(const std::string& folder);
// The taken files of scan_directory.
std::expected<std::vector<records::FileInfoV2>, FolderError> list_image_files(const std::string& folder);

// The reason for a file that a classification did not take.
std::string get_skip_reason(std::string_view file_name);
// Whether an object key names an image, by its suffix.
bool is_supported_image(std::string_view name);

// The HEIC walk, with the same failures and unreadable-folder records as the scans above.
std::expected<records::HeicDiscoveryResult, FolderError> scan_heic_files(const std::string& directory);

// Lower-cases a UTF-8 name as far as ASCII suffix tests can tell full Unicode lower-casing
// apart: ASCII letters, KELVIN SIGN to "k" and LATIN CAPITAL I WITH DOT to "i" + U+0307; all
// other non-ASCII letters lower-case to non-ASCII and are kept as they are.
std::string lower_for_match(std::string_view name);

}  // namespace services::file
