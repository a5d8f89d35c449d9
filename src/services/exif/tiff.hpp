#pragma once
// The TIFF block inside an EXIF segment: reading and writing its words in the block's byte
// order, and its directories as lists of raw entries.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services::exif {

inline constexpr std::uint16_t kExifIfdPointer = 0x8769;
inline constexpr std::uint16_t kUserCommentTag = 0x9286;
inline constexpr std::uint16_t kOrientationTag = 0x0112;
inline constexpr std::uint16_t kTypeShort = 3;
inline constexpr std::uint16_t kTypeLong = 4;
inline constexpr std::uint16_t kTypeUndefined = 7;
inline constexpr std::uint16_t kTypeIfd = 13;

class Tiff {
 public:
  Tiff(std::string bytes, bool big_endian) : b_(std::move(bytes)), big_(big_endian) {}

  bool big_endian() const { return big_; }
  std::size_t size() const { return b_.size(); }
  const std::string& bytes() const { return b_; }
  bool fits(std::size_t off, std::size_t len) const { return off <= b_.size() && len <= b_.size() - off; }

  // Readers and writers take offsets that fits() has allowed.
  std::uint16_t u16(std::size_t off) const {
    unsigned a = static_cast<unsigned char>(b_[off]), c = static_cast<unsigned char>(b_[off + 1]);
    return static_cast<std::uint16_t>(big_ ? (a << 8) | c : (c << 8) | a);
  }
  std::uint32_t u32(std::size_t off) const {
    std::uint32_t hi = u16(off), lo = u16(off + 2);
    return big_ ? (hi << 16) | lo : (lo << 16) | hi;
  }
  void put16(std::size_t off, std::uint16_t v) {
    b_[off + (big_ ? 0 : 1)] = static_cast<char>(v >> 8);
    b_[off + (big_ ? 1 : 0)] = static_cast<char>(v & 0xFF);
  }
  void put32(std::size_t off, std::uint32_t v) {
    put16(off + (big_ ? 0 : 2), static_cast<std::uint16_t>(v >> 16));
    put16(off + (big_ ? 2 : 0), static_cast<std::uint16_t>(v & 0xFFFF));
  }

  // Appends bytes at an even offset (TIFF values start on a word boundary); returns it.
  std::size_t append(std::string_view bytes) {
    if (b_.size() % 2) b_ += '\0';
    std::size_t off = b_.size();
    b_ += bytes;
    return off;
  }
  void overwrite(std::size_t off, std::string_view bytes) { b_.replace(off, bytes.size(), bytes); }

 private:
  std::string b_;
  bool big_ = false;
};

// One 12-byte directory entry, kept as its raw bytes so that values stored inside the
// entry are copied exactly.
struct Entry {
  std::uint16_t tag = 0;
  std::size_t pos = 0;  // offset of the entry in the block; 0 for a new one
  std::string raw;
};

struct Ifd {
  std::vector<Entry> entries;
  std::uint32_t next = 0;          // offset of the following directory, 0 for none
  std::size_t begin = 0, end = 0;  // where it lies in the block; empty for a new one

  bool overlaps(std::size_t off, std::size_t len) const { return off < end && begin < off + len; }
};

// The directory at `off` with its entries and the link to the next one.
std::expected<Ifd, std::string> read_ifd(const Tiff& t, std::size_t off);

}  // namespace services::exif
