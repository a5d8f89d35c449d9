#pragma once
#include <string>
#include <string_view>

namespace util {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, for display.
std::string to_utf8_lossy(std::string_view s);

// `s` without leading and trailing white space, by the Unicode White_Space property. An
// ill-formed sequence counts as a character that is no white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace util
