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

#include "commands/registry.hpp"
#include "records/discovery.hpp"
#include "core/log.hpp"
#include "services/file/copy.hpp"
#include "services/file/walk.hpp"

namespace commands::explorer {
namespace {

namespace fs = std::filesystem;

// These commands log under the history and settings targets, so a log filter for an explorer
// target will not find their lines.
constexpr std::string_view kHistoryLog = "lumenpost_lib::commands::history";
constexpr std::string_view kSettingsLog = "lumenpost_lib::commands::settings";

using describe::member;

struct CollectFilesToFolderArgs {
  std::vector<std::string> filePaths;
  std::string destinationFolder;
};
constexpr auto describe_record(std::type_identity<CollectFilesToFolderArgs>) {
  using A = CollectFilesToFolderArgs;
  return describe::record("CollectFilesToFolderArgs", member("filePaths", &A::filePaths, describe::Path{}),
                          member("destinationFolder", &A::destinationFolder, describe::Path{}));
}

struct RevealFileInExplorerArgs {
  std::string filePath;
};
constexpr auto describe_record(std::type_identity<RevealFileInExplorerArgs>) {
  return describe::record("RevealFileInExplorerArgs",
                          member("filePath", &RevealFileInExplorerArgs::filePath, describe::Path{}));
}

// Only a destination folder that cannot be created fails the whole command. After that each path
// ends in exactly one of three counts, so copied, not_found and failed add up to the number of
// paths sent. With one good file, one missing and one that cannot be copied, the answer is a
// success holding 1, 1 and 1.
std::expected<records::CollectFilesResult, std::string> collect_files_to_folder(Context&,
                                                                                CollectFilesToFolderArgs& a) {
  const auto& paths = a.filePaths;
  const std::string& destination = a.destinationFolder;
  std::error_code ec;
  // A NUL byte would cut the name short: the folder made would be another one.
  if (destination.find('\0') != std::string::npos)
    ec = std::make_error_code(std::errc::invalid_argument);
  else
    fs::create_directories(destination, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create destination folder: {}", ec.message()));

  records::CollectFilesResult result;
  result.destination_folder = destination;
  // One object serves the whole batch, so it must stay outside the loop: each copy receives it
  // along with the name wanted in the destination.
  services::file::FreeNumbers free_numbers;
  for (const auto& source : paths) {
    // stat follows symbolic links, so a link whose target is gone counts as not found, like any
    // other path that stat cannot examine.
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      ++result.not_found;
      result.not_found_files.push_back(source);
      continue;
    }
    std::string name = services::file::final_name(source);
    // Without a final name there is nothing to call the copy in the destination, so the path is
    // listed as failed and the loop goes on.
    if (name.empty()) {
      ++result.failed;
      result.failed_files.push_back(source);
      continue;
    }
    if (auto r = services::file::copy_exclusive(source, destination, name, &free_numbers); r) {
      ++result.copied;
    } else {
      core::log::warn(kHistoryLog, "Failed to copy {}: {}", source, r.error());
      ++result.failed;
      result.failed_files.push_back(source);
    }
  }
  core::log::info(kHistoryLog, "Collect files complete: {} copied, {} not found, {} failed", result.copied,
                  result.not_found, result.failed);
  return result;
}

// Gives both arms of the conditional expressions below the same type, so a missing launcher is
// worded by the same error path as a launcher that fails.
std::expected<void, std::string> no_launcher() { return std::unexpected(std::string("no desktop launcher")); }

// A regular file is revealed, a folder is opened, and for anything else the parent folder is
// opened if it exists. If /photos/out/gone.jpg was deleted but /photos/out remains, the page's
// request opens /photos/out.
std::expected<void, std::string> reveal_file_in_explorer(Context& c, RevealFileInExplorerArgs& a) {
  const std::string& given = a.filePath;
  std::error_code ec;
  const fs::path path(given);
  bool is_file = fs::is_regular_file(path, ec);
  fs::path target = path;
  if (!is_file && !fs::is_directory(path, ec)) {
    // parent_path of "/photos/gone/" is "/photos/gone", the missing folder itself. With the slash
    // removed it is "/photos", the folder wanted here. The size test keeps "/" from becoming
    // empty.
    std::string trimmed = given;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    fs::path parent = fs::path(trimmed).parent_path();
    // A bare name such as "gone.jpg" has an empty parent, so it is refused rather than resolved
    // against the working directory.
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
  return {};
}

std::expected<void, std::string> open_database_folder(Context& c, NoArgs&) {
  auto dir = c.app.data_dir();
  // The error is passed on unchanged, whereas get_db_path puts its own prefix before the same
  // failure.
  if (!dir) return std::unexpected(dir.error());
  core::Launcher* l = c.app.launcher();
  // The folder is handed over whether or not it exists yet.
  auto r = l ? l->open_folder(*dir) : no_launcher();
  if (!r) return std::unexpected(fmt::format("Failed to open folder: {}", r.error()));
  core::log::info(kSettingsLog, "Database folder opened successfully");
  return {};
}

}  // namespace

void register_commands(Registry& r) {
  r.add("collect_files_to_folder", RunMode::Task, collect_files_to_folder);
  r.add("reveal_file_in_explorer", RunMode::Task, reveal_file_in_explorer);
  r.add("open_database_folder", RunMode::Task, open_database_folder);
}

}  // namespace commands::explorer
