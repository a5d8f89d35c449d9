/*
 * Moves whole files between disk and memory as raw bytes, with no line ending translated, and
 * returns failures as texts instead of throwing them.
 */
#include "shell/fs_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace shell {

std::expected<std::string, std::string> read_whole_file(const std::string& shown,
                                                        const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected(
        fmt::format("failed to open file at path: {} with error: {}", shown, std::strerror(errno)));
  }
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  if (in.bad()) return std::unexpected(fmt::format("failed to read file at path: {}", shown));
  return bytes;
}

std::expected<void, std::string> write_whole_file(const std::string& shown, const std::filesystem::path& file,
                                                  std::string_view contents) {
  // Opening with trunc empties an existing file, so its old bytes are gone even when the write
  // then fails.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) {
    return std::unexpected(
        fmt::format("failed to open file at path: {} with error: {}", shown, std::strerror(errno)));
  }
  out << contents;
  // Closing flushes what is still buffered, and a full disk may show up only then, so the test of
  // the stream must come after it.
  out.close();
  if (!out) return std::unexpected(fmt::format("failed to write file at path: {}", shown));
  return {};
}

}  // namespace shell
