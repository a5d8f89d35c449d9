/*
 * Works on plain bytes with fixed comparisons. The trims copy nothing: they answer views into the
 * caller's bytes, which must outlive them, while the other string functions build or extend an
 * owned string.
 */
#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace util {

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string_view trim_start(std::string_view s, std::string_view chars) {
  auto a = s.find_first_not_of(chars);
  return a == std::string_view::npos ? std::string_view{} : s.substr(a);
}

std::string_view trim_end(std::string_view s, std::string_view chars) {
  auto b = s.find_last_not_of(chars);
  return b == std::string_view::npos ? std::string_view{} : s.substr(0, b + 1);
}

std::string_view trim(std::string_view s, std::string_view chars) {
  return trim_end(trim_start(s, chars), chars);
}

void append_debug_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Read as unsigned, so that UTF-8 bytes from 0x80 up fail the `c < 0x20` test and are copied
  // raw.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

double shortest_float_as_double(float v) {
  if (!std::isfinite(v)) return v;
  char buf[32];
  auto written = std::to_chars(buf, buf + sizeof buf, v);
  double out = v;
  if (written.ec == std::errc()) std::from_chars(buf, written.ptr, out);
  return out;
}

std::string scrub_secrets(std::string text, std::span<const std::string_view> secrets) {
  std::vector<std::string_view> known(secrets.begin(), secrets.end());
  // With the secrets "abc" and "abcdef", taking the shorter first would turn "abcdef" into
  // "***def" and leave its tail readable.
  std::stable_sort(known.begin(), known.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  for (std::string_view secret : known) {
    // An empty text is found at every position, so the loop below would insert stars without end.
    if (secret.empty()) continue;
    // The search goes on behind the three stars, so a secret such as "*" does not match its own
    // replacement.
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 3))
      text.replace(pos, secret.size(), "***");
  }
  return text;
}

}  // namespace util
