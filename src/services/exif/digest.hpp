#pragma once
// The EXIF digest comment: a compressed JPEG carries the MD5 of its source in its EXIF
// UserComment as the 8-byte character code "ASCII\0\0\0" followed by "md5_raw=<32 hex>".
// The upload pipeline reads the comment back as key/value entries.
#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace services::exif {

struct ExifMetadata {
  std::map<std::string, std::string> entries;
  bool has_entries = false;  // at least one pair was stored
};

// Sets the file's UserComment to the digest comment, replacing an earlier one and keeping
// every other tag. Only a file that already has an EXIF block gets a comment. The file is
// rewritten under a temporary name and renamed into place, so a failure leaves it intact.
// Errors: "Failed to read EXIF: {}" or "Failed to write EXIF: {}".
std::expected<void, std::string> embed_md5_in_exif(const std::string& path,
                                                   const std::string& md5_hex);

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

}  // namespace services::exif
