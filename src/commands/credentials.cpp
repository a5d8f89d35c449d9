// The remembered sign-in password of the page's "Remember me". The password travels only
// between the page and the credential store: no log line, error text or file carries it.
#include "commands/registry.hpp"
#include "platform/credential_store.hpp"

namespace commands::credentials {
namespace {

using describe::member;

// A save names both the event and the user, and load_remembered_password looks a password up by
// the same two values.
struct SaveRememberedPasswordArgs {
  std::string eventId;
  std::string username;
  std::string password;
};
// Chosen by the record type alone: the type_identity parameter carries no data, so the description
// is available without an arguments object. The quoted names are the keys the page uses, so
// renaming one changes what the page must send.
constexpr auto describe_record(std::type_identity<SaveRememberedPasswordArgs>) {
  using A = SaveRememberedPasswordArgs;
  return describe::record("SaveRememberedPasswordArgs", member("eventId", &A::eventId),
                          member("username", &A::username), member("password", &A::password));
}

struct LoadRememberedPasswordArgs {
  std::string eventId;
  std::string username;
};
constexpr auto describe_record(std::type_identity<LoadRememberedPasswordArgs>) {
  using A = LoadRememberedPasswordArgs;
  return describe::record("LoadRememberedPasswordArgs", member("eventId", &A::eventId),
                          member("username", &A::username));
}

std::expected<void, std::string> save_remembered_password(Context&, SaveRememberedPasswordArgs& a) {
  return platform::credentials::save(a.eventId, a.username, a.password);
}

// The two layers answer different things: the outer error means the load failed, while an empty
// optional is a successful answer that holds no password.
std::expected<std::optional<std::string>, std::string> load_remembered_password(
    Context&, LoadRememberedPasswordArgs& a) {
  return platform::credentials::load(a.eventId, a.username);
}

// Takes neither event nor username, so a caller cannot limit it to one remembered sign-in.
std::expected<void, std::string> forget_remembered_password(Context&, NoArgs&) {
  return platform::credentials::forget();
}

}  // namespace

void register_commands(Registry& r) {
  r.add("save_remembered_password", RunMode::Task, save_remembered_password);
  r.add("load_remembered_password", RunMode::Task, load_remembered_password);
  r.add("forget_remembered_password", RunMode::Task, forget_remembered_password);
}

}  // namespace commands::credentials
