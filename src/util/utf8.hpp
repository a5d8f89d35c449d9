#pragma once
// UTF-8 helpers for texts that come from files (EXIF comments, names).
#include <string>
#include <string_view>

namespace util {

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without leading and trailing Unicode white space (the White_Space
// property: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
std::string_view trim_unicode_space(std::string_view text);

}  // namespace util
