#include "services/exif/direct_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "services/exif/jpeg_segment.hpp"
#include "services/exif/tiff.hpp"

namespace services::exif {
namespace {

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

// The one entry of `ifd` with `tag` (nullptr when there is none), or nullopt when the tag
// stands twice or the first directory links further ones. `listed` turns true when Exiv2
// lists one of the directory's entries.
std::optional<const Entry*> sole_entry(const Tiff& t, const Ifd& ifd, bool exif_ifd, std::uint16_t tag,
                                       bool& listed) {
  const Entry* found = nullptr;
  for (const Entry& e : ifd.entries) {
    listed |= plain_entry(t, e.pos, exif_ifd);
    if (!exif_ifd && e.tag == 0x014A) return std::nullopt;  // further directories: not followed here
    if (e.tag == tag) {
      if (found) return std::nullopt;
      found = &e;
    }
  }
  return found;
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
  // Without the entry looked for, Exiv2 gives no comment when it lists a tag, else no data.
  auto none = [&listed]() -> std::optional<std::string> {
    if (listed) return std::string();
    return std::nullopt;
  };
  auto found_pointer = sole_entry(t, *ifd0, false, kExifIfdPointer, listed);
  if (!found_pointer) return std::nullopt;
  const Entry* pointer = *found_pointer;
  if (!pointer) return none();
  const std::uint16_t ptype = t.u16(pointer->pos + 2);
  if ((ptype != kTypeLong && ptype != kTypeIfd) || t.u32(pointer->pos + 4) != 1) return std::nullopt;
  const std::uint32_t exif_off = t.u32(pointer->pos + 8);
  if (exif_off == ifd0_off) return std::nullopt;
  // Another directory pointer to the same place would be read first or count as a loop.
  for (const Entry& e : ifd0->entries)
    if ((e.tag == 0x8825 || e.tag == 0xA005) && t.u32(e.pos + 8) == exif_off) return std::nullopt;
  auto exif = plain_ifd(t, exif_off);
  if (!exif || exif->overlaps(ifd0->begin, ifd0->end - ifd0->begin)) return std::nullopt;

  auto found_comment = sole_entry(t, *exif, true, kUserCommentTag, listed);
  if (!found_comment) return std::nullopt;
  const Entry* comment = *found_comment;
  if (!comment) return none();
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

}  // namespace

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

}  // namespace services::exif
