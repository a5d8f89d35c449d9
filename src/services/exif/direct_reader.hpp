#pragma once
// Reading the comment straight from a JPEG.
//
// Exiv2 decodes every tag of a photo (maker notes included) to hand back one. For the
// common JPEG this walk reads only the marker headers up to the first scan and the first
// EXIF segment, and takes the comment out of the TIFF block itself. It answers only where
// it is sure Exiv2 would give the same bytes; anything it does not fully understand (a
// damaged or unusual marker sequence, a short read, an odd directory, an odd comment
// entry) gives no answer, and the full Exiv2 read runs instead, with its own refusals.
#include <optional>
#include <string>

#include "services/exif/digest.hpp"

namespace services::exif {

// The comment bytes of a plain JPEG file ("" when it has none) or that it has no EXIF data,
// or nullopt when the full Exiv2 read has to answer.
std::optional<internal::DirectComment> quick_comment(const std::string& path);

}  // namespace services::exif
