#include "services/exif/digest.hpp"

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/exif/exiv2.hpp"
#include "core/log.hpp"
#include "util/temp_file.hpp"
#include "util/utf8.hpp"

namespace services::exif {

namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::exif";
constexpr std::string_view kAsciiCode{"ASCII\0\0\0", 8};
constexpr const char* kUserComment = "Exif.Photo.UserComment";

void exiv2_log(int level, const char* message) {
  std::string_view text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  const char* name = level == Exiv2::LogMsg::error  ? "error"
                     : level == Exiv2::LogMsg::warn ? "warning"
                                                    : "info";
  core::log::debug(kLog, "Exiv2 {}: {}", name, text);
}

std::mutex xmp_mutex;

void xmp_lock(void* data, bool lock) {
  auto* m = static_cast<std::mutex*>(data);
  if (lock)
    m->lock();
  else
    m->unlock();
}

std::string system_text(int err) { return util::errno_code(err).message(); }

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence of `len` bytes at text[i] (text is well-formed).
char32_t code_point(std::string_view text, std::size_t i, std::size_t len) {
  auto b = static_cast<unsigned char>(text[i]);
  char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return cp;
}

std::size_t sequence_length(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// `text` (well-formed UTF-8) without leading and trailing white space, by the Unicode
// White_Space property.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t len = std::min(sequence_length(static_cast<unsigned char>(text[begin])), text.size() - begin);
    if (!is_white_space(code_point(text, begin, len))) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;  // back to the lead byte of the last sequence
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// The whole file, or the system's error text.
std::expected<std::string, std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  std::string data;
  char chunk[65536];
  for (;;) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(system_text(err));
    }
    if (got == 0) break;
    data.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return data;
}

const Exiv2::byte* as_exiv2_bytes(std::string_view s) {
  return reinterpret_cast<const Exiv2::byte*>(s.data());
}

// The text bytes of a UserComment value: after the "ASCII" code, or from the first letter,
// digit, ";" or "=" when another 8-byte code (zeros or symbols) leads.
std::string_view comment_text_bytes(std::string_view value) {
  if (value.size() < 8) return value;
  if (value.substr(0, 8) == kAsciiCode) return value.substr(8);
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

}  // namespace

void init_exiv2() {
  static std::once_flag once;
  std::call_once(once, [] {
    Exiv2::LogMsg::setHandler(exiv2_log);
    Exiv2::XmpParser::initialize(xmp_lock, &xmp_mutex);
  });
}

std::string digest_comment_bytes(std::string_view md5_hex) {
  std::string value(kAsciiCode);
  value += fmt::format("md5_raw={}", md5_hex);
  return value;
}

std::expected<void, std::string> embed_md5_in_exif(const std::string& path,
                                                   const std::string& md5_hex) {
  init_exiv2();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Nothing to write into: no EXIF block is ever created from nothing.
    return std::unexpected(fmt::format("Failed to write EXIF: {}: {}", path, system_text(errno)));
  }

  auto data = read_file(path);
  if (!data) return std::unexpected(fmt::format("Failed to read EXIF: {}", data.error()));

  // The file is edited in memory and written back whole under a temporary name.
  Exiv2::Image::AutoPtr image;
  try {
    image = Exiv2::ImageFactory::open(as_exiv2_bytes(*data), static_cast<long>(data->size()));
    image->readMetadata();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to read EXIF: {}", e.what()));
  }
  if (image->exifData().empty())
    return std::unexpected(fmt::format("Failed to read EXIF: {}: No Exif data found in the file", path));

  Exiv2::DataBuf written;
  try {
    const std::string comment = digest_comment_bytes(md5_hex);
    Exiv2::DataValue value(Exiv2::undefined);
    value.read(as_exiv2_bytes(comment), static_cast<long>(comment.size()));
    image->exifData()[kUserComment].setValue(&value);
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    written = io.read(io.size());
    io.close();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to write EXIF: {}", e.what()));
  }

  auto tmp = util::TempFile::create_beside(path);
  if (!tmp) return std::unexpected(fmt::format("Failed to write EXIF: {}", tmp.error().message()));
  const auto size = static_cast<std::size_t>(written.size_);
  if (std::fwrite(written.pData_, 1, size, tmp->stream()) != size)
    return std::unexpected(fmt::format("Failed to write EXIF: {}", system_text(errno)));
  if (auto m = tmp->set_mode(st.st_mode & 07777); !m)
    return std::unexpected(fmt::format("Failed to write EXIF: {}", m.error().message()));
  if (auto c = tmp->commit(); !c)
    return std::unexpected(fmt::format("Failed to write EXIF: {}", c.error().message()));
  return {};
}

ExifMetadata read_exif_metadata(const std::string& path) {
  init_exiv2();
  std::string value;
  try {
    // A plain file, never a URL or standard input, whatever the path looks like. Exiv2 0.27
    // takes ownership through std::auto_ptr, which only accepts a raw pointer.
    Exiv2::BasicIo::AutoPtr io(std::make_unique<Exiv2::FileIo>(path).release());
    auto image = Exiv2::ImageFactory::open(io);
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    if (exif.empty()) {
      print_line(fmt::format("Failed to read EXIF data from {}: No Exif data found in the file", path));
      return {};
    }
    auto it = exif.findKey(Exiv2::ExifKey(kUserComment));
    if (it == exif.end()) return {};
    std::vector<Exiv2::byte> raw(static_cast<std::size_t>(it->size()));
    if (!raw.empty()) it->copy(raw.data(), image->byteOrder());
    value.assign(reinterpret_cast<const char*>(raw.data()), raw.size());
  } catch (const std::exception& e) {
    print_line(fmt::format("Failed to read EXIF data from {}: {}", path, e.what()));
    return {};
  }

  std::string text = util::to_utf8_lossy(comment_text_bytes(value));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  if (!text.empty()) {
    print_line(fmt::format("Extracted UserComment from {}: '{}'", path, text));
  }
  return parse_key_value_pairs(text);
}

ExifMetadata parse_key_value_pairs(std::string_view text) {
  ExifMetadata out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(';', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      auto key = trim_unicode_space(piece.substr(0, eq));
      auto val = trim_unicode_space(piece.substr(eq + 1));
      if (!key.empty() && !val.empty()) {
        out.entries[std::string(key)] = std::string(val);
        out.has_entries = true;
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace services::exif
