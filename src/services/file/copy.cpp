#include "services/file/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/posix.hpp"
#include "util/regular_file.hpp"

namespace services::file {

namespace fs = std::filesystem;

namespace {

// photo.jpg -> ("photo", ".jpg"); archive.tar.gz -> ("archive.tar", ".gz");
// .profile and README have no extension.
std::pair<std::string, std::string> split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

// Names tried for one file before its copy fails: far more collisions than a real folder
// holds, and an end to the search when every candidate is taken.
constexpr unsigned kMaxFreeNameTries = 10000;

}  // namespace

std::expected<fs::path, std::string> copy_exclusive(const std::string& source, const fs::path& folder,
                                                    const std::string& name, FreeNumbers* free_numbers) {
  auto opened = util::open_regular_file(source);
  if (!opened) {
    const auto& e = opened.error();
    return std::unexpected(e.error != 0 ? util::os_error_text(e.error) : e.message());
  }
  const util::UniqueFd& in = opened->fd;
  const mode_t mode = opened->mode;
  const auto [stem, ext] = split_name(name);
  fs::path target;
  util::UniqueFd out;
  unsigned taken = 0;
  unsigned* remembered = nullptr;
  if (free_numbers) remembered = &(*free_numbers)[name];
  for (unsigned n = remembered ? *remembered : 0;; ++n) {
    if (n >= kMaxFreeNameTries) {
      if (remembered) *remembered = kMaxFreeNameTries;
      return std::unexpected(fmt::format("no free name for {} after {} tries", name, kMaxFreeNameTries));
    }
    target = folder / (n == 0 ? name : fmt::format("{}_{}{}", stem, n, ext));
    out = util::UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
    if (out.get() >= 0) {
      taken = n;
      break;
    }
    if (errno != EEXIST) return std::unexpected(util::os_error_text(errno));
  }
  auto discard = [&](int err) {
    ::unlink(target.c_str());
    return std::unexpected(util::os_error_text(err));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return discard(errno);
    if (r == 0) break;
    for (ssize_t done = 0; done < r;) {
      ssize_t w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(r - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return discard(errno);
      done += w;
    }
  }
  ::fchmod(out.get(), mode & 07777);
  if (int err = out.close(); err != 0) return discard(err);
  // Only a kept copy moves the start on: a removed one left its name free again.
  if (remembered) *remembered = taken + 1;
  return target;
}

}  // namespace services::file
