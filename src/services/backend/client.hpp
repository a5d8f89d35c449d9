#pragma once
// The HTTP client of the download APIs and of the image links they hand out: a thin layer
// over the shared transport (services/http) that words every failure the way the download
// commands answer it. Every call builds a transport of its own, so nothing (connections,
// TLS sessions) is shared between requests. Only http and https URLs with a host are
// requested, redirects included (at most 10); TLS peers are always verified. Nothing here
// logs: header values (the API key) and bodies (passwords) never reach a text.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "services/http/transport.hpp"

namespace services::backend {

inline constexpr std::chrono::milliseconds kApiTimeout{15'000};    // whole API request
inline constexpr std::chrono::milliseconds kImageTimeout{30'000};  // whole image fetch

// Why a request gave no usable answer. `abandoned`: its stop token stopped it, and `message`
// says only that; otherwise `message` is the worded failure.
struct RequestError {
  bool abandoned = false;
  std::string message;
};

// A status as "404 Not Found", or "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string status_text(long code);

struct ApiCall {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;  // sent for POST
  std::chrono::milliseconds timeout = kApiTimeout;
  std::stop_token stop;
  // What the request carries that no text may show (the API key, a password): a server may
  // echo it back, so every text made from what came back is scrubbed of it.
  std::vector<std::string> secrets;
};

// `text` (made from what the server of `call` sent) with the call's secrets blanked out.
std::string scrubbed(const ApiCall& call, std::string text);

// One API request. The body of a 2xx answer, or:
//   "Failed to send request: {}"        no answer (an unusable URL, refused, the time-out)
//   "HTTP error: {status}"              a status outside 200..299 (its body is not used)
//   "Failed to parse JSON response: {}" the body of a 2xx answer could not be read
// The caller reads the body and words its own parse failure with the same prefix (and
// scrubbed()).
std::expected<std::string, RequestError> call_api(const ApiCall& call);

// One GET of `url` whose body goes to `target`, through a temporary file beside it that is
// renamed onto it once the whole body is there: a failed fetch leaves the target as it was
// and creates nothing, and two fetches of one target leave one whole body. Failures:
//   "Failed to send request: {}"        no answer
//   "Failed to download image: HTTP {status}"
//   "Failed to create file: {}"         the temporary file, or renaming it onto the target
//   "Failed to get response bytes: {}"  the body broke off (the time-out included)
//   "Failed to write to file: {}"
// A stop, or a `cancel` flag that becomes true, abandons the fetch within about a second.
std::expected<void, RequestError> fetch_to_file(const std::string& url, const std::filesystem::path& target,
                                                std::chrono::milliseconds timeout, std::stop_token stop,
                                                std::shared_ptr<const std::atomic<bool>> cancel = {});

}  // namespace services::backend
