#include "services/exif/digest.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/exif/exiv2.hpp"
#include "core/log.hpp"
#include "util/posix.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace services::exif {

namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::exif";
constexpr std::string_view kAsciiCode{"ASCII\0\0\0", 8};
constexpr const char* kUserComment = "Exif.Photo.UserComment";

void exiv2_log(int level, const char* message) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const char* name = level == Exiv2::LogMsg::error  ? "error"
                     : level == Exiv2::LogMsg::warn ? "warning"
                                                    : "info";
  core::log::debug(kLog, "Exiv2 {}: {}", name, text);
}

std::mutex xmp_mutex;

void xmp_lock(void* data, bool lock) {
  auto* m = static_cast<std::mutex*>(data);
  if (lock)
    m->lock();
  else
    m->unlock();
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of the UTF-8 sequence of `len` bytes at text[i] (text is well-formed).
char32_t code_point(std::string_view text, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(text[i]);
  char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// `text` (well-formed UTF-8) without leading and trailing white space, by the Unicode
// White_Space property.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
    if (!is_white_space(code_point(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the lead byte of the last sequence
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The rest of an open file, or the system's error text.
std::expected<std::string, std::string> read_all(int fd, const struct stat& st) {
  std::string data;
  data.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  std::size_t have = 0;
  for (;;) {
    if (have == data.size()) data.resize(have + 65536);  // grew since fstat, or no size known
    ssize_t got = ::read(fd, data.data() + have, data.size() - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::errno_text(errno));
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  data.resize(have);
  return data;
}

// --- The EXIF segment of a JPEG ---------------------------------------------------------

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
// A segment's length field counts itself and holds at most 65535.
constexpr std::size_t kMaxSegmentPayload = 65533;

unsigned byte_at(std::string_view data, std::size_t i) { return static_cast<unsigned char>(data[i]); }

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
    const std::size_t len = (byte_at(data, i + 2) << 8) | byte_at(data, i + 3);
    if (len < 2 || i + 2 + len > data.size()) break;
    const std::size_t end = i + 2 + len;
    if (marker == 0xE1 && data.substr(i + 4, len - 2).starts_with(kExifHeader)) return ExifSegment{i, end};
    i = end;
  }
  return std::unexpected("No Exif data found in the file");
}

// The APP1 segment holding `tiff`.
std::string exif_segment_bytes(std::string_view tiff) {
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

// --- The TIFF structure inside it -------------------------------------------------------
//
// The comment is set without moving any byte of the block: values are found through
// absolute offsets (maker notes among them, some of which hold offsets of their own), so
// every directory that has to change is written anew at the end of the block and the one
// pointer to it is redirected. The old directory stays behind, unreferenced. A comment of
// the same size or larger is overwritten where it stands.

constexpr std::uint16_t kExifIfdPointer = 0x8769;
constexpr std::uint16_t kUserCommentTag = 0x9286;
constexpr std::uint16_t kTypeLong = 4;
constexpr std::uint16_t kTypeUndefined = 7;
constexpr std::uint16_t kTypeIfd = 13;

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

std::expected<Ifd, std::string> read_ifd(const Tiff& t, std::size_t off) {
  if (!t.fits(off, 2)) return std::unexpected("corrupt EXIF data (directory out of bounds)");
  const std::size_t count = t.u16(off);
  if (!t.fits(off + 2, count * 12)) return std::unexpected("corrupt EXIF data (directory out of bounds)");
  Ifd ifd;
  ifd.begin = off;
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

std::string entry_bytes(const Tiff& t, std::uint16_t tag, std::uint16_t type, std::uint32_t count,
                        std::uint32_t value) {
  Tiff e(std::string(12, '\0'), t.big_endian());
  e.put16(0, tag);
  e.put16(2, type);
  e.put32(4, count);
  e.put32(8, value);
  return e.bytes();
}

// Puts `entry` in place of the first entry with its tag, or else before the first entry
// with a greater tag (its place in a directory sorted as TIFF asks; the order of the other
// entries is kept as it was).
void set_entry(Ifd& ifd, Entry entry) {
  auto same = std::find_if(ifd.entries.begin(), ifd.entries.end(),
                           [&](const Entry& e) { return e.tag == entry.tag; });
  if (same != ifd.entries.end()) {
    *same = std::move(entry);
    return;
  }
  auto after =
      std::find_if(ifd.entries.begin(), ifd.entries.end(), [&](const Entry& e) { return e.tag > entry.tag; });
  ifd.entries.insert(after, std::move(entry));
}

// Writes the directory at the end of the block; returns its offset.
std::size_t append_ifd(Tiff& t, const Ifd& ifd) {
  Tiff dir(std::string(2 + ifd.entries.size() * 12 + 4, '\0'), t.big_endian());
  dir.put16(0, static_cast<std::uint16_t>(ifd.entries.size()));
  for (std::size_t k = 0; k < ifd.entries.size(); ++k) dir.overwrite(2 + k * 12, ifd.entries[k].raw);
  dir.put32(2 + ifd.entries.size() * 12, ifd.next);
  return t.append(dir.bytes());
}

// The block with its UserComment set to `comment` and everything else as it was. An empty
// block gets a TIFF header and an empty first directory to start from.
std::expected<std::string, std::string> tiff_with_comment(std::string_view block, std::string_view comment) {
  if (block.empty()) block = std::string_view("II\x2A\0\x08\0\0\0\0\0\0\0\0\0", 14);
  const bool big = block.starts_with(std::string_view("MM\0\x2A", 4));
  if ((!big && !block.starts_with(std::string_view("II\x2A\0", 4))) || block.size() < 8)
    return std::unexpected("corrupt EXIF data (no TIFF header)");
  Tiff t(std::string(block), big);

  const std::uint32_t ifd0_off = t.u32(4);
  Ifd ifd0;
  if (ifd0_off != 0 && ifd0_off != t.size()) {  // otherwise a header without a directory
    auto read = read_ifd(t, ifd0_off);
    if (!read) return std::unexpected(read.error());
    ifd0 = std::move(*read);
  }

  auto pointer = std::find_if(ifd0.entries.begin(), ifd0.entries.end(),
                              [](const Entry& e) { return e.tag == kExifIfdPointer; });
  Ifd exif;
  if (pointer != ifd0.entries.end()) {
    const std::uint16_t type = t.u16(pointer->pos + 2);
    if ((type != kTypeLong && type != kTypeIfd) || t.u32(pointer->pos + 4) != 1)
      return std::unexpected("corrupt EXIF data (bad Exif directory pointer)");
    auto read = read_ifd(t, t.u32(pointer->pos + 8));
    if (!read) return std::unexpected(read.error());
    exif = std::move(*read);
  }

  // A comment of the same size or larger is overwritten where it stands (unless a damaged
  // block has it overlap the header or a directory).
  for (const Entry& e : exif.entries) {
    if (e.tag != kUserCommentTag) continue;
    const std::uint16_t type = t.u16(e.pos + 2);
    const std::uint32_t count = t.u32(e.pos + 4);
    const std::uint32_t at = t.u32(e.pos + 8);
    if ((type == 1 || type == 2 || type == kTypeUndefined) && count > 4 && count >= comment.size() &&
        t.fits(at, count) && at >= 8 && !exif.overlaps(at, count) && !ifd0.overlaps(at, count)) {
      t.overwrite(at, comment);
      t.overwrite(at + comment.size(), std::string(count - comment.size(), '\0'));
      t.put16(e.pos + 2, kTypeUndefined);
      t.put32(e.pos + 4, static_cast<std::uint32_t>(comment.size()));
      return t.bytes();
    }
    break;
  }

  const std::size_t comment_at = t.append(comment);
  set_entry(exif, {kUserCommentTag, 0,
                   entry_bytes(t, kUserCommentTag, kTypeUndefined, static_cast<std::uint32_t>(comment.size()),
                               static_cast<std::uint32_t>(comment_at))});
  const auto exif_at = static_cast<std::uint32_t>(append_ifd(t, exif));
  if (pointer != ifd0.entries.end()) {
    t.put32(pointer->pos + 8, exif_at);  // the first directory itself stays where it is
  } else {
    set_entry(ifd0, {kExifIfdPointer, 0, entry_bytes(t, kExifIfdPointer, kTypeLong, 1, exif_at)});
    t.put32(4, static_cast<std::uint32_t>(append_ifd(t, ifd0)));
  }
  return t.bytes();
}

// The text bytes of a UserComment value: after the "ASCII" code, or from the first letter,
// digit, ";" or "=" when another 8-byte code (zeros or symbols) leads.
std::string_view comment_text_bytes(std::string_view value) {
  if (value.size() < 8) return value;
  if (value.substr(0, 8) == kAsciiCode) return value.substr(8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == ';' || c == '=') return value.substr(i);
  }
  return {};
}

// --- Reading the comment straight from a JPEG ------------------------------------------
//
// Exiv2 decodes every tag of a photo (maker notes included) to hand back one. For the
// common JPEG this walk reads only the marker headers up to the first scan and the first
// EXIF segment, and takes the comment out of the TIFF block itself. It answers only where
// it is sure Exiv2 would give the same bytes; anything it does not fully understand (a
// damaged or unusual marker sequence, a short read, an odd directory, an odd comment
// entry) gives no answer, and the full Exiv2 read runs instead, with its own refusals.

// The byte ranges of a file, read with pread through one window. The window's buffer is the
// thread's own and is kept for its next file (one reader at a time on a thread).
class HeaderReader {
 public:
  HeaderReader(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t size() const { return size_; }

  // [off, off + len) zero-filled past the end of the file; nullopt when a read fails or
  // comes back short inside the file.
  std::optional<std::string_view> window(std::uint64_t off, std::size_t len) {
    if (off < at_ || off + len > at_ + valid_) {
      valid_ = 0;
      const std::size_t want = off >= size_ ? 0
                                            : static_cast<std::size_t>(std::min<std::uint64_t>(
                                                  std::max<std::size_t>(len, kChunk), size_ - off));
      if (buf_.size() < std::max(want, len)) buf_.resize(std::max(want, len));
      std::size_t have = 0;
      while (have < want) {
        ssize_t got = ::pread(fd_, buf_.data() + have, want - have, static_cast<off_t>(off + have));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
      }
      if (want < len)
        std::fill(buf_.begin() + static_cast<std::ptrdiff_t>(want),
                  buf_.begin() + static_cast<std::ptrdiff_t>(len), '\0');
      valid_ = std::max(want, len);
      at_ = off;
    }
    return std::string_view(buf_.data() + (off - at_), len);
  }

 private:
  // Most photos have every segment before their scan within the first 64 KiB.
  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::size_t valid_ = 0;
  static thread_local std::string buffer_;
  std::string& buf_ = buffer_;
};

thread_local std::string HeaderReader::buffer_;

constexpr std::string_view kXmpHeader{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIccHeader{"ICC_PROFILE", 11};
constexpr std::string_view kPhotoshopHeader{"Photoshop 3.0\0", 14};

std::size_t type_size(std::uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
  }
}

// An entry Exiv2 always lists: a common tag with a known type and its value inside the block.
bool plain_entry(const Tiff& t, std::size_t pos, bool exif_ifd) {
  static constexpr std::uint16_t kIfd0Tags[] = {0x010E, 0x010F, 0x0110, 0x0112, 0x011A, 0x011B,
                                                0x0128, 0x0131, 0x0132, 0x013B, 0x0213, 0x8298};
  static constexpr std::uint16_t kExifTags[] = {0x829A, 0x829D, 0x8822, 0x8827, 0x9000, 0x9003,
                                                0x9004, 0x9201, 0x9202, 0x9204, 0x9207, 0x9209,
                                                0x920A, 0xA000, 0xA001, 0xA002, 0xA003};
  const std::uint16_t tag = t.u16(pos);
  auto has = [tag](const auto& list) {
    return std::find(std::begin(list), std::end(list), tag) != std::end(list);
  };
  if (!(exif_ifd ? has(kExifTags) : has(kIfd0Tags))) return false;
  const std::size_t unit = type_size(t.u16(pos + 2));
  const std::uint32_t count = t.u32(pos + 4);
  if (unit == 0 || count == 0 || count >= 0x10000000) return false;
  const std::size_t bytes = unit * count;
  if (bytes <= 4) return true;
  const std::uint32_t at = t.u32(pos + 8);
  return at > 0 && t.fits(at, bytes);
}

// The directory at `off` when it lies wholly inside the block and has at most 256 entries
// (Exiv2 skips larger ones).
std::optional<Ifd> plain_ifd(const Tiff& t, std::size_t off) {
  if (off < 8 || !t.fits(off, 2) || t.u16(off) > 256) return std::nullopt;
  auto ifd = read_ifd(t, off);
  if (!ifd) return std::nullopt;
  return std::move(*ifd);
}

// The UserComment bytes of a TIFF block ("" when it has none), or nullopt when unsure.
std::optional<std::string> comment_in_tiff(std::string_view block) {
  if (block.size() < 8) return std::nullopt;
  const bool big = block.starts_with(std::string_view("MM\0\x2A", 4));
  if (!big && !block.starts_with(std::string_view("II\x2A\0", 4))) return std::nullopt;
  Tiff t{std::string(block), big};
  const std::uint32_t ifd0_off = t.u32(4);
  auto ifd0 = plain_ifd(t, ifd0_off);
  if (!ifd0) return std::nullopt;

  bool listed = false;  // Exiv2's data holds at least one tag, so it is no "No Exif data"
  const Entry* pointer = nullptr;
  for (const Entry& e : ifd0->entries) {
    listed |= plain_entry(t, e.pos, false);
    if (e.tag == 0x014A) return std::nullopt;  // further directories: not followed here
    if (e.tag == kExifIfdPointer) {
      if (pointer) return std::nullopt;
      pointer = &e;
    }
  }
  if (!pointer) {
    if (listed) return std::string();
    return std::nullopt;
  }
  const std::uint16_t ptype = t.u16(pointer->pos + 2);
  if ((ptype != kTypeLong && ptype != kTypeIfd) || t.u32(pointer->pos + 4) != 1) return std::nullopt;
  const std::uint32_t exif_off = t.u32(pointer->pos + 8);
  if (exif_off == ifd0_off) return std::nullopt;
  // Another directory pointer to the same place would be read first or count as a loop.
  for (const Entry& e : ifd0->entries)
    if ((e.tag == 0x8825 || e.tag == 0xA005) && t.u32(e.pos + 8) == exif_off) return std::nullopt;
  auto exif = plain_ifd(t, exif_off);
  if (!exif || exif->overlaps(ifd0->begin, ifd0->end - ifd0->begin)) return std::nullopt;

  const Entry* comment = nullptr;
  for (const Entry& e : exif->entries) {
    listed |= plain_entry(t, e.pos, true);
    if (e.tag == kUserCommentTag) {
      if (comment) return std::nullopt;
      comment = &e;
    }
  }
  if (!comment) {
    if (listed) return std::string();
    return std::nullopt;
  }
  // Exiv2 keeps an undefined-type comment as its bytes; other types it converts.
  if (t.u16(comment->pos + 2) != kTypeUndefined) return std::nullopt;
  const std::uint32_t count = t.u32(comment->pos + 4);
  if (count == 0) return std::nullopt;
  if (count <= 4) return t.bytes().substr(comment->pos + 8, count);
  const std::uint32_t at = t.u32(comment->pos + 8);
  if (at == 0 || !t.fits(at, count)) return std::nullopt;
  return t.bytes().substr(at, count);
}

// The data of a Photoshop APP13 segment (after its signature) when it is a plain run of
// whole "8BIM" resource blocks, each IPTC block (0x0404) a plain run of standard-length
// datasets that only zero bytes may follow. Such data is complete at once for Exiv2, and its
// IPTC decode has nothing to refuse or cut short; any other shape is left to Exiv2.
bool plain_photoshop_data(std::string_view data) {
  auto be16 = [&](std::size_t i) { return (byte_at(data, i) << 8) | byte_at(data, i + 1); };
  auto plain_iptc = [&](std::size_t at, std::size_t size) {
    std::size_t i = at;
    const std::size_t end = at + size;
    while (i < end && byte_at(data, i) == 0x1C) {
      if (i + 5 > end || (byte_at(data, i + 3) & 0x80) != 0) return false;
      const std::size_t n = static_cast<std::size_t>(be16(i + 3));
      if (n > end - i - 5) return false;
      i += 5 + n;
    }
    for (; i < end; ++i)
      if (byte_at(data, i) != 0) return false;
    return true;
  };
  if (data.empty()) return false;
  std::size_t i = 0;
  while (i < data.size()) {
    if (data.size() - i < 12 || data.substr(i, 4) != "8BIM") return false;
    const unsigned id = static_cast<unsigned>(be16(i + 4));
    std::size_t name = std::size_t{byte_at(data, i + 6)} + 1;
    name += name & 1;
    std::size_t at = i + 6 + name;
    if (at + 4 > data.size()) return false;
    const std::uint64_t size = (std::uint64_t{byte_at(data, at)} << 24) | (byte_at(data, at + 1) << 16) |
                               (byte_at(data, at + 2) << 8) | byte_at(data, at + 3);
    at += 4;
    if (size + (size & 1) > data.size() - at) return false;
    if (id == 0x0404 && !plain_iptc(at, static_cast<std::size_t>(size))) return false;
    i = at + static_cast<std::size_t>(size + (size & 1));
  }
  return true;
}

// The segments from SOI to the first scan as Exiv2 walks them: it looks at the first 36
// bytes of each (from its length field on), takes the first EXIF segment, and stops early
// on the conditions below, each of which gets no answer here.
std::optional<internal::DirectComment> comment_in_jpeg(HeaderReader& in) {
  auto soi = in.window(0, 2);
  if (!soi || in.size() < 4 || byte_at(*soi, 0) != 0xFF || byte_at(*soi, 1) != 0xD8) return std::nullopt;
  std::uint64_t pos = 2;
  int search = 6;  // Exiv2 stops after six kinds of segment were found
  bool exif_found = false, xmp_found = false, icc_found = false, com_found = false, size_found = false;
  bool photoshop_found = false;
  std::optional<std::string> comment;
  for (;;) {
    auto m = in.window(pos, 2);
    if (!m || pos + 2 > in.size() || byte_at(*m, 0) != 0xFF) return std::nullopt;
    ++pos;
    unsigned marker = 0xFF;
    while (marker == 0xFF) {  // fill bytes
      auto c = in.window(pos, 1);
      if (!c || pos >= in.size()) return std::nullopt;
      marker = byte_at(*c, 0);
      ++pos;
    }
    if (marker == 0xDA) break;  // the first scan
    // Markers without a length, and an end of image before any scan: not handled here.
    if (marker < 0xC0 || (marker >= 0xD0 && marker <= 0xD9)) return std::nullopt;
    if (search <= 0) {
      if (!exif_found) return std::nullopt;
      return internal::DirectComment{true, std::move(*comment)};
    }

    auto head = in.window(pos, 36);
    if (!head) return std::nullopt;
    const std::string head_bytes(*head);  // kept: the window moves for the EXIF block
    const std::size_t len = (byte_at(head_bytes, 0) << 8) | byte_at(head_bytes, 1);
    if (len < 2 || pos + len > in.size()) return std::nullopt;
    const std::string_view sig = std::string_view(head_bytes).substr(2);

    if (!exif_found && marker == 0xE1 && sig.starts_with(kExifHeader)) {
      if (len < 8) return std::nullopt;
      auto block = in.window(pos + 8, len - 8);
      if (!block) return std::nullopt;
      comment = comment_in_tiff(*block);
      if (!comment) return std::nullopt;
      exif_found = true;
      --search;
    } else if (!xmp_found && marker == 0xE1 && sig.starts_with(kXmpHeader)) {
      if (len < 2 + kXmpHeader.size() + 2) return std::nullopt;
      xmp_found = true;
      --search;
    } else if (marker == 0xED && sig.starts_with(kPhotoshopHeader)) {
      // Exiv2 gathers the data of these segments until it forms whole resource blocks, and
      // then skips further ones; only one segment that is whole by itself is followed here.
      if (photoshop_found || len < 2 + kPhotoshopHeader.size()) return std::nullopt;
      auto data = in.window(pos + 2 + kPhotoshopHeader.size(), len - 2 - kPhotoshopHeader.size());
      if (!data || !plain_photoshop_data(*data)) return std::nullopt;
      photoshop_found = true;
      --search;
    } else if (marker == 0xFE && !com_found) {
      com_found = len > 2;
      --search;
    } else if (marker == 0xE2 && sig.starts_with(kIccHeader)) {
      // One profile in one segment whose declared size fits it; Exiv2 refuses other shapes
      // in ways not copied here.
      if (icc_found || len < 20 || byte_at(sig, 12) != 1 || byte_at(sig, 13) != 1) return std::nullopt;
      const std::uint32_t declared = (std::uint32_t{byte_at(sig, 14)} << 24) | (byte_at(sig, 15) << 16) |
                                     (byte_at(sig, 16) << 8) | byte_at(sig, 17);
      if (declared < 8 || declared > len - 16) return std::nullopt;
      icc_found = true;
      --search;
    } else if (!size_found && ((marker >= 0xC0 && marker <= 0xC3) || (marker >= 0xC5 && marker <= 0xCF))) {
      if (len < 8) return std::nullopt;
      size_found = ((byte_at(sig, 1) << 8) | byte_at(sig, 2)) != 0;
      if (size_found) --search;
    }
    pos += len;
  }
  // The scan begins: Exiv2 read every segment before it, and none held EXIF data.
  if (!exif_found) return internal::DirectComment{false, {}};
  return internal::DirectComment{true, std::move(*comment)};
}

// The comment bytes of a plain JPEG file ("" when it has none) or that it has no EXIF data,
// or nullopt when the full Exiv2 read has to answer.
std::optional<internal::DirectComment> quick_comment(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<internal::DirectComment> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    HeaderReader in(fd, static_cast<std::uint64_t>(st.st_size));
    out = comment_in_jpeg(in);
  }
  ::close(fd);
  return out;
}

// One diagnostic line on standard output (these lines are meant for the console, not the log).
void print_line(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void print_no_exif_line(const std::string& path) {
  print_line(fmt::format("Failed to read EXIF data from {}: No Exif data found in the file", path));
}

}  // namespace

void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setHandler(exiv2_log);
    Exiv2::XmpParser::initialize(xmp_lock, &xmp_mutex);
  });
}

std::string digest_comment_bytes(std::string_view md5_hex) {
  std::string value(kAsciiCode);
  value += fmt::format("md5_raw={}", md5_hex);
  return value;
}

std::expected<void, DigestWriteError> embed_md5_in_exif(const std::string& path, const std::string& md5_hex) {
  auto io_error = [](std::string message) {
    return std::unexpected(DigestWriteError{std::move(message), true});
  };
  auto file_error = [](std::string message) {
    return std::unexpected(DigestWriteError{std::move(message), false});
  };

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Nothing to write into (no EXIF block is made from nothing): the write fails.
    if (err == ENOENT)
      return io_error(fmt::format("Failed to write EXIF: {}: {}", path, util::errno_text(err)));
    return io_error(fmt::format("Failed to read EXIF: {}", util::errno_text(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_error(fmt::format("Failed to read EXIF: {}", util::errno_text(err)));
  }
  auto data = read_all(fd, st);
  ::close(fd);
  if (!data) return io_error(fmt::format("Failed to read EXIF: {}", data.error()));

  auto segment = find_exif_segment(*data);
  if (!segment) return file_error(fmt::format("Failed to read EXIF: {}: {}", path, segment.error()));
  auto tiff = tiff_with_comment(segment->tiff(*data), digest_comment_bytes(md5_hex));
  if (!tiff) return file_error(fmt::format("Failed to read EXIF: {}: {}", path, tiff.error()));
  if (kExifHeader.size() + tiff->size() > kMaxSegmentPayload)
    return file_error(
        fmt::format("Failed to write EXIF: {}: the EXIF block would outgrow its JPEG segment "
                    "({} bytes, at most {})",
                    path, kExifHeader.size() + tiff->size(), kMaxSegmentPayload));

  // Everything before and after the EXIF segment is copied as it is.
  const std::string exif_segment = exif_segment_bytes(*tiff);
  const std::string_view bytes(*data);
  auto tmp = util::TempFile::create_beside(path);
  if (!tmp) return io_error(fmt::format("Failed to write EXIF: {}", tmp.error().message()));
  for (std::string_view part :
       {bytes.substr(0, segment->begin), std::string_view(exif_segment), bytes.substr(segment->end)}) {
    errno = 0;
    if (std::fwrite(part.data(), 1, part.size(), tmp->stream()) != part.size())
      return io_error(fmt::format("Failed to write EXIF: {}", util::errno_text(errno ? errno : EIO)));
  }
  if (auto m = tmp->set_mode(st.st_mode & 07777); !m)
    return io_error(fmt::format("Failed to write EXIF: {}", m.error().message()));
  if (auto c = tmp->commit(); !c)
    return io_error(fmt::format("Failed to write EXIF: {}", c.error().message()));
  return {};
}

namespace {

// The raw UserComment through Exiv2's full decode; nullopt after writing the refusal line.
std::optional<std::string> exiv2_comment(const std::string& path) {
  init_exiv2();
  try {
    // A plain file, never a URL or standard input, whatever the path looks like. Exiv2 0.27
    // takes ownership through std::auto_ptr, which only accepts a raw pointer.
    // NOLINTNEXTLINE(clang-diagnostic-deprecated-declarations): the only form Exiv2 0.27 takes
    Exiv2::BasicIo::AutoPtr io(std::make_unique<Exiv2::FileIo>(path).release());
    auto image = Exiv2::ImageFactory::open(io);
    // This form of open gives no image (rather than an error) for data of no known type.
    if (!image.get()) throw Exiv2::Error(Exiv2::kerFileContainsUnknownImageType, path);
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) {
      print_no_exif_line(path);
      return std::nullopt;
    }
    auto it = exif.findKey(Exiv2::ExifKey(kUserComment));
    if (it == exif.end()) return std::string();
    std::vector<Exiv2::byte> raw(static_cast<std::size_t>(it->size()));
    if (!raw.empty()) it->copy(raw.data(), image->byteOrder());
    return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
  } catch (const std::exception& e) {
    print_line(fmt::format("Failed to read EXIF data from {}: {}", path, e.what()));
    return std::nullopt;
  }
}

ExifMetadata metadata_of_comment(const std::string& path, const std::optional<std::string>& value) {
  if (!value) return {};
  std::string text = util::to_utf8_lossy(comment_text_bytes(*value));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!text.empty()) {
    print_line(fmt::format("Extracted UserComment from {}: '{}'", path, text));
  }
  return parse_key_value_pairs(text);
}

}  // namespace

ExifMetadata read_exif_metadata(const std::string& path) {
  auto quick = quick_comment(path);
  if (!quick) return metadata_of_comment(path, exiv2_comment(path));
  if (!quick->has_exif) {
    print_no_exif_line(path);
    return {};
  }
  return metadata_of_comment(path, quick->bytes);
}

namespace internal {
ExifMetadata read_exif_metadata_exiv2(const std::string& path) {
  return metadata_of_comment(path, exiv2_comment(path));
}
std::optional<DirectComment> quick_user_comment(const std::string& path) { return quick_comment(path); }
}  // namespace internal

ExifMetadata parse_key_value_pairs(std::string_view text) {
  ExifMetadata out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      auto key = trim_unicode_space(piece.substr(0, eq));
      auto val = trim_unicode_space(piece.substr(eq + 1));
      if (!key.empty() && !val.empty()) {
        out.entries[std::string(key)] = std::string(val);
        out.has_entries = true;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace services::exif
