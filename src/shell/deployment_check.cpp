#include "shell/deployment_check.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include <fmt/format.h>

namespace shell {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct Origin {
  std::string scheme;               // lower case, without ":"
  std::string host;                 // lower case; an IPv6 address keeps its brackets
  std::optional<std::string> port;  // as written; none when absent
};

// scheme://host[:port][/...], with the scheme optional when `scheme_optional`.
std::optional<Origin> parse_origin(std::string_view text, bool scheme_optional) {
  Origin o;
  if (auto at = text.find("://"); at != std::string_view::npos) {
    o.scheme = lower(text.substr(0, at));
    text.remove_prefix(at + 3);
  } else if (!scheme_optional) {
    return std::nullopt;
  }
  text = text.substr(0, text.find_first_of("/?#"));
  std::size_t host_end = text.starts_with('[') ? text.find(']') : text.find(':');
  if (text.starts_with('[')) {
    if (host_end == std::string_view::npos) return std::nullopt;
    ++host_end;
  }
  o.host = lower(text.substr(0, host_end));
  if (host_end != std::string_view::npos && host_end < text.size()) {
    if (text[host_end] != ':') return std::nullopt;
    o.port = std::string(text.substr(host_end + 1));
  }
  if (o.host.empty()) return std::nullopt;
  return o;
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}

bool secure_upgrade(std::string_view allowed, std::string_view scheme) {
  return (allowed == "http" && scheme == "https") || (allowed == "ws" && scheme == "wss");
}

}  // namespace

bool source_allows(std::string_view source, std::string_view url) {
  auto target = parse_origin(url, false);
  if (!target) return false;
  const bool web = target->scheme == "http" || target->scheme == "https";
  if (source == "*") return web;
  if (source.starts_with('\'')) return false;  // 'self', 'none', hashes and nonces: not a host
  if (source.ends_with(':') && source.find('/') == std::string_view::npos) {
    const std::string scheme = lower(source.substr(0, source.size() - 1));
    return scheme == target->scheme || secure_upgrade(scheme, target->scheme);
  }
  auto allowed = parse_origin(source, true);
  if (!allowed) return false;
  if (allowed->scheme.empty()
          ? !web
          : allowed->scheme != target->scheme && !secure_upgrade(allowed->scheme, target->scheme))
    return false;
  if (allowed->host.starts_with("*.")) {
    std::string_view suffix = std::string_view(allowed->host).substr(1);  // ".example.com"
    if (target->host.size() <= suffix.size() || !target->host.ends_with(suffix)) return false;
  } else if (allowed->host != target->host) {
    return false;
  }
  if (allowed->port == "*") return true;
  const std::string want =
      allowed->port.value_or(default_port(allowed->scheme.empty() ? target->scheme : allowed->scheme));
  const std::string have = target->port.value_or(default_port(target->scheme));
  // A source for http's default port also allows https's default one (the upgrade above).
  return want == have || (!allowed->port && secure_upgrade(allowed->scheme, target->scheme));
}

namespace {

// The sources of `name`, else of default-src; none when neither is in the policy.
const std::vector<std::string>* sources_of(const Directives& csp, std::string_view name) {
  for (std::string_view wanted : {name, std::string_view("default-src")})
    for (const auto& [directive, sources] : csp)
      if (directive == wanted) return &sources;
  return nullptr;
}

std::string joined(const std::vector<std::string>& sources) {
  std::string out;
  for (const auto& s : sources) out += (out.empty() ? "" : " ") + s;
  return out;
}

std::string without_trailing_slashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

}  // namespace

std::expected<Json, std::string> page_deployment(const services::backend::Deployment& deployment,
                                                 const Directives& csp) {
  // The addresses the page itself requests, and the directive that governs each request (the
  // object-store endpoint is handed to the native uploads, which no page policy governs).
  static constexpr std::pair<const char*, const char*> kReached[] = {
      {"backend_base_url", "connect-src"},
      {"admin_api_base_url", "connect-src"},
      {"object_store_origin", "connect-src"},
      {"object_store_origin", "img-src"},
  };
  for (const auto& [setting, directive] : kReached) {
    auto url = deployment.get(setting);
    if (!url) continue;  // a missing address fails the command that needs it, not the start
    const auto* sources = sources_of(csp, directive);
    if (!sources || std::ranges::any_of(*sources, [&](const auto& s) { return source_allows(s, *url); }))
      continue;
    return std::unexpected(fmt::format(
        "the deployment settings of {} name {} {}, which this build's security policy does not allow "
        "({}: {}); use a deployment file with the hosts this program was built for, or build it with "
        "CORVANE_DEPLOYMENT naming this file",
        deployment.file.string(), setting, *url, directive, joined(*sources)));
  }
  auto value = [&](const char* setting) {
    return without_trailing_slashes(deployment.get(setting).value_or(std::string()));
  };
  return Json{{"backendBaseUrl", value("backend_base_url")},
              {"objectStoreEndpoint", value("object_store_endpoint")},
              {"websiteUrl", value("website_url")}};
}

}  // namespace shell
