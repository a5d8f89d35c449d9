#pragma once
// Copying a file into a folder without ever overwriting what is there.
#include <expected>
#include <filesystem>
#include <string>

namespace services::file {

// Copies `source` into `folder` under `name`, or under the next free name stem_1.ext,
// stem_2.ext ... when the name is taken. The target is created exclusively, so an entry
// that appears meanwhile is never overwritten: the search moves on instead (10000 names at
// most, then it fails). Only a regular file is copied, and opening the source never waits
// (see util/regular_file.hpp). A copy that fails midway is removed. Answers the target, or
// the failure's text ("No such file or directory (os error 2)").
std::expected<std::filesystem::path, std::string> copy_exclusive(const std::string& source,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& name);

}  // namespace services::file
