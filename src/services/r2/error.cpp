/*
 * Renders an Error as text at three levels of detail: a kind name, a short phrase, and a full line
 * that starts with the kind name and adds only the details that are set.
 */
#include "services/r2/error.hpp"

#include <fmt/format.h>

namespace services::r2 {

std::string_view Error::kind_name() const {
  switch (kind) {
    case Kind::Construction: return "ConstructionFailure";
    case Kind::Timeout: return "TimeoutError";
    case Kind::Dispatch: return "DispatchFailure";
    case Kind::Response: return "ResponseError";
    case Kind::Service: return "ServiceError";
    case Kind::Cancelled: return "Cancelled";
  }
  // Reached only when kind holds a value outside the enum; the answer matches the default kind,
  // Dispatch.
  return "DispatchFailure";
}

std::string_view Error::short_text() const {
  switch (kind) {
    case Kind::Construction: return "failed to construct request";
    case Kind::Timeout: return "request has timed out";
    case Kind::Dispatch: return "dispatch failure";
    case Kind::Response: return "response error";
    case Kind::Service: return "service error";
    case Kind::Cancelled: return "request cancelled";
  }
  return "dispatch failure";
}

std::string Error::to_string() const {
  std::string s(kind_name());
  if (!code.empty()) s += ": " + code;
  if (!message.empty()) s += ": " + message;
  // The bracket appears only if it has something to hold: status 503 without a request id gives "
  // (status 503)".
  if (status != 0 || !request_id.empty()) {
    s += " (";
    if (status != 0) s += fmt::format("status {}", status);
    if (status != 0 && !request_id.empty()) s += ", ";
    if (!request_id.empty()) s += "request id " + request_id;
    s += ")";
  }
  return s;
}

Error Error::construction(std::string message) {
  Error e;
  e.kind = Kind::Construction;
  e.message = std::move(message);
  return e;
}

}  // namespace services::r2
