/*
 * Finds the deployment settings file, reads it and hands out its values by name. An ordered list
 * of candidate paths is built from environment variables and the executable's location, and the
 * first regular file in it is used; the files are not merged. Its non-empty string members become
 * the lookup map. The environment and the executable path are passed in, so the search itself
 * depends on the process only through load_deployment.
 */
#include "services/backend/deployment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "util/json_read.hpp"

namespace services::backend {

namespace fs = std::filesystem;

// An empty setting is also reported as missing, because read_deployment leaves it out of the map.
std::expected<std::string, std::string> Deployment::get(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) return std::unexpected(fmt::format("the deployment setting `{}` is missing", name));
  return it->second;
}

std::expected<Deployment, std::string> read_deployment(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read the deployment settings: cannot open {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json_read::parse(text.str());
  // The parser's text names no part of the input, so it cannot carry a secret.
  if (!value)
    return std::unexpected(
        fmt::format("cannot read the deployment settings: {}: {}", file.string(), value.error()));
  if (!value->is_object())
    return std::unexpected(
        fmt::format("cannot read the deployment settings: {}: not an object", file.string()));

  Deployment d{file, {}};
  // Members of other types, such as numbers or nested objects, are skipped without an error; they
  // surface only when get() is asked for them.
  for (const auto& [name, setting] : value->items())
    if (setting.is_string() && !setting.get_ref<const std::string&>().empty())
      d.values.emplace(name, setting.get<std::string>());
  return d;
}

namespace {

// An XDG base folder variable's value when it is an absolute path (relative ones are ignored).
std::optional<fs::path> absolute(const std::optional<std::string>& value) {
  if (!value || value->empty() || !fs::path(*value).is_absolute()) return std::nullopt;
  return fs::path(*value);
}

}  // namespace

// The order is the precedence: the named file, the user's folder, the system folders, then the
// share folder beside the executable's.
std::vector<fs::path> deployment_candidates(const EnvironmentLookup& env, const fs::path& executable) {
  const fs::path own = fs::path("corvane") / "deployment.json";
  std::vector<fs::path> out;
  // Taken as given, so a relative path is allowed here. It is only the first candidate: if it is
  // not a regular file, the search moves on.
  if (auto named = env("CORVANE_DEPLOYMENT"); named && !named->empty()) out.emplace_back(*named);

  // HOME is used only when XDG_CONFIG_HOME is unset, empty or relative, so at most one user folder
  // is listed.
  if (auto home = absolute(env("XDG_CONFIG_HOME")))
    out.push_back(*home / own);
  else if (auto user = absolute(env("HOME")))
    out.push_back(*user / ".config" / own);

  std::string dirs = env("XDG_CONFIG_DIRS").value_or("");
  if (dirs.empty()) dirs = "/etc/xdg";
  // For "/a::/b" the pieces are "/a", an empty one that absolute() drops, and "/b"; then at is 7,
  // past the size of 6, and the loop ends. After a trailing colon at equals the size, where substr
  // still gives a valid empty piece.
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (auto dir = absolute(dirs.substr(at, end - at))) out.push_back(*dir / own);
    at = end + 1;
  }

  // <prefix>/bin/corvane -> <prefix>/share/corvane/deployment.json
  if (executable.has_parent_path()) out.push_back(executable.parent_path().parent_path() / "share" / own);
  return out;
}

std::expected<fs::path, std::string> find_deployment(const EnvironmentLookup& env,
                                                     const fs::path& executable) {
  const auto candidates = deployment_candidates(env, executable);
  std::string places;
  for (const auto& candidate : candidates) {
    std::error_code ec;
    // With ec, a path that cannot be examined counts as absent and the search continues instead of
    // throwing.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    places += (places.empty() ? "" : ", ") + candidate.string();
  }
  return std::unexpected(fmt::format("cannot find the deployment settings: none of {} exists", places));
}

std::expected<Deployment, std::string> load_deployment() {
  const EnvironmentLookup env = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the empty path has no parent, so the share folder candidate is
  // left out and the others still apply.
  auto file = find_deployment(env, ec ? fs::path() : executable);
  if (!file) return std::unexpected(file.error());
  return read_deployment(*file);
}

// Each call searches and reads the file again, so a changed file is seen by the next call.
std::expected<std::string, std::string> load_deployment_value(std::string_view name) {
  auto deployment = load_deployment();
  if (!deployment) return std::unexpected(deployment.error());
  return deployment->get(name);
}

}  // namespace services::backend
