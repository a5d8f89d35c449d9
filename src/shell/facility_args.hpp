#pragma once
// Reading the arguments of the shell's facilities (their JSON object as the page sent it),
// with the argument error texts of the application commands.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "util/json.hpp"
#include "util/json_read.hpp"

namespace shell {

using TextReader = std::expected<std::string, std::string> (*)(const Json&);

// A required text argument (missing when absent or null), or the argument error. A path is
// read by the path rule (json_read::read_path).
std::expected<std::string, std::string> text_arg(const Json& args, std::string_view cmd, const char* key,
                                                 TextReader read = json_read::read_string);

// An optional text argument; anything but a string reads as absent.
std::optional<std::string> optional_text_arg(const Json& args, const char* key);

// A flag argument: true only when it is the JSON value true.
bool flag_arg(const Json& args, const char* key);

// The "filters" list of a dialog's options; entries that are no object are skipped.
std::vector<core::FileFilter> filters_arg(const Json& options);

}  // namespace shell
