#pragma once
// Test helpers for image work: real sample photos, ImageMagick-made JPEGs, shell commands
// (identify, exiftool), scratch folders and a JPEG marker lister.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "temp_dir.hpp"

namespace testsupport {

// Real camera photos (phone/, camera/, corrupt/), fetched once per build tree into
// <build>/sample-photos. Empty when they cannot be fetched.
std::filesystem::path sample_photos();

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
};
// Runs `command` with /bin/sh and collects its standard output.
CommandResult run_command(const std::string& command);
std::string shell_quote(std::string_view text);

// Runs ImageMagick's convert with `args` (already quoted as needed) writing `out`; fails the
// calling test when convert fails.
void convert_image(const std::string& args, const std::filesystem::path& out);

// `identify -format FORMAT file`
std::string identify(const std::string& format, const std::filesystem::path& file);
// `exiftool -s3 -TAG file` (the printed value, without its newline)
std::string exiftool_tag(const std::string& tag, const std::filesystem::path& file);

// Scratch folders: the shared temporary-folder helper.
using ScratchDir = testing_support::TempDir;

// The marker segments of a JPEG before its first scan: marker code (0xE0 for APP0 ...)
// and payload bytes.
struct JpegSegment {
  int marker;
  std::string payload;
};
std::vector<JpegSegment> jpeg_segments(const std::filesystem::path& file);

std::string read_file_bytes(const std::filesystem::path& file);
void write_file_bytes(const std::filesystem::path& file, std::string_view bytes);
// Names of the entries directly in `folder`, sorted.
std::vector<std::string> list_names(const std::filesystem::path& folder);

}  // namespace testsupport
