#include <fmt/format.h>

#include "commands/invocation.hpp"
#include "records/discovery.hpp"
#include "services/file/large_files.hpp"
#include "services/file/walk.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace commands::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

Answer pause_large_upload(Invocation& c) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload pause requested");
  return Json(nullptr);
}

Answer cancel_large_upload(Invocation& c) {
  c.app.state<state::LargeUploadCancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload cancel requested");
  return Json(nullptr);
}

Answer resume_large_upload_flag(Invocation& c) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(false, std::memory_order_seq_cst);
  core::log::info(kLog, "Large upload resume flag set");
  return Json(nullptr);
}

// Walks inside the command's own task.
Answer discover_large_files(Invocation& c) {
  using services::file::LargeScanError;
  auto found = services::file::scan_large_files(c.args.text("directory"));
  if (!found) {
    const auto& e = found.error();
    switch (e.kind) {
      case LargeScanError::Kind::NotFound:
        return std::unexpected(fmt::format("Directory does not exist: {}", e.path));
      case LargeScanError::Kind::ReadDir:
        return std::unexpected(
            fmt::format("Failed to read directory {}: {}", e.path, services::file::os_error_text(e.error)));
      case LargeScanError::Kind::ReadEntry:
        return std::unexpected(
            fmt::format("Failed to read entry: {}", services::file::os_error_text(e.error)));
    }
  }
  return records::to_json(*found);
}

}  // namespace

void bind(Binder& b) {
  b.bind("discover_large_files", discover_large_files);
  b.bind("pause_large_upload", pause_large_upload);
  b.bind("cancel_large_upload", cancel_large_upload);
  b.bind("resume_large_upload_flag", resume_large_upload_flag);
}

}  // namespace commands::large_upload
