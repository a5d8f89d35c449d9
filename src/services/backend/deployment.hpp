#pragma once
// The deployment settings: the hosts of the backend, the admin API and the object stores, and
// the key and token of the download APIs. They are read at run time from the first file found
// of (deployment_candidates):
//   1. the file named by the environment variable CORVANE_DEPLOYMENT;
//   2. $XDG_CONFIG_HOME/corvane/deployment.json (XDG_CONFIG_HOME defaults to ~/.config);
//   3. corvane/deployment.json in each folder of $XDG_CONFIG_DIRS, in order (default /etc/xdg);
//   4. the packaged default, share/corvane/deployment.json under the installation prefix: the
//      folder above the one holding the running executable.
// No path of the build machine is compiled in. The key and the token are secrets: no text made
// here holds a value read from the file, only the names of its settings and the file's path.
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::backend {

struct Deployment {
  std::filesystem::path file;  // where the settings were read from
  // The file's settings whose values are non-empty texts. The commands each take the ones they
  // need, so a value that a command does not use may be missing.
  std::map<std::string, std::string, std::less<>> values;

  // The value of `name`, or "the deployment setting `{name}` is missing".
  std::expected<std::string, std::string> get(std::string_view name) const;
};

// The file's settings. Errors read "cannot read the deployment settings: {reason}".
std::expected<Deployment, std::string> read_deployment(const std::filesystem::path& file);

// The environment variable of `name`, or nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The places looked at, in order, for an environment and the running executable's path.
std::vector<std::filesystem::path> deployment_candidates(const EnvironmentLookup& env,
                                                         const std::filesystem::path& executable);

// The first candidate that is a file, or "cannot find the deployment settings: none of {places}
// exists".
std::expected<std::filesystem::path, std::string> find_deployment(const EnvironmentLookup& env,
                                                                  const std::filesystem::path& executable);

// read_deployment of find_deployment for the process's environment and executable.
std::expected<Deployment, std::string> load_deployment();

// The one value `name` of load_deployment, or why there is none.
std::expected<std::string, std::string> load_deployment_value(std::string_view name);

}  // namespace services::backend
