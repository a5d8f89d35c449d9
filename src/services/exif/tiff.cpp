/*
 * Copies a directory's entries out as raw 12-byte records once they are known to fit; the values
 * they hold are not checked.
 */
#include "services/exif/tiff.hpp"

#include <algorithm>

namespace services::exif {

std::expected<Ifd, std::string> read_ifd(const Tiff& t, std::size_t off) {
  if (!t.fits(off, 2)) return std::unexpected("corrupt EXIF data (directory out of bounds)");
  const std::size_t count = t.u16(off);
  if (!t.fits(off + 2, count * 12)) return std::unexpected("corrupt EXIF data (directory out of bounds)");
  Ifd ifd;
  ifd.begin = off;
  // With off 8 and two entries, these start at 10 and 22, the link at 34, and end is 38, or less
  // if the block stops sooner.
  ifd.end = std::min(off + 2 + count * 12 + 4, t.size());
  ifd.entries.reserve(count + 1);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t pos = off + 2 + k * 12;
    ifd.entries.push_back({t.u16(pos), pos, t.bytes().substr(pos, 12)});
  }
  // A missing link to the next directory reads as none.
  const std::size_t link = off + 2 + count * 12;
  if (t.fits(link, 4)) ifd.next = t.u32(link);
  return ifd;
}

}  // namespace services::exif
