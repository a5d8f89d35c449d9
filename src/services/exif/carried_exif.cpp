#include "services/exif/carried_exif.hpp"

#include <array>

#include "services/exif/jpeg_segment.hpp"
#include "services/exif/tiff_writer.hpp"
#include "util/posix.hpp"
#include "util/regular_file.hpp"

namespace services::exif {
namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1A\n", 8};
// Far above any camera's EXIF (a JPEG segment holds 64 KB): a container whose extents add up
// to more is damaged, and copying them could exhaust memory.
constexpr std::size_t kMaxExifItem = 4 << 20;

// Big-endian reads inside a byte range; a read past its end fails the reader.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}
  bool ok() const { return ok_; }
  bool at_end() const { return pos_ >= d_.size(); }
  std::size_t pos() const { return pos_; }

  std::uint64_t uint(std::size_t bytes) {
    if (bytes > d_.size() - pos_) {
      ok_ = false;
      pos_ = d_.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < bytes; ++k) v = (v << 8) | byte_at(d_, pos_++);
    return v;
  }
  std::string_view take(std::size_t bytes) {
    if (bytes > d_.size() - pos_) {
      ok_ = false;
      pos_ = d_.size();
      return {};
    }
    auto s = d_.substr(pos_, bytes);
    pos_ += bytes;
    return s;
  }

 private:
  std::string_view d_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

struct Box {
  std::string_view type;
  std::string_view body;
  std::size_t body_offset = 0;  // of the body within the range that was walked
};

// The boxes lying one after another in `data`.
std::expected<std::vector<Box>, std::string> boxes(std::string_view data) {
  std::vector<Box> out;
  Reader r(data);
  while (!r.at_end()) {
    const std::size_t start = r.pos();
    std::uint64_t size = r.uint(4);
    auto type = r.take(4);
    if (size == 1) size = r.uint(8);
    if (size == 0) size = data.size() - start;  // the last box runs to the end
    const std::size_t header = r.pos() - start;
    if (!r.ok() || size < header || size > data.size() - start)
      return std::unexpected("damaged HEIF container (box out of bounds)");
    out.push_back({type, data.substr(r.pos(), size - header), r.pos()});
    r.take(size - header);
  }
  return out;
}

const Box* find(const std::vector<Box>& list, std::string_view type) {
  for (const Box& b : list)
    if (b.type == type) return &b;
  return nullptr;
}

// The first item whose "infe" entry names the type "Exif".
std::optional<std::uint32_t> exif_item_id(std::string_view iinf) {
  Reader r(iinf);
  const auto version = r.uint(1);
  r.take(3);
  r.uint(version == 0 ? 2 : 4);  // the entry count; the boxes themselves are walked
  auto entries = boxes(iinf.substr(r.pos()));
  if (!r.ok() || !entries) return std::nullopt;
  for (const Box& e : *entries) {
    if (e.type != "infe") continue;
    Reader f(e.body);
    const auto v = f.uint(1);
    f.take(3);
    if (v < 2) continue;  // the older entries carry no item type
    const auto id = static_cast<std::uint32_t>(f.uint(v == 2 ? 2 : 4));
    f.uint(2);  // protection index
    if (f.take(4) == "Exif" && f.ok()) return id;
  }
  return std::nullopt;
}

// The bytes of item `id` as its "iloc" entry places them: in the file, or in "idat".
std::expected<std::string, std::string> item_bytes(std::string_view file, std::string_view iloc,
                                                   std::string_view idat, std::uint32_t id) {
  const std::string damaged = "damaged HEIF container (item location)";
  Reader r(iloc);
  const auto version = r.uint(1);
  r.take(3);
  const auto sizes = r.uint(2);
  const std::size_t offset_size = (sizes >> 12) & 0xF, length_size = (sizes >> 8) & 0xF,
                    base_size = (sizes >> 4) & 0xF, index_size = version >= 1 ? sizes & 0xF : 0;
  const auto count = r.uint(version < 2 ? 2 : 4);
  for (std::uint64_t i = 0; i < count && r.ok(); ++i) {
    const auto item = r.uint(version < 2 ? 2 : 4);
    const auto method = version >= 1 ? r.uint(2) & 0xF : 0;
    r.uint(2);  // data reference index: the file itself
    const auto base = r.uint(base_size);
    const auto extents = r.uint(2);
    std::string out;
    for (std::uint64_t k = 0; k < extents && r.ok(); ++k) {
      r.uint(index_size);
      const auto offset = r.uint(offset_size);
      const auto length = r.uint(length_size);
      if (item != id) continue;
      if (method > 1) return std::unexpected("unsupported HEIF item construction");
      const std::string_view source = method == 0 ? file : idat;
      const std::uint64_t at = base + offset;
      if (at > source.size()) return std::unexpected(damaged);
      const std::uint64_t len = length == 0 ? source.size() - at : length;  // 0: to the end
      if (len > source.size() - at) return std::unexpected(damaged);
      if (len > kMaxExifItem - out.size()) return std::unexpected("HEIF EXIF item too large");
      out += source.substr(at, len);
    }
    if (!r.ok()) break;
    if (item == id) return out;
  }
  return std::unexpected(damaged);
}

std::uint32_t crc32(std::string_view a, std::string_view b) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (auto part : {a, b})
    for (char ch : part) c = table[(c ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void put_be32(std::string& out, std::uint64_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

std::expected<std::string, std::string> jpeg_with_exif(std::string_view jpeg, std::string_view tiff) {
  if (tiff.size() > kMaxSegmentPayload - kExifHeader.size())
    return std::unexpected("EXIF data too large for a JPEG segment");
  // After the start marker, and after a JFIF segment that follows it (which comes first).
  std::size_t at = 2;
  if (jpeg.size() >= 6 && byte_at(jpeg, 2) == 0xFF && byte_at(jpeg, 3) == 0xE0) {
    const std::size_t len = (byte_at(jpeg, 4) << 8) | byte_at(jpeg, 5);
    if (len < 2 || 2 + 2 + len > jpeg.size()) return std::unexpected("damaged JPEG (APP0 segment)");
    at = 2 + 2 + len;
  }
  std::string out(jpeg.substr(0, at));
  out += exif_segment_bytes(tiff);
  out += jpeg.substr(at);
  return out;
}

std::expected<std::string, std::string> png_with_exif(std::string_view png, std::string_view tiff) {
  // The header chunk comes first: its 13 bytes with length, type and check around them.
  constexpr std::size_t kAfterHeader = 8 + 4 + 4 + 13 + 4;
  if (png.size() < kAfterHeader || png.substr(12, 4) != "IHDR")
    return std::unexpected("damaged PNG (no header)");
  std::string out(png.substr(0, kAfterHeader));
  put_be32(out, tiff.size());
  out += "eXIf";
  out += tiff;
  put_be32(out, crc32("eXIf", tiff));
  out += png.substr(kAfterHeader);
  return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> heif_exif_block(std::string_view file) {
  auto top = boxes(file);
  if (!top) return std::unexpected(top.error());
  const Box* meta = find(*top, "meta");
  if (!meta || meta->body.size() < 4) return std::nullopt;
  auto inner = boxes(meta->body.substr(4));  // past the version and flags
  if (!inner) return std::unexpected(inner.error());
  const Box* iinf = find(*inner, "iinf");
  const Box* iloc = find(*inner, "iloc");
  const Box* idat = find(*inner, "idat");
  if (!iinf || !iloc) return std::nullopt;
  auto id = exif_item_id(iinf->body);
  if (!id) return std::nullopt;
  auto item = item_bytes(file, iloc->body, idat ? idat->body : std::string_view{}, *id);
  if (!item) return std::unexpected(item.error());
  // The item starts with the offset of the TIFF header behind it (past "Exif\0\0").
  Reader r(*item);
  const auto skip = r.uint(4);
  if (!r.ok() || skip > item->size() - 4) return std::unexpected("damaged HEIF EXIF item");
  return item->substr(4 + skip);
}

std::expected<std::string, std::string> image_with_exif(std::string_view image, std::string_view tiff) {
  if (image.size() >= 2 && byte_at(image, 0) == 0xFF && byte_at(image, 1) == 0xD8)
    return jpeg_with_exif(image, tiff);
  if (image.starts_with(kPngSignature)) return png_with_exif(image, tiff);
  return std::unexpected("neither a JPEG nor a PNG");
}

std::expected<bool, std::string> carry_heif_exif(const std::string& heif_path,
                                                 std::vector<std::uint8_t>& image) {
  auto source = util::open_regular_file(heif_path);
  if (!source) return std::unexpected(source.error().message());
  auto bytes = util::read_all(source->fd.get(), source->size);
  if (!bytes) return std::unexpected(bytes.error());
  auto block = heif_exif_block(*bytes);
  if (!block) return std::unexpected(block.error());
  if (!*block) return false;
  auto upright = tiff_with_upright_orientation(**block);
  if (!upright) return std::unexpected(upright.error());
  const std::string_view view(reinterpret_cast<const char*>(image.data()), image.size());
  auto carried = image_with_exif(view, *upright);
  if (!carried) return std::unexpected(carried.error());
  image.assign(carried->begin(), carried->end());
  return true;
}

}  // namespace services::exif
