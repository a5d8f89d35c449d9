/*
 * Checks the names as plain text, creates the target folder, then passes one descriptor from
 * open_temporary through write_all to close and rename. The helpers report a bare errno, which
 * save_converted_file turns into text and pairs with the step that failed. Folders created along
 * the way stay in place when a later step fails.
 */
#include "services/file/save_converted.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "services/file/walk.hpp"

namespace services::file {
namespace {

// Compares whole components, so "a/../b" is refused while "a/..b" passes. An empty path passes too
// and stands for the output folder itself.
bool climbs_out(std::string_view rel) {
  if (rel.starts_with('/')) return true;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    auto part = rel.substr(0, slash);
    if (part == "..") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

SaveError create_error(std::string text) { return {SaveError::Step::CreateDir, std::move(text)}; }
SaveError write_error(std::string text) { return {SaveError::Step::WriteFile, std::move(text)}; }

// Opens a new file with a name of its own in `dir` (O_EXCL, so an existing file is never
// reused); the mode 0666 is narrowed by the process umask as for any new file.
std::expected<std::pair<int, std::string>, int> open_temporary(const std::string& dir) {
  // One counter serves all threads and so must be atomic; the generator has no locking of its own,
  // hence one per thread.
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto name = join_path(dir, fmt::format(".corvane-save-{}-{:x}-{:x}.tmp", ::getpid(), counter++, rng()));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, std::move(name)};
    // Only a name already taken is worth another draw; other errors end the attempts at once.
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

int write_all(int fd, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A write may take fewer bytes than offered: if 4 of 10 go out, the next round offers the
    // remaining 6.
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::expected<std::string, SaveError> save_converted_file(const std::string& output_folder,
                                                          const std::string& relative_path,
                                                          const std::string& file_name,
                                                          std::span<const std::uint8_t> data) {
  // Every refusal comes before the first folder is created.
  if (has_nul(output_folder) || has_nul(relative_path))
    return std::unexpected(create_error("path contains a NUL character"));
  if (climbs_out(relative_path))
    return std::unexpected(create_error("relative path must stay inside the output folder"));
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string::npos || has_nul(file_name))
    return std::unexpected(write_error("invalid file name"));

  const std::string dir = relative_path.empty() ? output_folder : join_path(output_folder, relative_path);
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(create_error(os_error_text(ec.value())));
    // create_directories answers success for an existing non-folder in some cases.
    if (!std::filesystem::is_directory(dir, ec))
      return std::unexpected(create_error(os_error_text(ec ? ec.value() : ENOTDIR)));
  }
  const std::string target = join_path(dir, file_name);

  // Using the target's own folder keeps both names on one file system, which rename needs.
  auto tmp = open_temporary(dir.empty() ? std::string(".") : dir);
  if (!tmp) return std::unexpected(write_error(os_error_text(tmp.error())));
  auto [fd, tmp_path] = std::move(*tmp);
  int err = write_all(fd, data);
  // The close runs even after a failed write, so the descriptor is released, but its error never
  // replaces the earlier one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp_path.c_str(), target.c_str()) != 0) err = errno;
  // The cause is already held in err, since unlink may overwrite errno.
  if (err != 0) {
    ::unlink(tmp_path.c_str());
    return std::unexpected(write_error(os_error_text(err)));
  }
  return target;
}

}  // namespace services::file
