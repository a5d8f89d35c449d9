#pragma once
// The deployment as the window sees it. The page's security policy is built in and names the
// hosts of the deployment file given at build time; the deployment read at run time must name
// hosts that policy allows, or the page could not reach them. The page is then given the
// addresses it uses from that same file, so the page and the native side cannot disagree.
#include <expected>
#include <string>
#include <string_view>

#include "services/backend/deployment.hpp"
#include "shell/assets.hpp"
#include "util/json.hpp"

namespace shell {

// Whether the policy source expression `source` (a host source such as
// "https://*.example.com", "http://127.0.0.1:*", a scheme source such as "https:", or "*")
// allows a request to `url`.
bool source_allows(std::string_view source, std::string_view url);

// The page's addresses {backendBaseUrl, objectStoreEndpoint, websiteUrl} (without trailing "/";
// "" when the file lacks one), or, when a host the page reaches is not allowed by the policy,
// "the deployment settings of {file} name {setting} {url}, which this build's security policy
// does not allow ({directive}: {sources}) ...".
std::expected<Json, std::string> page_deployment(const services::backend::Deployment& deployment,
                                                 const Directives& csp);

}  // namespace shell
