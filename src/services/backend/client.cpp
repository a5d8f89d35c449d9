/*
 * Performs API calls and file downloads over a transport built for each request, and turns each
 * outcome into a worded RequestError. Both entry points check the URL first, then run the request,
 * then choose the wording by how far the exchange got: cancelled, no usable headers, an error
 * status, or a success whose body broke off. A download also passes its body through a temporary
 * file sink, which is committed only after a complete 2xx answer, so the order of those checks
 * decides whether the target is replaced.
 */
#include "services/backend/client.hpp"

#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/posix.hpp"
#include "util/text.hpp"
#include "util/temp_file.hpp"

namespace services::backend {
namespace {

// Gives nullopt for a code outside the table, such as 306 or 599, which lets status_text supply
// its placeholder.
std::optional<std::string> reason_phrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

bool is_success(long status) { return status >= 200 && status < 300; }
// Tells apart a failure while following redirects: a 3xx is not the final answer, so callers word
// it as a failed send and not as an HTTP error.
bool is_redirect(long status) { return status >= 300 && status < 400; }

// The URL's scheme must be http or https and name a host. curl would otherwise guess a
// scheme for a bare "host/path" text.
std::optional<std::string> unusable_url(const std::string& url) {
  // Parsed only for its verdict; the request itself still uses the original text.
  auto parsed = http::parse_base_url(url);
  if (!parsed) return parsed.error();
  return std::nullopt;
}

RequestError failed(std::string text) { return RequestError{false, std::move(text)}; }
RequestError abandoned() { return RequestError{true, "the request was abandoned"}; }

http::Options options_for(std::chrono::milliseconds timeout) {
  http::Options o;
  o.total_timeout = timeout;
  return o;
}

// Writes a success body into a temporary file beside the target; commit() renames it.
class TempFileSink : public http::Sink {
 public:
  explicit TempFileSink(std::filesystem::path target) : target_(std::move(target)) {}

  bool begin() override {
    // A target without a file name (a link ending in "/") is its folder: no file can go there.
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing: a target that does not exist
    // yet counts as no directory and goes on to the creation below.
    if (!target_.has_filename() || std::filesystem::is_directory(target_, ec)) {
      error_ = "Failed to create file: " + std::make_error_code(std::errc::is_a_directory).message();
      return false;
    }
    auto f = util::TempFile::create_beside(target_);
    if (!f) {
      error_ = fmt::format("Failed to create file: {}", f.error().message());
      return false;
    }
    // file_ stays empty until this point, and commit() relies on that to see that no file was
    // begun.
    file_.emplace(std::move(*f));
    return true;
  }
  bool write(const char* p, std::size_t n) override {
    // An empty chunk succeeds without touching file_ or the stream.
    if (n == 0) return true;
    if (std::fwrite(p, 1, n, file_->stream()) != n) {
      // errno is saved at once because later calls may change it. A short write that left it at 0
      // is reported as EIO, so the text still describes an error.
      int err = errno;
      error_ = fmt::format("Failed to write to file: {}", util::errno_text(err != 0 ? err : EIO));
      return false;
    }
    return true;
  }
  // After a whole body: the file (created now for an empty body) takes the target's name.
  std::expected<void, std::string> commit() {
    // begin() can fail here too, for example when the target is a folder, and its error_ is then
    // the answer.
    if (!file_ && !begin()) return std::unexpected(error_);
    auto done = file_->commit();
    if (!done) {
      // The code picks the wording: EACCES reads as "Failed to create file", while ENOSPC from a
      // full disk reads as "Failed to write to file".
      int err = done.error().value();
      // A failed flush is a failed write; a failed rename leaves no file under the name.
      if (err == EISDIR || err == EACCES || err == EPERM || err == ENOTDIR || err == EEXIST || err == EBUSY)
        return std::unexpected(fmt::format("Failed to create file: {}", done.error().message()));
      return std::unexpected(fmt::format("Failed to write to file: {}", done.error().message()));
    }
    return {};
  }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path target_;
  std::optional<util::TempFile> file_;
  std::string error_;
};

}  // namespace

std::string status_text(long code) {
  auto phrase = reason_phrase(code);
  return fmt::format("{} {}", code, phrase ? *phrase : "<unknown status code>");
}

std::string scrubbed(const ApiCall& call, std::string text) {
  // These are views into call.secrets, so they stay valid only while the call does; that covers
  // this function, which returns an owned string.
  std::vector<std::string_view> known(call.secrets.begin(), call.secrets.end());
  return util::scrub_secrets(std::move(text), known);
}

std::expected<std::string, RequestError> call_api(const ApiCall& call) {
  // Runs before a transport exists, so an unusable URL costs no connection and gets the same
  // prefix as a request that could not be sent.
  if (auto bad = unusable_url(call.url)) return std::unexpected(failed("Failed to send request: " + *bad));
  http::Transport transport(options_for(call.timeout));
  http::Request req;
  req.method = call.method;
  req.url = call.url;
  req.headers = call.headers;
  // A body set on a call with another method, such as GET, is left out of the request.
  if (call.method == "POST" || call.method == "PUT") req.body = http::Body::from_memory(call.body);
  req.follow_redirects = true;
  req.stop = call.stop;
  auto resp = transport.perform(req);
  if (!resp) {
    const auto& f = resp.error();
    // Tested first because a stop may come after the headers: a call stopped in the middle of a
    // 200 body must answer as abandoned, not as a parse failure.
    if (f.kind == http::Failure::Kind::Cancelled) return std::unexpected(abandoned());
    if (is_success(f.headers_status))
      return std::unexpected(failed("Failed to parse JSON response: " + scrubbed(call, f.message)));
    // A body that breaks off after a 404 still gives "HTTP error: 404 Not Found". A status of 0 or
    // a 302 falls through to the send failure.
    if (f.headers_status != 0 && !is_redirect(f.headers_status))
      return std::unexpected(failed("HTTP error: " + status_text(f.headers_status)));
    return std::unexpected(failed("Failed to send request: " + scrubbed(call, f.message)));
  }
  // Reached when the exchange itself completed, so an error status here is the server's full
  // answer.
  if (!resp->success()) return std::unexpected(failed("HTTP error: " + status_text(resp->status)));
  return std::move(resp->body);
}

// Follows the same steps as call_api but streams the body to a sink instead of returning it. The
// target is touched only by the commit at the end; each earlier return drops the sink uncommitted.
std::expected<void, RequestError> fetch_to_file(const std::string& url, const std::filesystem::path& target,
                                                std::chrono::milliseconds timeout, std::stop_token stop,
                                                std::shared_ptr<const std::atomic<bool>> cancel) {
  if (auto bad = unusable_url(url)) return std::unexpected(failed("Failed to send request: " + *bad));
  http::Transport transport(options_for(timeout));
  http::Request req;
  req.url = url;
  req.follow_redirects = true;
  req.stop = std::move(stop);
  req.cancel = std::move(cancel);
  // Declared before perform() because the transport gets a pointer to it, and it must outlive the
  // transfer to hold the error text and the file.
  TempFileSink sink(target);
  auto resp = transport.perform(req, &sink);
  if (!resp) {
    const auto& f = resp.error();
    if (f.kind == http::Failure::Kind::Cancelled) return std::unexpected(abandoned());
    // A time-out halfway through a 200 body lands here, while one before any headers ends as
    // "Failed to send request".
    if (is_success(f.headers_status))
      return std::unexpected(failed("Failed to get response bytes: " + f.message));
    if (f.headers_status != 0 && !is_redirect(f.headers_status))
      return std::unexpected(failed("Failed to download image: HTTP " + status_text(f.headers_status)));
    return std::unexpected(failed("Failed to send request: " + f.message));
  }
  // A sink failure arrives inside a response, not as a transport error. It must be checked before
  // the status, or a 200 whose write failed would go on to commit a partial file.
  if (resp->sink_failed) return std::unexpected(failed(sink.error()));
  if (!resp->success())
    return std::unexpected(failed("Failed to download image: HTTP " + status_text(resp->status)));
  // The rename happens here, so success is reported only once the target holds the whole body.
  if (auto done = sink.commit(); !done) return std::unexpected(failed(done.error()));
  return {};
}

}  // namespace services::backend
