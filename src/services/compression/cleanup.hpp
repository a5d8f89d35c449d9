#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace services::compression {

// Deletes the macOS metadata files ("._" followed by anything, regular files only) in a
// folder and every folder below it, depth first, and answers how many were deleted. Links
// to folders are not entered, so the walk always ends. Never fails: a folder that cannot
// be listed contributes 0, a file that cannot be deleted is logged and left.
std::uint32_t cleanup_macos_metadata_files(const std::string& folder);

// The same in the folder alone (no folder below it). Only a failed deletion is logged, at
// debug level; the caller reports the count.
std::uint32_t cleanup_macos_metadata_files_in_folder(const std::string& folder);

// True for a name that marks a macOS metadata file: valid UTF-8, at least 2 bytes, "._" first.
bool is_macos_metadata_name(const std::string& name);

}  // namespace services::compression
