#pragma once
// The failure of one object-store request. Its text begins with its kind and carries only
// what is safe to show: the service's error code and message, the HTTP status and the
// request id, each scrubbed of the credentials and signature a service may echo. Request
// headers, URLs, credentials and raw answer bodies never enter it.
#include <string>
#include <string_view>

namespace services::r2 {

struct Error {
  enum class Kind {
    Construction,  // the request could not be built (bad metadata, endpoint, unreadable body)
    Timeout,       // connect time-out or the transfer stalled below the low-speed limit
    Dispatch,      // the request did not reach an answer: DNS, refused, reset, TLS
    Response,      // an answer came but could not be understood
    Service,       // the service answered with an error
    Cancelled,     // the job was cancelled before or while the request ran
  };
  Kind kind = Kind::Dispatch;
  std::string code;        // S3 error code ("NoSuchKey"), or empty
  std::string message;     // the service's message, or our description of the failure
  long status = 0;         // HTTP status, 0 when no answer came
  std::string request_id;  // x-amz-request-id or the body's RequestId, or empty

  // "ServiceError: NoSuchKey: The specified key does not exist. (status 404, request id X)"
  std::string to_string() const;
  // The kind alone: "failed to construct request", "request has timed out",
  // "dispatch failure", "response error", "service error" or "request cancelled".
  std::string_view short_text() const;
  // "ConstructionFailure", "TimeoutError", "DispatchFailure", "ResponseError", "ServiceError",
  // "Cancelled".
  std::string_view kind_name() const;

  static Error construction(std::string message);
};

}  // namespace services::r2
