#pragma once
// Reading the comment through Exiv2's full decode of a photo, for any file type it knows.
#include <expected>
#include <string>

namespace services::exif {

// The raw UserComment bytes ("" when the photo has EXIF data but no comment), or why the
// EXIF data cannot be read: "No Exif data found in the file", or Exiv2's own refusal.
std::expected<std::string, std::string> exiv2_user_comment(const std::string& path);

}  // namespace services::exif
