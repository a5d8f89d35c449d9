#pragma once
// The compact JSON text of a value, byte for byte what Json::dump(-1, ' ', false, replace)
// writes (invalid UTF-8 replaced). Containers, integers and plain texts are written here: a
// session's file rows are mostly those, and the generic serializer spends most of its time on
// them one character at a time. Everything else is left to the serializer.
#include <cstddef>
#include <string>

#include "util/json.hpp"

namespace util {

// The length of the compact text of `value`, for sizing the text before writing it.
std::size_t compact_json_length(const Json& value);

// Appends the compact text of `value` to `out`.
void append_compact_json(std::string& out, const Json& value);

}  // namespace util
