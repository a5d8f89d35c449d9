#pragma once
// Figures the compression benchmarks share: CPU time, the load average, the image bytes of
// a JPEG, and the parallel djpeg | cjpeg command they compare with.
#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "photos.hpp"

namespace benchfigures {

// User + system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double cpu_seconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  auto s = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A file's bytes less its APPn and COM segments: the image data with the frame, tables and
// scans, which both sides write, without the metadata that only one side copies.
inline std::uint64_t image_data_bytes(const std::filesystem::path& file) {
  std::uint64_t n = std::filesystem::file_size(file);
  for (auto& s : testsupport::jpeg_segments(file))
    if ((s.marker >= 0xE0 && s.marker <= 0xEF) || s.marker == 0xFE) n -= 4 + s.payload.size();
  return n;
}

// xargs running `threads` jobs of djpeg | cjpeg -optimize -progressive over `list`, a file of
// NUL-separated triples: source, output, quality.
inline std::string cjpeg_command(unsigned threads, const std::filesystem::path& list) {
  return fmt::format(
      "xargs -0 -P {} -n 3 sh -c 'djpeg \"$1\" | cjpeg -quality \"$3\" -optimize -progressive > \"$2\"' _ < "
      "{}",
      threads, testsupport::shell_quote(list.string()));
}

}  // namespace benchfigures
