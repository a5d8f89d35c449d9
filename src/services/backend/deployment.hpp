#pragma once
// The deployment settings of the download APIs, read at run time from the deployment
// settings file: the file named by the environment variable CORVANE_DEPLOYMENT when it is
// set, else the file the build was configured with (config/deployment.json for development
// and tests). The key and the token are secrets: no text made here holds a value read from
// the file, only the names of its settings.
#include <expected>
#include <filesystem>
#include <string>

namespace services::backend {

struct Deployment {
  std::string image_api_default_base_url;  // ends in "/"; API_BASE_URL overrides it
  std::string admin_api_base_url;          // scheme and host, no trailing "/"
  std::string download_api_key;            // the X-API-Key of image-list requests
  std::string download_auth_token;         // recorded after an accepted download password
};

// Each of the four settings must be a non-empty text. Errors read "cannot read the
// deployment settings: {reason}" or "the deployment setting `{name}` is missing".
std::expected<Deployment, std::string> read_deployment(const std::filesystem::path& file);

// read_deployment of the file named above.
std::expected<Deployment, std::string> load_deployment();

}  // namespace services::backend
