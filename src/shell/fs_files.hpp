#pragma once
// The fs facility's reads and writes of whole files, with the failure texts the page
// receives. `shown` is the path as the page gave it (for the texts), `file` the resolved
// path that is opened.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// The bytes of the file.
std::expected<std::string, std::string> read_whole_file(const std::string& shown,
                                                        const std::filesystem::path& file);

// Replaces the file's bytes with `contents`, creating it when it does not exist.
std::expected<void, std::string> write_whole_file(const std::string& shown, const std::filesystem::path& file,
                                                  std::string_view contents);

}  // namespace shell
