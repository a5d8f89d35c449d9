// The remembered sign-in password of the page's "Remember me". The password travels only
// between the page and the credential store: no log line, error text or file carries it.
#include "commands/invocation.hpp"
#include "platform/credential_store.hpp"

namespace commands::credentials {
namespace {

Answer save_remembered_password(Invocation& c) {
  auto r =
      platform::credentials::save(c.args.text("eventId"), c.args.text("username"), c.args.text("password"));
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

Answer load_remembered_password(Invocation& c) {
  auto r = platform::credentials::load(c.args.text("eventId"), c.args.text("username"));
  if (!r) return std::unexpected(r.error());
  return *r ? Json(**r) : Json(nullptr);
}

Answer forget_remembered_password(Invocation&) {
  auto r = platform::credentials::forget();
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace

void bind(Binder& b) {
  b.bind("save_remembered_password", save_remembered_password);
  b.bind("load_remembered_password", load_remembered_password);
  b.bind("forget_remembered_password", forget_remembered_password);
}

}  // namespace commands::credentials
