#pragma once
// Carrying the EXIF block of a HEIF photo into the JPEG or PNG made from it. The page
// decodes the photo and encodes its pixels afresh, which leaves every tag behind (capture
// time, camera, lens, GPS). The block is taken from the photo's "Exif" item as it stands
// and put into the new file: a JPEG gets an APP1 "Exif" segment, a PNG an "eXIf" chunk. Its
// Orientation is set to 1, since the decoder has already turned the pixels upright.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::exif {

// The TIFF block of the first "Exif" item of a HEIF file, nullopt for a file without one,
// or why the container cannot be read.
std::expected<std::optional<std::string>, std::string> heif_exif_block(std::string_view file);

// The JPEG or PNG `image` with `tiff` as its EXIF block, inserted after the JPEG's start
// (and its JFIF segment) or after the PNG's header chunk; every other byte stays as it is.
std::expected<std::string, std::string> image_with_exif(std::string_view image, std::string_view tiff);

// Puts the EXIF of the HEIF file at `heif_path`, Orientation set to 1, into `image`.
// Answers false, with `image` untouched, when the file holds no EXIF; on a failure `image`
// is untouched as well.
std::expected<bool, std::string> carry_heif_exif(const std::string& heif_path,
                                                 std::vector<std::uint8_t>& image);

}  // namespace services::exif
