#pragma once
#include <string>
#include <string_view>

namespace util {

// Standard Base64 with padding.
std::string base64_encode(std::string_view bytes);

}  // namespace util
