#pragma once
// The remembered sign-in password, kept in the desktop's credential store (the Secret
// Service, through libsecret) and nowhere else. At most one sign-in is remembered.
#include <expected>
#include <optional>
#include <string>

namespace platform::credentials {

// Replaces any remembered password with this one.
std::expected<void, std::string> save(const std::string& event_id, const std::string& user_name,
                                      const std::string& password);
// The password remembered for exactly this event id and user name, if any.
std::expected<std::optional<std::string>, std::string> load(const std::string& event_id,
                                                            const std::string& user_name);
// Removes every remembered password of the program.
std::expected<void, std::string> forget();

}  // namespace platform::credentials
