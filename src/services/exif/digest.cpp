/*
 * Writes an MD5 digest into the EXIF UserComment of a JPEG and reads such comments back as
 * key/value entries. Writing loads the whole file, swaps the payload of its EXIF segment for one
 * holding the digest, and builds the result in a temporary file that replaces the original at the
 * end. Reading tries the direct JPEG walk first and falls back to Exiv2 when that gives no answer;
 * both routes meet in one decoding step, which strips the character code, converts to UTF-8,
 * prints the text and splits it into pairs.
 */
#include "services/exif/digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <expected>

#include <fmt/format.h>

#include "services/exif/direct_reader.hpp"
#include "services/exif/exiv2_reader.hpp"
#include "services/exif/jpeg_segment.hpp"
#include "services/exif/tiff_writer.hpp"
#include "util/posix.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace services::exif {

namespace {

// The explicit length keeps the three zero bytes; built from the bare literal, the view would end
// after "ASCII".
constexpr std::string_view kAsciiCode{"ASCII\0\0\0", 8};

// The text bytes of a UserComment value: after the "ASCII" code, or from the first letter,
// digit, ";" or "=" when another 8-byte code (zeros or symbols) leads.
std::string_view comment_text_bytes(std::string_view value) {
  if (value.size() < 8) return value;
  if (value.substr(0, 8) == kAsciiCode) return value.substr(8);
  // The scan starts at index 0, so the code bytes are searched too: eight zero bytes before
  // "md5_raw=ab" give the text from "m" on.
  for (std::size_t i = 0; i < value.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == ';' || c == '=') return value.substr(i);
  }
  return {};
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

// For a 32-digit digest the value is 48 bytes: 8 of code, 8 of "md5_raw=" and the digits. The
// digest's length is not checked here.
std::string digest_comment_bytes(std::string_view md5_hex) {
  std::string value(kAsciiCode);
  value += fmt::format("md5_raw={}", md5_hex);
  return value;
}

std::expected<std::string, DigestWriteError> exif_payload_with_digest(
    const std::string& path, std::optional<std::string_view> exif_payload, const std::string& md5_hex) {
  auto refused = [](std::string message) {
    return std::unexpected(DigestWriteError{std::move(message), false});
  };
  // A missing payload and one without the EXIF header get the same refusal; past this test,
  // cutting the header off below stays in range.
  if (!exif_payload || !exif_payload->starts_with(kExifHeader))
    return refused(fmt::format("Failed to read EXIF: {}: {}", path, kNoExifSegment));
  auto tiff = tiff_with_comment(exif_payload->substr(kExifHeader.size()), digest_comment_bytes(md5_hex));
  if (!tiff) return refused(fmt::format("Failed to read EXIF: {}: {}", path, tiff.error()));
  // A JPEG segment states its length in two bytes, so a block that grew with the comment may no
  // longer fit.
  if (kExifHeader.size() + tiff->size() > kMaxSegmentPayload)
    return refused(
        fmt::format("Failed to write EXIF: {}: the EXIF block would outgrow its JPEG segment "
                    "({} bytes, at most {})",
                    path, kExifHeader.size() + tiff->size(), kMaxSegmentPayload));
  std::string out(kExifHeader);
  out += *tiff;
  return out;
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
    // Taken before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return io_error(fmt::format("Failed to read EXIF: {}", util::errno_text(err)));
  }
  auto data = util::read_all(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  ::close(fd);
  if (!data) return io_error(fmt::format("Failed to read EXIF: {}", data.error()));

  auto segment = find_exif_segment(*data);
  if (!segment) return file_error(fmt::format("Failed to read EXIF: {}: {}", path, segment.error()));
  const std::string_view whole(*data);
  // The payload starts 4 bytes in, past the marker and the length field: a segment from 2 to 100
  // gives the 94 bytes from 6 on.
  auto payload = exif_payload_with_digest(
      path, whole.substr(segment->begin + 4, segment->end - segment->begin - 4), md5_hex);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // Everything before and after the EXIF segment is copied as it is.
  const std::string exif_segment = exif_segment_bytes(std::string_view(*payload).substr(kExifHeader.size()));
  const std::string_view bytes(*data);
  auto tmp = util::TempFile::create_beside(path);
  if (!tmp) return io_error(fmt::format("Failed to write EXIF: {}", tmp.error().message()));
  // The parts are written one after another, so the new segment may differ in length from the old
  // one.
  for (std::string_view part :
       {bytes.substr(0, segment->begin), std::string_view(exif_segment), bytes.substr(segment->end)}) {
    // fwrite need not set errno on failure; clearing it keeps a stale code out of the message, and
    // EIO stands in when none was set.
    errno = 0;
    if (std::fwrite(part.data(), 1, part.size(), tmp->stream()) != part.size())
      return io_error(fmt::format("Failed to write EXIF: {}", util::errno_text(errno ? errno : EIO)));
  }
  // The mask drops the file type bits (0100644 becomes 0644). The mode is set before the commit,
  // so the file appears under its final name with the original's permissions.
  if (auto m = tmp->set_mode(st.st_mode & 07777); !m)
    return io_error(fmt::format("Failed to write EXIF: {}", m.error().message()));
  if (auto c = tmp->commit(); !c)
    return io_error(fmt::format("Failed to write EXIF: {}", c.error().message()));
  return {};
}

namespace {

// The comment's entries, or none after writing the refusal line of an unreadable EXIF block.
ExifMetadata metadata_of_comment(const std::string& path,
                                 const std::expected<std::string, std::string>& value) {
  if (!value) {
    print_line(fmt::format("Failed to read EXIF data from {}: {}", path, value.error()));
    return {};
  }
  // Trailing zero bytes go before the emptiness test, so a comment of nothing but padding prints
  // no line and yields no entries.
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
  // No quick answer means undecided, not absent, so Exiv2 decides.
  if (!quick) return metadata_of_comment(path, exiv2_user_comment(path));
  if (!quick->has_exif) {
    print_no_exif_line(path);
    return {};
  }
  return metadata_of_comment(path, quick->bytes);
}

namespace internal {
ExifMetadata read_exif_metadata_exiv2(const std::string& path) {
  return metadata_of_comment(path, exiv2_user_comment(path));
}
std::optional<DirectComment> quick_user_comment(const std::string& path) { return quick_comment(path); }
}  // namespace internal

// "a=1;;b=x=y; =z" gives a as "1" and b as "x=y"; the empty piece has no "=", and the last key
// trims to nothing.
ExifMetadata parse_key_value_pairs(std::string_view text) {
  ExifMetadata out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      auto key = util::trim_unicode_space(piece.substr(0, eq));
      auto val = util::trim_unicode_space(piece.substr(eq + 1));
      if (!key.empty() && !val.empty()) {
        // Only a complete pair replaces an earlier one: "a=1;a=2" leaves "2", while "a=1;a=" keeps
        // "1".
        out.entries[std::string(key)] = std::string(val);
        out.has_entries = true;
      }
    }
    if (end == std::string_view::npos) break;
    // After a closing ";" this equals the text's size, which substr still accepts, giving one last
    // empty piece.
    start = end + 1;
  }
  return out;
}

}  // namespace services::exif
