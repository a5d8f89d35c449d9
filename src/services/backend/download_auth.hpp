#pragma once
// The download password check with the admin API: POST
// {admin_api_base_url}/api/v1/684/events/{event id}/generate-token?type=download with the
// body {"password": ...}. The password travels only in the body and reaches no text.
#include <expected>
#include <string>
#include <string_view>

#include "services/backend/client.hpp"
#include "services/backend/deployment.hpp"

namespace services::backend {

// The reply's `success`, or "Failed to build HTTP client: {}", "Failed to send request: {}",
// "HTTP error: {status}", "Failed to parse JSON response: {}".
std::expected<bool, std::string> check_download_password(
    const std::expected<Deployment, std::string>& deployment, std::string_view event_id,
    std::string_view password);

}  // namespace services::backend
