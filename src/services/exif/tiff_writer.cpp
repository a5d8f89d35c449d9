#include "services/exif/tiff_writer.hpp"

#include <algorithm>

#include "services/exif/tiff.hpp"

namespace services::exif {
namespace {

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

// The block behind its TIFF header, and its first directory (empty for a header without one).
std::expected<std::pair<Tiff, Ifd>, std::string> open_block(std::string_view block) {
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
  return std::pair{std::move(t), std::move(ifd0)};
}

}  // namespace

std::expected<std::string, std::string> tiff_with_comment(std::string_view block, std::string_view comment) {
  if (block.empty()) block = std::string_view("II\x2A\0\x08\0\0\0\0\0\0\0\0\0", 14);
  auto opened = open_block(block);
  if (!opened) return std::unexpected(opened.error());
  auto& [t, ifd0] = *opened;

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

std::expected<std::string, std::string> tiff_with_upright_orientation(std::string_view block) {
  auto opened = open_block(block);
  if (!opened) return std::unexpected(opened.error());
  auto& [t, ifd0] = *opened;
  auto found = std::find_if(ifd0.entries.begin(), ifd0.entries.end(),
                            [](const Entry& e) { return e.tag == kOrientationTag; });
  // The usual entry, one SHORT held in the entry itself, is set where it stands.
  if (found != ifd0.entries.end() && t.u16(found->pos + 2) == kTypeShort && t.u32(found->pos + 4) == 1) {
    t.put16(found->pos + 8, 1);
    return t.bytes();
  }
  // Otherwise the first directory is written anew with the entry, as the comment's is.
  Tiff entry(std::string(12, '\0'), t.big_endian());
  entry.put16(0, kOrientationTag);
  entry.put16(2, kTypeShort);
  entry.put32(4, 1);
  entry.put16(8, 1);  // a SHORT value sits in the first two bytes of the value field
  set_entry(ifd0, {kOrientationTag, 0, entry.bytes()});
  t.put32(4, static_cast<std::uint32_t>(append_ifd(t, ifd0)));
  return t.bytes();
}

}  // namespace services::exif
