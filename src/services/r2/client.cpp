/*
 * Talks to an S3-compatible object store over HTTP: listing, reading and writing objects, and
 * multipart uploads. A public method builds a Request, Impl::send() repeats attempt() until it
 * succeeds or gives up, attempt() hashes the body, signs with SigV4 and calls the transport, and
 * the method then reads the answer's XML or headers. Copies of a Client share one const Impl with
 * the credentials, the transport, the cancel flag and the cached signing key. A multipart upload
 * runs from create to upload_part to complete, or to abort.
 */
#include "services/r2/client.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "services/http/transport.hpp"
#include "services/r2/retry.hpp"
#include "services/r2/sigv4.hpp"
#include "services/r2/xml.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace services::r2 {
namespace {

using http::Response;

constexpr std::size_t kMaxXmlBody = 32u << 20;  // a listing page of 1000 keys is ~300 KB

// The UTC time in the form SigV4 wants for x-amz-date: 16 characters, well within buf. gmtime_r
// writes into the local tm, so threads signing at the same time share no static buffer.
std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// The service's message is shown to the user; keep it short and on one line.
std::string tidy(std::string_view s) {
  std::string r;
  // The cast matters where char is signed: bytes of 0x80 and up would be negative there, and every
  // non-ASCII letter would turn into a space.
  for (char c : s.substr(0, 400)) r.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return r;
}

// Blanks the values of Credential= and Signature= parameters (in any letter case), which is
// how a service quotes our Authorization header back: the credential scope names the access
// key id, and a signature is valid for a while for the request it signed. X-Amz-Credential=
// and X-Amz-Signature= (a quoted presigned query) are caught by the same names.
std::string blank_signing_parameters(std::string_view text) {
  // Written in lower case because they are searched for in the lowered copy of the text.
  static constexpr std::string_view kNames[] = {"credential=", "signature="};
  // The test for c <= 0x20 comes first and also takes the NUL byte, which strchr would otherwise
  // match as the end of its own string.
  auto ends_value = [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || std::strchr(",;&\"'<>", c) != nullptr;
  };
  // Lowering ASCII letters keeps the length, so a position found in `low` is also valid in `text`,
  // from which the output is copied with its case intact.
  std::string low = util::ascii_lower(text);
  std::string out;
  std::size_t i = 0;
  // Each round copies the text up to and including the nearest name, then skips its value.
  // "Credential=AB/c, Signature=9f" becomes "Credential=***, Signature=***". Since i moves past at
  // least the name, the loop ends.
  for (;;) {
    std::size_t at = std::string::npos, len = 0;
    for (auto name : kNames) {
      auto p = low.find(name, i);
      // npos is the largest size_t, so a name that is not found never wins, and the earlier of two
      // names does.
      if (p < at) at = p, len = name.size();
    }
    if (at == std::string::npos) break;
    out.append(text.substr(i, at + len - i));
    std::size_t j = at + len;
    while (j < text.size() && !ends_value(static_cast<unsigned char>(text[j]))) ++j;
    // An empty value gets no stars, so the output does not suggest that something was removed.
    if (j > at + len) out += "***";
    i = j;
  }
  out.append(text.substr(i));
  return out;
}

bool token_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Checks the metadata and turns it into x-amz-meta-* headers. The first bad entry ends the call
// with a Construction error, before any request is made. An empty value is accepted, an empty name
// is not.
std::expected<sigv4::Pairs, Error> metadata_headers(const UserMetadata& metadata) {
  sigv4::Pairs out;
  std::vector<std::string> seen;
  for (const auto& [name, value] : metadata) {
    if (name.empty()) return std::unexpected(Error::construction("a user metadata name is empty"));
    for (unsigned char c : name)
      if (!token_char(c))
        return std::unexpected(
            Error::construction(fmt::format("user metadata name {:?} is not a valid header name", name)));
    // A line break in a value would end the header line and start another one, so control
    // characters are refused here, the tab among them.
    for (unsigned char c : value)
      if (c < 0x20 || c >= 0x7f)
        return std::unexpected(Error::construction(
            fmt::format("user metadata {:?} has a control or non-ASCII character in its value", name)));
    // SigV4 signs lower-case header names, and HTTP treats "Color" and "color" as the same header.
    // Lowering before the duplicate check makes that pair an error instead of two x-amz-meta-color
    // headers.
    std::string n = util::ascii_lower(name);
    for (const auto& s : seen)
      if (s == n)
        return std::unexpected(
            Error::construction(fmt::format("user metadata name {:?} is given twice", name)));
    seen.push_back(n);
    out.emplace_back("x-amz-meta-" + n, value);
  }
  return out;
}

// When `ok` is false only `problem` has meaning, and when it is true only `url` has.
struct Endpoint {
  bool ok = false;
  std::string problem;
  http::BaseUrl url;
};

// A bad endpoint is kept as a value instead of thrown, so a Client can still be constructed;
// attempt() then reports `problem` on each request.
Endpoint parse_endpoint(const std::string& text) {
  Endpoint ep;
  auto url = http::parse_base_url(text);
  if (!url) {
    ep.problem = "the endpoint is " + url.error();
    return ep;
  }
  ep.ok = true;
  ep.url = *url;
  return ep;
}

// A request body: nothing, bytes in memory (small XML documents), or a file range.
struct Body {
  enum class Kind { None, Memory, File } kind = Kind::None;
  std::string memory;
  FileRange file;
  int open_file = -1;                      // the caller's descriptor of `file`, when it has one
  std::optional<KnownDigest> file_digest;  // of the whole file, when the caller has it
};

// One S3 request before it is signed.
struct Request {
  std::string method;
  std::string path;  // canonical, encoded
  sigv4::Pairs query;
  sigv4::Pairs headers;  // x-amz-* headers to send and sign
  Body body;
  bool cancellable = true;  // false: sent and retried also once the job is cancelled
  std::chrono::milliseconds slow_answer_wait{0};  // see http::Request
};

Error cancelled_error() {
  Error e;
  e.kind = Error::Kind::Cancelled;
  e.message = "the job was cancelled";
  return e;
}

// Stands in for the error code when the answer has no readable error document, as with HEAD, whose
// answers carry no body. Other statuses give an empty code.
std::string status_code_name(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 405: return "MethodNotAllowed";
    case 412: return "PreconditionFailed";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "";
  }
}

// Hashes `length` bytes from `offset`. pread leaves the descriptor's own position alone, so a
// descriptor lent by the caller is not disturbed. A length of 0 gives the hash of empty input.
std::expected<std::string, Error> file_sha256(int fd, std::uint64_t offset, std::uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // One buffer per thread, not zero-filled: a fresh 1 MiB block per request would be mapped,
  // faulted in and cleared every time, costing more than hashing the file itself.
  constexpr std::size_t kPiece = 1u << 20;
  static thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kPiece);
  while (length > 0) {
    // A range of 2.5 MiB is asked for as 1 MiB, 1 MiB and 0.5 MiB. A short read is fine, as offset
    // and length advance by what really arrived.
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length));
    ssize_t got = ::pread(fd, buf.get(), k, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero bytes with length still open means the file was cut after its size was checked; going
    // on would loop forever.
    if (got <= 0)
      return std::unexpected(Error::construction(fmt::format(
          "failed to read the body file: {}", got < 0 ? std::strerror(errno) : "the file ended early")));
    EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return sigv4::hex(out, len);
}

}  // namespace

// Made once as const and shared by all copies of a Client, so requests may run on several threads.
// The one member that changes after construction is signing_key, which is why it is mutable and
// read or replaced only under key_mutex.
struct Client::Impl {
  sigv4::Credentials creds;
  Endpoint endpoint;
  RetryPolicy retry;
  http::Transport transport;
  // May be null, in which case no request counts as cancelled.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // The signing key of the day, derived on the first request of each day.
  mutable std::mutex key_mutex;
  mutable sigv4::SigningKey signing_key;

  static http::Options transport_options(const ClientOptions& o) {
    http::Options t;
    t.connect_timeout = o.connect_timeout;
    t.stall_time = o.stall_time;
    t.answer_wait = o.answer_wait;
    return t;
  }
  std::chrono::milliseconds complete_wait;

  // A max_attempts of 0 is raised to 1.
  Impl(const R2Config& c, ClientOptions o)
      : retry{std::max(o.max_attempts, 1u), o.retry_base},
        transport(transport_options(o)),
        cancel(std::move(o.cancel)),
        complete_wait(o.complete_wait) {
    creds = {c.access_key, c.secret_key, c.session_token};
    endpoint = parse_endpoint(c.endpoint);
  }
  ~Impl() {
    std::fill(creds.secret_key.begin(), creds.secret_key.end(), '\0');
    std::fill(creds.session_token.begin(), creds.session_token.end(), '\0');
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The status is carried over because get_object_to_sink() uses it to tell a broken body from a
  // request that failed earlier.
  static Error from_transport(const http::Failure& f) {
    Error e;
    switch (f.kind) {
      case http::Failure::Kind::Setup: e.kind = Error::Kind::Construction; break;
      case http::Failure::Kind::Timeout: e.kind = Error::Kind::Timeout; break;
      case http::Failure::Kind::Dispatch: e.kind = Error::Kind::Dispatch; break;
      case http::Failure::Kind::Cancelled: e.kind = Error::Kind::Cancelled; break;
      case http::Failure::Kind::Response: e.kind = Error::Kind::Response; break;
    }
    e.message = f.message;
    e.status = f.status;
    return e;
  }

  // One attempt: signs `req` and sends it. The sink (if any) receives the body of a
  // success answer.
  std::expected<Response, Error> attempt(const Request& req, http::Sink* sink, std::size_t limit) const {
    if (!endpoint.ok) return std::unexpected(Error::construction(endpoint.problem));
    http::Request out;
    // Owns only a descriptor opened here, and lives until the transport has returned, so the body
    // can be read during the send. A descriptor from the caller is never put in it and so stays
    // open.
    util::UniqueFd file;
    std::string payload_hash;
    if (req.body.kind == Body::Kind::File) {
      const FileRange& r = req.body.file;
      int fd = req.body.open_file;
      if (fd < 0) {
        file = util::UniqueFd(::open(r.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
          return std::unexpected(
              Error::construction(fmt::format("failed to open the body file: {}", std::strerror(errno))));
        fd = file.get();
      }
      // Checked on every attempt, since the file may have changed between retries. A range of 8
      // MiB at offset 8 MiB needs a file of at least 16 MiB; a longer file is fine.
      const auto stamp = util::file_stamp(fd);
      if (!stamp || stamp->size < r.offset + r.length)
        return std::unexpected(Error::construction("the body file is shorter than the range to send"));
      // The cheapest source of the hash is tried first. SigV4 accepts this literal in place of a
      // hash. A digest from the caller counts only when the range is the whole file and the file's
      // stamp still equals the one taken with the digest.
      if (endpoint.url.tls) {
        payload_hash = "UNSIGNED-PAYLOAD";  // TLS protects the body in transit
      } else if (const auto& known = req.body.file_digest;
                 known && r.offset == 0 && r.length == known->stamp.size && *stamp == known->stamp) {
        payload_hash = known->sha256_hex;  // the same bytes the caller hashed
      } else {
        // This reads the whole range once for the hash, before the transport reads it again to
        // send it, and does so anew on each retry.
        auto h = file_sha256(fd, r.offset, r.length);
        if (!h) return std::unexpected(h.error());
        payload_hash = *h;
      }
      out.body = http::Body::from_file(fd, r.offset, r.length);
    } else {
      // With Kind::None the memory is empty, and this gives the hash of empty text, which SigV4
      // expects for a request without a body.
      payload_hash = sigv4::sha256_hex(req.body.memory);
      if (req.body.kind == Body::Kind::Memory) out.body = http::Body::from_memory(req.body.memory);
    }

    sigv4::Input in;
    in.method = req.method;
    in.host = endpoint.url.host;
    in.canonical_uri = req.path;
    in.query = req.query;
    in.payload_hash = payload_hash;
    // Taken anew for each attempt, because services refuse a signature whose time is too far from
    // their own clock. The same text goes into the x-amz-date header and the signature.
    in.amz_date = amz_now();
    in.headers = req.headers;
    in.headers.emplace_back("x-amz-content-sha256", payload_hash);
    in.headers.emplace_back("x-amz-date", in.amz_date);
    // The session token is always sent and signed, also when it is the empty text.
    in.headers.emplace_back("x-amz-security-token", creds.session_token);
    sigv4::Output signed_req;
    {
      // The lock covers the signing too, as sign() reads signing_key and another thread could
      // replace it when the day changes.
      std::lock_guard lock(key_mutex);
      if (!signing_key.fits(in)) signing_key = sigv4::derive_signing_key(in, creds);
      signed_req = sigv4::sign(in, creds, signing_key);
    }

    out.method = req.method;
    // The URL is built from the same path and the same canonical query that were signed. Encoding
    // either one differently here would make the service compute another signature and refuse the
    // request.
    out.url = endpoint.url.base + req.path;
    std::string query = sigv4::canonical_query(req.query);
    if (!query.empty()) out.url += "?" + query;
    out.headers.emplace_back("Host", endpoint.url.host);
    out.headers.emplace_back("Authorization", signed_req.authorization);
    // Taken from in.headers, not req.headers, so that the three headers added above for signing
    // are sent as well.
    for (const auto& h : in.headers) out.headers.push_back(h);
    out.body_limit = limit;
    if (req.cancellable) out.cancel = cancel;
    out.slow_answer_wait = req.slow_answer_wait;

    auto r = transport.perform(out, sink);
    // Only a transport failure is an error here. An answer such as 404 or 503 is returned as a
    // Response, and send() judges it.
    if (!r) return std::unexpected(from_transport(r.error()));
    return std::move(*r);
  }

  // Blanks out our credentials (the access key id among them) wherever a service echoes
  // one, then any quoted Authorization parameters. The longest value goes first, so one
  // credential that contains another is removed whole.
  std::string scrub(std::string text) const {
    const std::array<std::string_view, 3> known{creds.session_token, creds.secret_key, creds.access_key};
    text = util::scrub_secrets(std::move(text), known);
    return blank_signing_parameters(text);
  }

  // A text that came from the service (a field of its error document or a header), made
  // fit to show. Scrubbed before it is cut: a cut through a credential would leave a part
  // of it that no longer matches.
  std::string shown(std::string_view text) const { return tidy(scrub(std::string(text))); }

  // Also used for a 200 answer with an error document in its body, so e.status may be a success
  // status.
  Error service_error(const Response& r) const {
    Error e;
    e.kind = Error::Kind::Service;
    e.status = r.status;
    if (auto x = xml::parse_error(r.body)) {
      e.code = shown(x->code);
      e.message = shown(x->message);
      e.request_id = shown(x->request_id);
    } else {
      e.code = status_code_name(r.status);
      e.message = fmt::format("the service answered with HTTP status {}", r.status);
    }
    // Covers both branches: no error document, or one that names no request id.
    if (e.request_id.empty()) e.request_id = shown(r.header("x-amz-request-id").value_or(""));
    return e;
  }

  bool cancelled(const Request& req) const { return req.cancellable && cancel && cancel->load(); }

  // Sends `req`, retrying transient failures. A failure after the sink began is final. Once
  // the job is cancelled nothing more is sent and the wait before a retry ends.
  std::expected<Response, Error> send(bool cancellable, Request req, http::Sink* sink = nullptr,
                                      std::size_t limit = kMaxXmlBody) const {
    // Both sides must allow cancelling. An abort sets its own flag to false, so it is sent after a
    // cancel even through an ordinary Client.
    req.cancellable = req.cancellable && cancellable;
    // n is the number of the current attempt, counted from 1, and both the retry decision and the
    // delay are based on it.
    for (unsigned n = 1;; ++n) {
      if (cancelled(req)) return std::unexpected(cancelled_error());
      auto r = attempt(req, sink, limit);
      std::optional<Error> err;
      if (!r) {
        err = r.error();
      } else if (r->sink_failed || (r->status >= 200 && r->status < 300)) {
        // A sink that refused data also ends here, without a retry and without an Error, so a
        // caller that passes a sink must check sink_failed before it takes the answer as a
        // success.
        return r;
      } else {
        err = service_error(*r);
      }
      // Asked again after the attempt, so a failure that arrives once the job is cancelled is
      // reported as Cancelled and not as a service or network error.
      if (cancelled(req)) return std::unexpected(cancelled_error());
      if (!should_retry(retry, n, *err, r && r->sink_started)) return std::unexpected(*err);
      wait_before_retry(req, retry_delay(retry, n));
    }
  }

  // Sleeps in slices of at most 50 ms, so a cancel ends the wait.
  void wait_before_retry(const Request& req, std::chrono::milliseconds delay) const {
    // A delay of 120 ms is slept as 50, 50 and 20 ms, with the cancel flag read before each slice.
    constexpr std::chrono::milliseconds kSlice{50};
    while (delay.count() > 0 && !cancelled(req)) {
      auto slice = std::min(delay, kSlice);
      std::this_thread::sleep_for(slice);
      delay -= slice;
    }
  }

  // For an answer with a success status whose body cannot be used. It is made after send() has
  // returned, so it is not retried.
  Error bad_answer(std::string message, const Response& r) const {
    Error e;
    e.kind = Error::Kind::Response;
    e.message = std::move(message);
    e.status = r.status;
    e.request_id = shown(r.header("x-amz-request-id").value_or(""));
    return e;
  }
};

namespace {

ObjectHead head_from(const Response& r) {
  ObjectHead h;
  // The comparisons are case-sensitive and count on the Response holding its header names in lower
  // case. Headers not named here are ignored.
  for (const auto& [n, v] : r.headers) {
    if (n == "content-length") {
      // A length that is not a number, or is too large, leaves content_length at its default
      // instead of failing the whole call.
      try {
        h.content_length = std::stoll(v);
      } catch (...) {
      }
    } else if (n == "etag") {
      h.etag = v;
    } else if (n == "last-modified") {
      h.last_modified = v;
    } else if (n == "content-type") {
      h.content_type = v;
    } else if (n.starts_with("x-amz-meta-")) {
      // 11 is the length of "x-amz-meta-", so "x-amz-meta-color" is stored under "color".
      h.metadata[n.substr(11)] = v;
    }
  }
  return h;
}

// Does not check the name: callers refuse an empty bucket first, since the path would then be "/",
// the root of the service.
Request bucket_request(const std::string& method, const std::string& bucket) {
  Request r;
  r.method = method;
  r.path = "/" + sigv4::uri_encode(bucket, false);
  return r;
}

// An empty key is refused because S3 reads a path without a key as the bucket itself, where PUT
// and DELETE act on the bucket.
std::expected<Request, Error> object_request(const std::string& method, const std::string& bucket,
                                             const std::string& key) {
  if (bucket.empty()) return std::unexpected(Error::construction("the bucket name is empty"));
  if (key.empty()) return std::unexpected(Error::construction("the object key is empty"));
  Request r;
  r.method = method;
  r.path = sigv4::object_path(bucket, key);
  return r;
}

}  // namespace

std::string GetObjectError::to_string() const {
  switch (stage) {
    case Stage::Request:
    case Stage::ReadBody: return error.to_string();
    case Stage::CreateFile:
    case Stage::WriteFile: return io_message;
  }
  // Reached only if `stage` holds a value outside the enumerators.
  return error.to_string();
}

Client::Client(const R2Config& config, ClientOptions options)
    : impl_(std::make_shared<const Impl>(config, options)) {}

// Fetches a single page. For the next one the caller calls again with continuation_token set;
// prefix, max-keys and the token are left out of the query when not given.
std::expected<ListObjectsPage, Error> Client::list_objects_v2(const ListObjectsRequest& q) const {
  if (q.bucket.empty()) return std::unexpected(Error::construction("the bucket name is empty"));
  Request r = bucket_request("GET", q.bucket);
  r.query.emplace_back("list-type", "2");
  if (!q.prefix.empty()) r.query.emplace_back("prefix", q.prefix);
  if (q.max_keys) r.query.emplace_back("max-keys", std::to_string(*q.max_keys));
  if (q.continuation_token) r.query.emplace_back("continuation-token", *q.continuation_token);
  auto resp = impl_->send(cancellable_, r);
  if (!resp) return std::unexpected(resp.error());
  auto page = xml::parse_list(resp->body);
  if (!page) return std::unexpected(impl_->bad_answer(page.error(), *resp));
  return *page;
}

std::expected<ObjectHead, Error> Client::head_object(const std::string& bucket,
                                                     const std::string& key) const {
  auto r = object_request("HEAD", bucket, key);
  if (!r) return std::unexpected(r.error());
  auto resp = impl_->send(cancellable_, *r);
  if (!resp) return std::unexpected(resp.error());
  return head_from(*resp);
}

std::expected<ObjectHead, GetObjectError> Client::get_object_to_sink(const std::string& bucket,
                                                                     const std::string& key,
                                                                     http::Sink& sink) const {
  auto r = object_request("GET", bucket, key);
  if (!r) return std::unexpected(GetObjectError{GetObjectError::Stage::Request, r.error(), {}});
  auto resp = impl_->send(cancellable_, *r, &sink);
  if (!resp) {
    // A failure after the first byte reached the sink is a broken body, not a failed request.
    bool started = resp.error().status >= 200 && resp.error().status < 300;
    return std::unexpected(GetObjectError{
        started ? GetObjectError::Stage::ReadBody : GetObjectError::Stage::Request, resp.error(), {}});
  }
  // Both the error and the message are empty here, as the reason is known to the sink.
  // get_object_to_file() fetches it from there with sink.message().
  if (resp->sink_failed) return std::unexpected(GetObjectError{GetObjectError::Stage::WriteFile, {}, {}});
  return head_from(*resp);
}

std::expected<ObjectHead, GetObjectError> Client::get_object_to_file(
    const std::string& bucket, const std::string& key, const std::filesystem::path& path) const {
  http::FileSink sink(path);
  auto got = get_object_to_sink(bucket, key, sink);
  bool sink_refused = !got && got.error().stage == GetObjectError::Stage::WriteFile;
  // Failures of the request or of the body go back unchanged; what remains below is either a
  // success or trouble with the local file.
  if (!got && !sink_refused) return got;
  // finish() is called only after a complete download. If it fails, the call fails, even though
  // the service delivered everything.
  if (sink_refused || !sink.finish()) {
    auto stage = sink.failed() == http::FileSink::Failed::Create ? GetObjectError::Stage::CreateFile
                                                                 : GetObjectError::Stage::WriteFile;
    return std::unexpected(GetObjectError{stage, {}, sink.message()});
  }
  return got;
}

namespace {

// A PutObject of a whole file, from its path or from the caller's descriptor of it (fd >= 0).
std::expected<PutObjectResult, Error> put_whole_file(const Client::Impl& client, const std::string& bucket,
                                                     const std::string& key,
                                                     const std::filesystem::path& path, int fd,
                                                     const UserMetadata& metadata,
                                                     const KnownDigest* digest) {
  auto r = object_request("PUT", bucket, key);
  if (!r) return std::unexpected(r.error());
  auto meta = metadata_headers(metadata);
  if (!meta) return std::unexpected(meta.error());
  r->headers = std::move(*meta);
  // The size is taken once, before the first attempt, and fixes the range for all retries. If the
  // file shrinks afterwards, attempt() reports a Construction error; bytes added later are not
  // sent.
  std::uint64_t size = 0;
  if (fd >= 0) {
    // With a descriptor the path is empty, and asking the descriptor measures the very file that
    // will be sent, even if its name now belongs to another.
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return std::unexpected(
          Error::construction(fmt::format("failed to open the body file: {}", std::strerror(errno))));
    size = static_cast<std::uint64_t>(st.st_size);
  } else {
    std::error_code ec;
    size = std::filesystem::file_size(path, ec);
    if (ec)
      return std::unexpected(
          Error::construction(fmt::format("failed to open the body file: {}", ec.message())));
  }
  r->body.kind = Body::Kind::File;
  r->body.file = FileRange{path.string(), 0, size};
  // -1 makes attempt() open the path itself, once per attempt.
  r->body.open_file = fd;
  if (digest) r->body.file_digest = *digest;
  auto resp = client.send(true, *r);
  if (!resp) return std::unexpected(resp.error());
  return PutObjectResult{resp->header("etag")};
}

}  // namespace

std::expected<PutObjectResult, Error> Client::put_object_from_file(const std::string& bucket,
                                                                   const std::string& key,
                                                                   const std::filesystem::path& path,
                                                                   const UserMetadata& metadata,
                                                                   const KnownDigest* digest) const {
  return put_whole_file(*impl_, bucket, key, path, -1, metadata, digest);
}

std::expected<PutObjectResult, Error> Client::put_object_from_open_file(const std::string& bucket,
                                                                        const std::string& key, int fd,
                                                                        const UserMetadata& metadata,
                                                                        const KnownDigest* digest) const {
  // Must be refused here: put_whole_file() takes a negative descriptor as "use the path", and the
  // path passed below is empty.
  if (fd < 0) return std::unexpected(Error::construction("failed to open the body file: no file"));
  return put_whole_file(*impl_, bucket, key, {}, fd, metadata, digest);
}

// Tells a caller whether hashing a file beforehand pays off: over TLS attempt() does not look at a
// KnownDigest.
bool Client::signs_file_bodies() const { return !impl_->endpoint.url.tls; }

std::expected<CreateMultipartResult, Error> Client::create_multipart_upload(const std::string& bucket,
                                                                            const std::string& key) const {
  auto r = object_request("POST", bucket, key);
  if (!r) return std::unexpected(r.error());
  // A parameter without a value, which the canonical query of SigV4 writes as "uploads=".
  r->query.emplace_back("uploads", "");
  auto resp = impl_->send(cancellable_, *r);
  if (!resp) return std::unexpected(resp.error());
  auto out = xml::parse_initiate(resp->body);
  if (!out) return std::unexpected(impl_->bad_answer(out.error(), *resp));
  return *out;
}

std::expected<UploadPartResult, Error> Client::upload_part(const std::string& bucket, const std::string& key,
                                                           const std::string& upload_id, int part_number,
                                                           const FileRange& range) const {
  auto r = object_request("PUT", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("partNumber", std::to_string(part_number));
  r->query.emplace_back("uploadId", upload_id);
  r->body.kind = Body::Kind::File;
  // Neither a descriptor nor a digest is set, so each attempt opens the file by its path, and
  // without TLS it hashes the part again. Parts sent in parallel therefore share no descriptor.
  r->body.file = range;
  auto resp = impl_->send(cancellable_, *r);
  if (!resp) return std::unexpected(resp.error());
  // S3 wants this ETag back, together with the part number, when the upload is completed.
  return UploadPartResult{resp->header("etag")};
}

std::expected<CompleteMultipartResult, Error> Client::complete_multipart_upload(
    const std::string& bucket, const std::string& key, const std::string& upload_id,
    const std::vector<CompletedPart>& parts) const {
  auto r = object_request("POST", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("uploadId", upload_id);
  r->body.kind = Body::Kind::Memory;
  r->body.memory = xml::complete_body(parts);
  // S3 may take minutes to join a large upload before it answers, so this request gets a wait of
  // its own.
  r->slow_answer_wait = impl_->complete_wait;
  // send() judges by the HTTP status alone, so an error reported inside a 200 answer is not
  // retried; it is returned as a service error.
  auto resp = impl_->send(cancellable_, *r);
  if (!resp) return std::unexpected(resp.error());
  // S3 may answer 200 and report the failure in the body.
  if (xml::parse_error(resp->body)) return std::unexpected(impl_->service_error(*resp));
  auto out = xml::parse_complete(resp->body);
  if (!out) return std::unexpected(impl_->bad_answer(out.error(), *resp));
  return *out;
}

std::expected<void, Error> Client::abort_multipart_upload(const std::string& bucket, const std::string& key,
                                                          const std::string& upload_id) const {
  auto r = object_request("DELETE", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("uploadId", upload_id);
  r->cancellable = false;  // the clean-up of a cancelled upload
  auto resp = impl_->send(cancellable_, *r);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

std::expected<std::vector<OpenMultipartUpload>, Error> Client::list_multipart_uploads(
    const std::string& bucket, const std::string& prefix) const {
  if (bucket.empty()) return std::unexpected(Error::construction("the bucket name is empty"));
  Request r = bucket_request("GET", bucket);
  // The same parameter as in create_multipart_upload(): a GET on the bucket lists open uploads, a
  // POST on a key starts one.
  r.query.emplace_back("uploads", "");
  if (!prefix.empty()) r.query.emplace_back("prefix", prefix);
  auto resp = impl_->send(cancellable_, r);
  if (!resp) return std::unexpected(resp.error());
  auto uploads = xml::parse_uploads(resp->body);
  if (!uploads) return std::unexpected(impl_->bad_answer(uploads.error(), *resp));
  return *uploads;
}

// Collects all parts over as many requests as needed: 2,500 parts at 1000 a page take three. An
// error on a later page drops the parts already read, so the caller gets the full list or none.
std::expected<std::vector<StoredPart>, Error> Client::list_parts(const std::string& bucket,
                                                                 const std::string& key,
                                                                 const std::string& upload_id) const {
  std::vector<StoredPart> out;
  std::string marker;
  for (int page = 0; page < 100; ++page) {  // 10,000 parts at 1000 a page, with room
    auto r = object_request("GET", bucket, key);
    if (!r) return std::unexpected(r.error());
    r->query.emplace_back("uploadId", upload_id);
    // Left out on the first page, which starts the listing at the first part.
    if (!marker.empty()) r->query.emplace_back("part-number-marker", marker);
    auto resp = impl_->send(cancellable_, *r);
    if (!resp) return std::unexpected(resp.error());
    auto listed = xml::parse_parts(resp->body);
    if (!listed) return std::unexpected(impl_->bad_answer(listed.error(), *resp));
    out.insert(out.end(), listed->parts.begin(), listed->parts.end());
    if (!listed->is_truncated) return out;
    // An empty marker would start again at the first page and an unchanged one would fetch the
    // same page again, adding the same parts twice.
    if (listed->next_marker.empty() || listed->next_marker == marker)
      return std::unexpected(impl_->bad_answer("a truncated part listing names no next marker", *resp));
    marker = listed->next_marker;
  }
  // After 100 truncated pages the call fails instead of returning a partial list.
  return std::unexpected(Error::construction("the part listing does not end"));
}

// The copy shares the Impl, and with it the connection settings and the cached signing key; the
// flag of the original Client is not changed.
Client Client::ignoring_cancel() const {
  Client c = *this;
  c.cancellable_ = false;
  return c;
}

// Applies the rules of an upload without sending anything, so bad metadata can be reported before
// any work starts. The headers it builds are thrown away.
std::expected<void, Error> check_user_metadata(const UserMetadata& metadata) {
  auto headers = metadata_headers(metadata);
  if (!headers) return std::unexpected(headers.error());
  return {};
}

Client create_r2_client(const R2Config& config, ClientOptions options) {
  // Of the credentials only the lengths are printed, which is enough to notice an empty or cut
  // value.
  std::string lines = fmt::format(
      "Creating R2 client with:\nEndpoint: {}\nBucket: {}\nAccess Key Length: {}\n"
      "Secret Key Length: {}\nSession Token Length : {}\n",
      config.endpoint, config.bucket, config.access_key.size(), config.secret_key.size(),
      config.session_token.size());
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  // Makes the text appear at once when stdout is a pipe or a file, where it is fully buffered.
  std::fflush(stdout);
  return Client(config, options);
}

}  // namespace services::r2
