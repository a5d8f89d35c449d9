/*
 * Finds the first EXIF segment by stepping from marker to marker on their lengths, and builds such
 * a segment around a TIFF block. A malformed sequence ends the walk as if there were no EXIF.
 */
#include "services/exif/jpeg_segment.hpp"

namespace services::exif {

std::expected<ExifSegment, std::string> find_exif_segment(std::string_view data) {
  if (data.size() < 4 || byte_at(data, 0) != 0xFF || byte_at(data, 1) != 0xD8)
    return std::unexpected("not a JPEG file");
  std::size_t i = 2;
  while (i + 1 < data.size() && byte_at(data, i) == 0xFF) {
    while (i + 1 < data.size() && byte_at(data, i + 1) == 0xFF) ++i;  // fill bytes
    if (i + 1 >= data.size()) break;
    const unsigned marker = byte_at(data, i + 1);
    if (marker == 0xDA || marker == 0xD9) break;                 // SOS or EOI: no more metadata
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {  // RSTn, TEM: no length
      i += 2;
      continue;
    }
    if (i + 4 > data.size()) break;
    // The length counts its own two bytes but not the marker: 00 10 here puts the end at i + 18.
    const std::size_t len = (byte_at(data, i + 2) << 8) | byte_at(data, i + 3);
    if (len < 2 || i + 2 + len > data.size()) break;
    const std::size_t end = i + 2 + len;
    if (marker == 0xE1 && data.substr(i + 4, len - 2).starts_with(kExifHeader)) return ExifSegment{i, end};
    i = end;
  }
  return std::unexpected(std::string(kNoExifSegment));
}

std::string exif_segment_bytes(std::string_view tiff) {
  // A 100-byte block gives 108, written 00 6C. Callers must keep `tiff` within 65527 bytes, or the
  // two-byte field loses the high bits.
  const std::size_t len = 2 + kExifHeader.size() + tiff.size();
  std::string out;
  out.reserve(2 + len);
  out += "\xFF\xE1";
  out += static_cast<char>((len >> 8) & 0xFF);
  out += static_cast<char>(len & 0xFF);
  out += kExifHeader;
  out += tiff;
  return out;
}

}  // namespace services::exif
