#pragma once
// The permission set granted to the page: which facility commands ("plugin:<facility>|
// <command>") each window may call, and the scopes that the facilities check arguments
// against. The application's own commands are not looked up here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace shell {

struct CommandGrant {
  bool local_only = true;              // only the page served from the asset table
  std::vector<std::string> windows;    // window-name patterns ("*" matches any run)
  std::vector<std::string> webviews;   // web-view name patterns; unused here
  std::optional<std::uint64_t> scope;  // into PermissionSet::command_scopes
};

struct ScopeEntry {
  std::vector<Json> allow;
  std::vector<Json> deny;
};

struct PermissionSet {
  std::map<std::string, std::vector<CommandGrant>, std::less<>> allowed;
  std::map<std::string, std::vector<CommandGrant>, std::less<>> denied;
  std::map<std::uint64_t, ScopeEntry> command_scopes;
  std::map<std::string, ScopeEntry, std::less<>> global_scopes;
};

// Where a call comes from: the calling window's name and whether the page that made it is
// our own (served from the asset table on our scheme).
struct CallOrigin {
  std::string window;
  bool local = false;
};

// Glob match with "*" for any run of characters.
bool pattern_matches(std::string_view pattern, std::string_view text);

// The grants of `key` that apply to `origin`; empty when the call is not allowed. A deny
// entry for the key that matches the origin refuses the call whatever is allowed.
std::vector<const CommandGrant*> matching_grants(const PermissionSet& set, std::string_view key,
                                                 const CallOrigin& origin);

// Resolves capability definitions into the set. Each definition is a JSON object:
//   {"windows": [...], "local": true, "commands": ["plugin:fs|read_file", ...],
//    "deny": [...], "scopes": {"<facility>": {"allow": [...], "deny": [...]}}}
// Throws std::runtime_error on a malformed definition.
void add_capability(PermissionSet& set, const Json& capability);

// Whether `value` (a text to test) is admitted by a URL-pattern scope such as the opener's
// {"url": "https://*"} entries: matches an allow entry and no deny entry.
bool url_in_scope(const ScopeEntry& scope, std::string_view url);

}  // namespace shell
