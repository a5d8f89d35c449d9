#include "services/backend/download_auth.hpp"

#include "records/download.hpp"
#include "services/backend/url.hpp"
#include "util/json.hpp"

namespace services::backend {

std::expected<bool, std::string> check_download_password(
    const std::expected<Deployment, std::string>& deployment, std::string_view event_id,
    std::string_view password) {
  if (!deployment) return std::unexpected("Failed to build HTTP client: " + deployment.error());
  auto admin = deployment->get("admin_api_base_url");
  if (!admin) return std::unexpected("Failed to build HTTP client: " + admin.error());
  ApiCall call;
  call.method = "POST";
  call.url = *admin + "/api/v1/684/events/" + encode_path_segment(event_id) + "/generate-token?type=download";
  call.headers = {{"Content-Type", "application/json"}};
  // dump() escapes quotes, backslashes and control characters; the text passed the
  // argument reader, so it is valid UTF-8.
  call.body = Json{{"password", std::string(password)}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  // The password as sent, and as a JSON text holds it (escaped), which an echo may quote.
  std::string escaped = Json(std::string(password)).dump(-1, ' ', false, Json::error_handler_t::replace);
  call.secrets = {std::string(password), escaped.substr(1, escaped.size() - 2)};
  auto body = call_api(call);
  if (!body) return std::unexpected(body.error().message);
  auto reply = records::read_auth_response(*body);
  if (!reply) return std::unexpected("Failed to parse JSON response: " + scrubbed(call, reply.error()));
  return reply->success;
}

}  // namespace services::backend
