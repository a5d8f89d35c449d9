/*
 * Wraps shell tools and plain file access for image tests. run_command() is the base of the tool
 * helpers, which pass file paths through shell_quote(). sample_photos() keeps the fetched photos
 * in the build folder, guarded by a lock and a marker file.
 */
#include "photos.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Answers the first candidate that exists, or an empty path.
fs::path fetch_tool() {
  for (fs::path p : {fs::path(CORVANE_SOURCE_DIR) / ".." / "shared" / "tools" / "fetch-sample-photos",
                     fs::path("/work/shared/tools/fetch-sample-photos")}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

}  // namespace

fs::path sample_photos() {
  const fs::path dir = fs::path(CORVANE_BINARY_DIR) / "sample-photos";
  const fs::path done = dir / ".complete";
  // The marker is written only after a successful fetch, so a half-filled folder does not pass for
  // a complete one.
  if (fs::exists(done)) return dir;
  // Test executables run in parallel: one fetches, the others wait on the lock.
  int lock = ::open((fs::path(CORVANE_BINARY_DIR) / "sample-photos.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  // Checked again under the lock, because another process may have finished the fetch during the
  // wait.
  if (!fs::exists(done)) {
    const fs::path tool = fetch_tool();
    if (!tool.empty()) {
      auto r = run_command(shell_quote(tool.string()) + " " + shell_quote(dir.string()) + " >/dev/null 2>&1");
      if (r.exit_code == 0 && fs::exists(dir / "phone")) write_file_bytes(done, "");
    }
  }
  // Closing the descriptor releases the lock.
  if (lock >= 0) ::close(lock);
  return fs::exists(done) ? dir : fs::path();
}

CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Within single quotes only the quote itself is special, so it closes the text, is escaped and
// opens it again: it's becomes 'it'\''s'.
std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

void convert_image(const std::string& args, const fs::path& out) {
  auto r = run_command("convert " + args + " " + shell_quote(out.string()) + " 2>&1");
  // ASSERT_EQ returns from this function only; the caller runs on.
  ASSERT_EQ(r.exit_code, 0) << "convert " << args << ": " << r.out;
}

std::string identify(const std::string& format, const fs::path& file) {
  return run_command("identify -format " + shell_quote(format) + " " + shell_quote(file.string()) +
                     " 2>/dev/null")
      .out;
}

std::string exiftool_tag(const std::string& tag, const fs::path& file) {
  auto out = run_command("exiftool -s3 -" + tag + " " + shell_quote(file.string()) + " 2>/dev/null").out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::vector<JpegSegment> jpeg_segments(const fs::path& file) {
  const std::string data = read_file_bytes(file);
  std::vector<JpegSegment> out;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= data.size() && static_cast<unsigned char>(data[i]) == 0xFF) {
    int marker = static_cast<unsigned char>(data[i + 1]);
    if (marker == 0xDA || marker == 0xD9) break;  // SOS or EOI
    // The big-endian length counts its own two bytes but not the marker: FF E1 00 08 carries 6
    // payload bytes, and the next segment starts 10 bytes on.
    std::size_t len =
        (static_cast<unsigned char>(data[i + 2]) << 8) | static_cast<unsigned char>(data[i + 3]);
    // A length below 2 would make len - 2 wrap round; one past the end means a cut file. Both end
    // the list with what was found.
    if (len < 2 || i + 2 + len > data.size()) break;
    out.push_back({marker, data.substr(i + 4, len - 2)});
    i += 2 + len;
  }
  return out;
}

std::string read_file_bytes(const fs::path& file) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> list_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a folder that cannot be opened gives an empty list instead of an
  // exception.
  for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace testsupport
