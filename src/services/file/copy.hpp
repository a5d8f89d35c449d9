#pragma once
// Copying a file into a folder without ever overwriting what is there.
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_map>

namespace services::file {

// Copies `source` into `folder` under `name`, or under the next free name stem_1.ext,
// stem_2.ext ... when the name is taken. The target is created exclusively, so an entry
// that appears meanwhile is never overwritten: the search moves on instead (10000 names at
// most, then it fails). Only a regular file is copied, and opening the source never waits
// (see util/regular_file.hpp). A copy that fails midway is removed. Answers the target, or
// the failure's text ("No such file or directory (os error 2)").
//
// Copies into one folder that share a name can share a FreeNumbers: it remembers, per name,
// the number after the last one taken, and the next search starts there instead of at the
// bare name. The names given stay the same as long as nothing else removes entries from
// the folder meanwhile; each copy of a run of n then costs one try instead of n.
using FreeNumbers = std::unordered_map<std::string, unsigned>;
std::expected<std::filesystem::path, std::string> copy_exclusive(const std::string& source,
                                                                 const std::filesystem::path& folder,
                                                                 const std::string& name,
                                                                 FreeNumbers* free_numbers = nullptr);

}  // namespace services::file
