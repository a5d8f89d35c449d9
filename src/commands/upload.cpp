#include "commands/invocation.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace commands::upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::upload";

Answer cancel_upload(Invocation& c) {
  c.app.state<CancelFlag>()->flag->store(true, std::memory_order_seq_cst);
  core::log::info(kLog, "Upload cancellation requested");
  return Json(nullptr);
}

}  // namespace

void bind(Binder& b) { b.bind("cancel_upload", cancel_upload); }

}  // namespace commands::upload
