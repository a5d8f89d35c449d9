#pragma once
// The EXIF segment of a JPEG: where its first APP1 "Exif\0\0" segment lies, and the bytes of
// such a segment around a TIFF block.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace services::exif {

inline constexpr std::string_view kExifHeader{"Exif\0\0", 6};
// Why a JPEG has no EXIF segment to work on.
inline constexpr std::string_view kNoExifSegment{"No Exif data found in the file"};
// A segment's length field counts itself and holds at most 65535.
inline constexpr std::size_t kMaxSegmentPayload = 65533;

inline unsigned byte_at(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

// Where the first APP1 "Exif\0\0" segment lies: [begin, end) from its marker to its last byte.
struct ExifSegment {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string_view tiff(std::string_view file) const {
    const std::size_t payload = begin + 4 + kExifHeader.size();
    return file.substr(payload, end - payload);
  }
};

// Walks the marker segments from SOI up to the first scan; only their lengths are read.
std::expected<ExifSegment, std::string> find_exif_segment(std::string_view data);

// The APP1 segment holding `tiff`.
std::string exif_segment_bytes(std::string_view tiff);

}  // namespace services::exif
