#include <exception>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "commands/registry.hpp"
#include "records/discovery.hpp"
#include "services/file/scan.hpp"

namespace commands::files {
namespace {

namespace file = services::file;

struct DirectoryArgs {
  std::string directory;
};
constexpr auto describe_record(std::type_identity<DirectoryArgs>) {
  return describe::record("DirectoryArgs",
                          describe::member("directory", &DirectoryArgs::directory, describe::Path{}));
}

// Synchronous: runs on the UI thread while the folder is walked. A chosen path that is not
// a readable folder is a failure naming it, never an empty folder.
std::expected<records::FileListResult, std::string> list_files(Context&, DirectoryArgs& a) {
  auto scanned = file::scan_directory(a.directory);
  if (!scanned) return std::unexpected(file::folder_error_text(scanned.error()));
  auto& scan = *scanned;
  records::FileListResult out;
  out.files.reserve(scan.files.size());
  for (auto& f : scan.files) out.files.push_back(std::move(f.absolute_path));
  out.skipped_files = std::move(scan.skipped_files);
  out.total_files_scanned = scan.total_files_scanned;
  return out;
}

// The walk runs as a job of its own on the pool (which grows for blocking work), and the
// command waits for it.
std::expected<records::FileDiscoveryResult, std::string> discover_files(Context& c, DirectoryArgs& a) {
  using Scanned = std::expected<file::DirectoryScan, file::FolderError>;
  auto job = std::make_shared<std::promise<Scanned>>();
  auto result = job->get_future();
  Scanned scanned;
  try {
    c.app.tasks().spawn("discover_files scan", [job, directory = a.directory] {
      try {
        job->set_value(file::scan_jpeg_files(directory));
      } catch (...) {
        job->set_exception(std::current_exception());
      }
    });
    scanned = result.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("Failed to spawn file discovery task: {}", e.what()));
  }
  if (!scanned) return std::unexpected(file::folder_error_text(scanned.error()));
  auto& scan = *scanned;
  records::FileDiscoveryResult out;
  out.total_count = scan.files.size();
  out.jpeg_count = scan.files.size();
  for (const auto& f : scan.files) out.total_size += f.size;
  out.files = std::move(scan.files);
  out.skipped_files = std::move(scan.skipped_files);
  out.total_files_scanned = scan.total_files_scanned;
  return out;
}

}  // namespace

void register_commands(Registry& r) {
  r.add("list_files", RunMode::Sync, list_files);
  r.add("discover_files", RunMode::Task, discover_files);
}

}  // namespace commands::files
