#pragma once
// The EXIF digest comment: a compressed JPEG carries the MD5 of its source in its EXIF
// UserComment as the 8-byte character code "ASCII\0\0\0" followed by "md5_raw=<32 hex>".
// The upload pipeline reads the comment back as key/value entries.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace services::exif {

struct ExifMetadata {
  std::map<std::string, std::string> entries;
  bool has_entries = false;  // at least one pair was stored
};

// Why a digest write failed. `message` is "Failed to read EXIF: {}" or "Failed to write
// EXIF: {}". `io` tells a failure of the file system (opening, reading, writing or renaming:
// a full disk, a vanished file), which a later attempt may not meet, from a file that cannot
// take the comment (no EXIF block, a damaged one, or one that would outgrow its segment).
struct DigestWriteError {
  std::string message;
  bool io = false;
};

// Sets the file's UserComment to the digest comment, replacing an earlier one and keeping
// every other tag. Only a file that already has an EXIF segment gets a comment (an empty
// one included). Only that segment changes: every other byte of the file is copied as it
// is. The file is written under a temporary name and renamed into place, so a failure
// leaves it intact.
std::expected<void, DigestWriteError> embed_md5_in_exif(const std::string& path, const std::string& md5_hex);

// The EXIF segment payload ("Exif\0\0" and the TIFF block) that embed_md5_in_exif gives the
// file at `path` whose first EXIF segment has the payload `exif_payload` (none: the file has
// no EXIF segment). Err: the refusal embed_md5_in_exif reports for such a file (never `io`).
std::expected<std::string, DigestWriteError> exif_payload_with_digest(
    const std::string& path, std::optional<std::string_view> exif_payload, const std::string& md5_hex);

// The UserComment of any photo as key/value entries; empty when there is no EXIF data, no
// comment, or no pair in it. Writes "Failed to read EXIF data from {}: {}" (unreadable
// EXIF) or "Extracted UserComment from {}: '{}'" (non-empty comment) to standard output.
ExifMetadata read_exif_metadata(const std::string& path);

// "k=v;k2=v2": pieces split at ";", each at its first "=", key and value trimmed of Unicode
// white space; pieces with an empty key or value are skipped; a later key replaces.
ExifMetadata parse_key_value_pairs(std::string_view text);

// The comment value written by embed_md5_in_exif: "ASCII", three zero bytes, "md5_raw=" and
// the digest.
std::string digest_comment_bytes(std::string_view md5_hex);

// The two ways read_exif_metadata reads a comment, apart (so that they can be compared):
// Exiv2's full decode, and the direct walk of a plain JPEG, which gives the comment bytes
// ("" for none), or that the file has no EXIF data, or nullopt where it leaves the answer
// to Exiv2.
namespace internal {
struct DirectComment {
  bool has_exif = true;  // false: no EXIF segment where Exiv2 looks for one
  std::string bytes;
};
ExifMetadata read_exif_metadata_exiv2(const std::string& path);
std::optional<DirectComment> quick_user_comment(const std::string& path);
}  // namespace internal

}  // namespace services::exif
