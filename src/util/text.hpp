#pragma once
// ASCII text helpers. They touch only the ASCII letters and blanks they name; other bytes
// (UTF-8 sequences among them) pass through unchanged, whatever the process locale.
#include <span>
#include <string>
#include <string_view>

namespace util {

// 'A'..'Z' become 'a'..'z'; every other byte is kept.
std::string ascii_lower(std::string_view s);

// Drops the bytes of `chars` from the start, the end, or both ends of `s`.
std::string_view trim_start(std::string_view s, std::string_view chars = " \t\r\n");
std::string_view trim_end(std::string_view s, std::string_view chars = " \t\r\n");
std::string_view trim(std::string_view s, std::string_view chars = " \t\r\n");

// Appends `s` quoted in the debug form the log lines use: backslash escapes for quote,
// backslash, \n, \r, \t and NUL, \u{hex} for the other control bytes.
void append_debug_quoted(std::string& out, std::string_view s);

// The double that the shortest decimal text of `v` reads as (0.1f gives 0.1, not
// 0.10000000149011612), so that JSON shows the float as it was meant. The text is made and
// read with to_chars/from_chars: the process locale (a decimal comma) plays no part. A
// value that is not finite is given back as it is.
double shortest_float_as_double(float v);

// `text` with every occurrence of each non-empty secret replaced by "***". The longest
// secret goes first, so one that contains another is removed whole.
std::string scrub_secrets(std::string text, std::span<const std::string_view> secrets);

}  // namespace util
