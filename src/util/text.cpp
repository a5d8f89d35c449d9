#include "util/text.hpp"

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

}  // namespace util
