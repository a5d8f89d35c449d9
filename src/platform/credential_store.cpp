/*
 * Keeps one sign-in password in the Secret Service through libsecret's blocking calls. save clears
 * what was stored before it stores anew, load looks up by event id and user name together, and
 * forget clears by the schema alone. The three share that schema, and a GError reaches the caller
 * as text.
 */
#include "platform/credential_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace platform::credentials {
namespace {

const SecretSchema* schema() {
  // Without flags, libsecret also matches the schema's name, so lookups and clears touch only
  // items stored under it. The null name ends the attribute list.
  static const SecretSchema s = {"com.tessalylabs.corvane.SignIn",
                                 SECRET_SCHEMA_NONE,
                                 {{"event_id", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user_name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// The store's own description of a failure; it never carries the secret.
std::string describe(GError* e) {
  return std::string("credential store unavailable: ") + (e && e->message ? e->message : "unknown error");
}

}  // namespace

std::expected<void, std::string> save(const std::string& event_id, const std::string& user_name,
                                      const std::string& password) {
  // A failed clear ends the save, so a second password is not added beside an old one. If the
  // store below fails, the old password is already gone.
  if (auto cleared = forget(); !cleared) return cleared;
  GError* raw = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Corvane sign-in",
                                           password.c_str(), nullptr, &raw, "event_id", event_id.c_str(),
                                           "user_name", user_name.c_str(), nullptr);
  ErrorPtr error(raw);
  if (!ok) return std::unexpected(describe(error.get()));
  return {};
}

std::expected<std::optional<std::string>, std::string> load(const std::string& event_id,
                                                            const std::string& user_name) {
  GError* raw = nullptr;
  gchar* found = secret_password_lookup_sync(schema(), nullptr, &raw, "event_id", event_id.c_str(),
                                             "user_name", user_name.c_str(), nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(describe(error.get()));
  // No error and no result means that nothing matches: a success holding an empty optional,
  // distinct from a store that cannot be reached.
  if (!found) return std::optional<std::string>();
  std::string password = found;
  secret_password_free(found);  // wipes the copy held by libsecret
  return std::optional<std::string>(std::move(password));
}

std::expected<void, std::string> forget() {
  GError* raw = nullptr;
  // The attribute list is empty, so every item of the schema matches. The returned flag is also
  // false when there was nothing to remove, so only the error counts as failure; otherwise the
  // first save would fail.
  secret_password_clear_sync(schema(), nullptr, &raw, nullptr);
  ErrorPtr error(raw);
  if (error) return std::unexpected(describe(error.get()));
  return {};
}

}  // namespace platform::credentials
