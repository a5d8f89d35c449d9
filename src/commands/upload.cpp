#include "commands/registry.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace commands::upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::upload";

struct UploadFilesArgs {
  std::string directory;
  std::string config;
  std::string eventId;
  std::optional<bool> checkDuplicates;
};
constexpr auto describe_record(std::type_identity<UploadFilesArgs>) {
  using A = UploadFilesArgs;
  using describe::member;
  return describe::record("UploadFilesArgs", member("directory", &A::directory, describe::Path{}),
                          member("config", &A::config), member("eventId", &A::eventId),
                          member("checkDuplicates", &A::checkDuplicates));
}

void cancel_upload(Context& c, NoArgs&) {
  c.app.state<CancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Upload cancellation requested");
}

}  // namespace

void register_commands(Registry& r) {
  r.add("cancel_upload", RunMode::Sync, cancel_upload);
  r.declare<UploadFilesArgs>("upload_files", RunMode::Task);
}

}  // namespace commands::upload
