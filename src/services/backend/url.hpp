#pragma once
// Pieces of the URLs of the download APIs.
#include <string>
#include <string_view>

namespace services::backend {

// `text` as one path segment: every byte but the unreserved ones (letters, digits, "-",
// ".", "_", "~") percent-encoded, so "/", "?", "#" and "%" stay inside the segment; a
// segment that is exactly "." or ".." has its dots encoded, so it names no other folder.
std::string encode_path_segment(std::string_view text);

}  // namespace services::backend
