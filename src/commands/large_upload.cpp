#include "commands/invocation.hpp"
#include "shell/log.hpp"
#include "state.hpp"

namespace commands::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";

Answer pause_large_upload(Invocation& c) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(true, std::memory_order_seq_cst);
  shell::log::info(kLog, "Large upload pause requested");
  return Json(nullptr);
}

Answer cancel_large_upload(Invocation& c) {
  c.app.state<state::LargeUploadCancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  shell::log::info(kLog, "Large upload cancel requested");
  return Json(nullptr);
}

Answer resume_large_upload_flag(Invocation& c) {
  c.app.state<state::LargeUploadPauseFlag>()->flag->store(false, std::memory_order_seq_cst);
  shell::log::info(kLog, "Large upload resume flag set");
  return Json(nullptr);
}

}  // namespace

void bind(Binder& b) {
  b.bind("pause_large_upload", pause_large_upload);
  b.bind("cancel_large_upload", cancel_large_upload);
  b.bind("resume_large_upload_flag", resume_large_upload_flag);
}

}  // namespace commands::large_upload
