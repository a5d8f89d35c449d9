/*
 * Escapes text byte by byte, so a multi-byte UTF-8 character becomes several percent triplets.
 */
#include "services/backend/url.hpp"

namespace services::backend {

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const bool dots_only = text == "." || text == "..";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // High four bits first, then the low four: "/" is 0x2F, so kHex[2] and kHex[15] give "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace services::backend
