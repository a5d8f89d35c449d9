#pragma once
// Random UUIDs (version 4, RFC 4122 variant) from OpenSSL's random source.
#include <string>

namespace util {

// 36 characters: 8-4-4-4-12 lower-case hexadecimal digits joined by "-". The 15th character
// is always '4'. Throws std::runtime_error when the random source fails: no id can be made,
// and the task that asked for one ends.
std::string uuid_v4();

}  // namespace util
