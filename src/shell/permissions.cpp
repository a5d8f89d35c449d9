/*
 * Turns capability definitions into lists of grants keyed by the exact command text, then answers
 * from those lists whether a call may go ahead. add_capability fills the set, and matching_grants
 * reads it for one key and one caller, with denials looked at first. The same glob matcher serves
 * window names and URL scopes.
 */
#include "shell/permissions.hpp"

#include <stdexcept>

namespace shell {

bool pattern_matches(std::string_view p, std::string_view t) {
  // Iterative glob with backtracking to the last star.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (pi < p.size() && p[pi] == t[ti]) {
      ++pi;
      ++ti;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "a*c" and "abcc", the star first takes "b", the pattern then ends one character early, and
      // the retry lets the star take "bc" so that the final "c" matches.
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Trailing stars may match nothing, but any other leftover pattern character means failure. An
  // empty pattern therefore matches only an empty text.
  return pi == p.size();
}

namespace {

// A grant with an empty window list applies to no caller, since at least one pattern has to match.
bool applies(const CommandGrant& g, const CallOrigin& origin) {
  if (g.local_only && !origin.local) return false;
  for (const auto& w : g.windows)
    if (pattern_matches(w, origin.window)) return true;
  return false;
}

std::vector<std::string> strings(const Json& v, const char* what) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) throw std::runtime_error(std::string("capability: ") + what + " must be a list");
  for (const auto& e : v) {
    if (!e.is_string()) throw std::runtime_error(std::string("capability: ") + what + " must hold texts");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::vector<Json> values(const Json& v) {
  std::vector<Json> out;
  if (v.is_array())
    for (const auto& e : v) out.push_back(e);
  return out;
}

}  // namespace

// The returned pointers point into `set`, so they hold only while its grant lists stay unchanged.
std::vector<const CommandGrant*> matching_grants(const PermissionSet& set, std::string_view key,
                                                 const CallOrigin& origin) {
  std::vector<const CommandGrant*> out;
  if (auto d = set.denied.find(key); d != set.denied.end())
    for (const auto& g : d->second)
      if (applies(g, origin)) return out;
  if (auto a = set.allowed.find(key); a != set.allowed.end())
    for (const auto& g : a->second)
      if (applies(g, origin)) out.push_back(&g);
  return out;
}

void add_capability(PermissionSet& set, const Json& cap) {
  if (!cap.is_object()) throw std::runtime_error("capability: not an object");
  CommandGrant grant;
  grant.windows = strings(cap.value("windows", Json::array()), "windows");
  grant.webviews = strings(cap.value("webviews", Json::array()), "webviews");
  grant.local_only = cap.value("local", true);
  for (const auto& key : strings(cap.value("commands", Json::array()), "commands"))
    set.allowed[key].push_back(grant);
  // Denials carry the same window patterns and `local` setting as the grants of this capability,
  // so they refuse only the callers those settings cover.
  for (const auto& key : strings(cap.value("deny", Json::array()), "deny")) set.denied[key].push_back(grant);
  if (auto s = cap.find("scopes"); s != cap.end()) {
    if (!s->is_object()) throw std::runtime_error("capability: scopes must be a map");
    for (const auto& [facility, entry] : s->items()) {
      // Creates the facility's scope on first use. Later capabilities that name the same facility
      // add to its lists and do not replace them.
      auto& scope = set.global_scopes[facility];
      for (auto& v : values(entry.value("allow", Json::array()))) scope.allow.push_back(std::move(v));
      for (auto& v : values(entry.value("deny", Json::array()))) scope.deny.push_back(std::move(v));
    }
  }
}

bool url_in_scope(const ScopeEntry& scope, std::string_view url) {
  auto hit = [&](const std::vector<Json>& list) {
    for (const auto& e : list) {
      // An entry may be an object with a "url" text or a bare text, and other shapes match
      // nothing. With an empty allow list no URL is admitted.
      const Json* p = e.is_object() && e.contains("url") ? &e["url"] : &e;
      if (p->is_string() && pattern_matches(p->get<std::string>(), url)) return true;
    }
    return false;
  };
  return hit(scope.allow) && !hit(scope.deny);
}

}  // namespace shell
