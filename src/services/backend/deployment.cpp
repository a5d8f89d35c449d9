#include "services/backend/deployment.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "util/json_read.hpp"

#ifndef CORVANE_DEPLOYMENT_FILE
#define CORVANE_DEPLOYMENT_FILE "config/deployment.json"
#endif

namespace services::backend {

std::expected<Deployment, std::string> read_deployment(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("cannot read the deployment settings: cannot open {}", file.string()));
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json_read::parse(text.str());
  // The parser's text names no part of the input, so it cannot carry a secret.
  if (!value) return std::unexpected(fmt::format("cannot read the deployment settings: {}", value.error()));
  if (!value->is_object())
    return std::unexpected(std::string("cannot read the deployment settings: not an object"));

  Deployment d;
  for (auto [name, slot] : {std::pair{"image_api_default_base_url", &d.image_api_default_base_url},
                            std::pair{"admin_api_base_url", &d.admin_api_base_url},
                            std::pair{"download_api_key", &d.download_api_key},
                            std::pair{"download_auth_token", &d.download_auth_token}}) {
    auto it = value->find(name);
    if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return std::unexpected(fmt::format("the deployment setting `{}` is missing", name));
    *slot = it->get<std::string>();
  }
  return d;
}

std::expected<Deployment, std::string> load_deployment() {
  const char* named = std::getenv("CORVANE_DEPLOYMENT");
  return read_deployment(named && *named ? std::filesystem::path(named)
                                         : std::filesystem::path(CORVANE_DEPLOYMENT_FILE));
}

}  // namespace services::backend
