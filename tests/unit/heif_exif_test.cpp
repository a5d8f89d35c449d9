// The EXIF lookup in HEIF containers: the item found, and damaged or oversized containers refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "services/exif/carried_exif.hpp"

namespace {

using services::exif::heif_exif_block;

void be(std::string& out, std::uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::string box(std::string_view type, std::string_view body) {
  std::string out;
  be(out, 8 + body.size(), 4);
  out += type;
  out += body;
  return out;
}

// A HEIF file reduced to what the EXIF lookup reads: a "meta" box whose item 1 is of type
// "Exif", located by `extents` copies of (offset, length) in the file, then an "mdat" box
// holding `tail`.
std::string heif(std::uint32_t offset, std::uint32_t length, int extents, const std::string& tail) {
  std::string infe{"\x02\0\0\0", 4};
  be(infe, 1, 2);  // item id
  be(infe, 0, 2);  // protection index
  infe += std::string("Exif\0", 5);
  std::string iinf{"\0\0\0\0", 4};
  be(iinf, 1, 2);
  iinf += box("infe", infe);
  std::string iloc{"\x01\0\0\0", 4};
  be(iloc, 0x4400, 2);  // offsets and lengths of four bytes, no base or index
  be(iloc, 1, 2);       // one item
  be(iloc, 1, 2);       // its id
  be(iloc, 0, 2);       // stored in the file
  be(iloc, 0, 2);       // data reference
  be(iloc, static_cast<std::uint64_t>(extents), 2);
  for (int k = 0; k < extents; ++k) {
    be(iloc, offset, 4);
    be(iloc, length, 4);
  }
  return box("meta", std::string("\0\0\0\0", 4) + box("iinf", iinf) + box("iloc", iloc)) + box("mdat", tail);
}

}  // namespace

TEST(HeifExif, FindsTheItemAndRefusesDamagedOrOversizedContainers) {
  const std::string tiff{"II*\0\x08\0\0\0\0\0\0\0\0\0", 14};
  std::string item;
  be(item, 6, 4);
  item += std::string("Exif\0\0", 6) + tiff;
  const std::size_t head = heif(0, 0, 1, "").size();  // where the item starts
  auto found = heif_exif_block(
      heif(static_cast<std::uint32_t>(head), static_cast<std::uint32_t>(item.size()), 1, item));
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(**found, tiff);

  // Many extents that each name the whole file would add up to gigabytes: refused.
  const std::string big = heif(0, 0, 65535, std::string(1 << 16, '\0'));
  EXPECT_FALSE(heif_exif_block(big).has_value());

  // An item past the end of the file, a box longer than the file, a file without "meta".
  EXPECT_FALSE(heif_exif_block(heif(1 << 20, 16, 1, item)).has_value());
  const std::string whole =
      heif(static_cast<std::uint32_t>(head), static_cast<std::uint32_t>(item.size()), 1, item);
  EXPECT_FALSE(heif_exif_block(whole.substr(0, whole.size() / 2)).has_value());
  auto none = heif_exif_block(box("ftyp", "heic"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}
