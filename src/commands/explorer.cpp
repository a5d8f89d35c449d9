// The commands that hand files and folders to the desktop: collecting files into a folder,
// revealing a file in the file manager, opening the database folder. None touches the
// database. The desktop side is App::launcher(), which tests replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "records/discovery.hpp"
#include "core/log.hpp"
#include "util/regular_file.hpp"

namespace commands::explorer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHistoryLog = "lumenpost_lib::commands::history";
constexpr std::string_view kSettingsLog = "lumenpost_lib::commands::settings";

// The final file-name component of a path as the page wrote it, or nothing when the path
// ends in ".." or "." alone, or is a root: trailing separators and "/." are not names.
std::optional<std::string> final_name(std::string s) {
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (s.size() > 2 && s.ends_with("/.")) {
      s.resize(s.size() - 2);
      continue;
    }
    break;
  }
  if (s.empty() || s == "." || s == ".." || s.ends_with("/..") || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  std::string name = slash == std::string::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// photo.jpg -> ("photo", ".jpg"); archive.tar.gz -> ("archive.tar", ".gz");
// .profile and README have no extension.
std::pair<std::string, std::string> split_name(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Names tried for one file before its copy fails: far more collisions than a real folder
// holds, and an end to the search when every candidate is taken.
constexpr unsigned kMaxFreeNameTries = 10000;

// Copies `source` into `folder` under its own name, or under the next free name
// stem_1.ext, stem_2.ext ... when the name is taken. The target is created exclusively,
// so an entry that appears meanwhile is never overwritten: the search moves on instead.
// Only a regular file is copied, and opening the source never waits (see regular_file.hpp).
std::expected<fs::path, std::string> copy_into(const std::string& source, const fs::path& folder,
                                               const std::string& name) {
  auto opened = util::open_regular_file(source);
  if (!opened) {
    const auto& e = opened.error();
    return std::unexpected(e.error != 0 ? os_error(e.error) : e.message());
  }
  const util::UniqueFd& in = opened->fd;
  const mode_t mode = opened->mode;
  const auto [stem, ext] = split_name(name);
  fs::path target;
  util::UniqueFd out;
  for (unsigned n = 0;; ++n) {
    if (n == kMaxFreeNameTries)
      return std::unexpected(fmt::format("no free name for {} after {} tries", name, kMaxFreeNameTries));
    target = folder / (n == 0 ? name : fmt::format("{}_{}{}", stem, n, ext));
    out = util::UniqueFd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 0777));
    if (out.get() >= 0) break;
    if (errno != EEXIST) return std::unexpected(os_error(errno));
  }
  auto discard = [&](int err) {
    ::unlink(target.c_str());
    return std::unexpected(os_error(err));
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
  return target;
}

Answer collect_files_to_folder(Invocation& c) {
  const auto& paths = c.args.text_list("filePaths");
  const std::string& destination = c.args.text("destinationFolder");
  std::error_code ec;
  // A NUL byte would cut the name short: the folder made would be another one.
  if (destination.find('\0') != std::string::npos) ec = std::make_error_code(std::errc::invalid_argument);
  else fs::create_directories(destination, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create destination folder: {}", ec.message()));

  records::CollectFilesResult result;
  result.destination_folder = destination;
  for (const auto& source : paths) {
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      ++result.not_found;
      result.not_found_files.push_back(source);
      continue;
    }
    auto name = final_name(source);
    if (!name) {
      ++result.failed;
      result.failed_files.push_back(source);
      continue;
    }
    if (auto r = copy_into(source, destination, *name); r) {
      ++result.copied;
    } else {
      core::log::warn(kHistoryLog, "Failed to copy {}: {}", source, r.error());
      ++result.failed;
      result.failed_files.push_back(source);
    }
  }
  core::log::info(kHistoryLog, "Collect files complete: {} copied, {} not found, {} failed", result.copied,
                   result.not_found, result.failed);
  return records::to_json(result);
}

std::expected<void, std::string> no_launcher() {
  return std::unexpected(std::string("no desktop launcher"));
}

Answer reveal_file_in_explorer(Invocation& c) {
  const std::string& given = c.args.text("filePath");
  std::error_code ec;
  const fs::path path(given);
  bool is_file = fs::is_regular_file(path, ec);
  fs::path target = path;
  if (!is_file && !fs::is_directory(path, ec)) {
    std::string trimmed = given;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    fs::path parent = fs::path(trimmed).parent_path();
    if (parent.empty() || !fs::exists(parent, ec))
      return std::unexpected(fmt::format("Path does not exist: {}", given));
    target = parent;
  }
  core::Launcher* l = c.app.launcher();
  if (is_file) {
    auto r = l ? l->reveal_file(target) : no_launcher();
    if (!r) return std::unexpected(fmt::format("Failed to reveal in Explorer: {}", r.error()));
  } else {
    auto r = l ? l->open_folder(target) : no_launcher();
    if (!r) return std::unexpected(fmt::format("Failed to open in Explorer: {}", r.error()));
  }
  return Json(nullptr);
}

Answer open_database_folder(Invocation& c) {
  auto dir = c.app.data_dir();
  if (!dir) return std::unexpected(dir.error());
  core::Launcher* l = c.app.launcher();
  // The folder is handed over whether or not it exists yet.
  auto r = l ? l->open_folder(*dir) : no_launcher();
  if (!r) return std::unexpected(fmt::format("Failed to open folder: {}", r.error()));
  core::log::info(kSettingsLog, "Database folder opened successfully");
  return Json(nullptr);
}

}  // namespace

void bind(Binder& b) {
  b.bind("collect_files_to_folder", collect_files_to_folder);
  b.bind("reveal_file_in_explorer", reveal_file_in_explorer);
  b.bind("open_database_folder", open_database_folder);
}

}  // namespace commands::explorer
