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
#include <random>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "services/r2/sigv4.hpp"
#include "services/r2/xml.hpp"

namespace services::r2 {
namespace {

constexpr std::size_t kMaxXmlBody = 32u << 20;    // a listing page of 1000 keys is ~300 KB
constexpr std::size_t kMaxErrorBody = 64u << 10;  // error documents are small

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r' || s[b - 1] == '\n'))
    --b;
  return std::string(s.substr(a, b - a));
}

// The service's message is shown to the user; keep it short and on one line.
std::string tidy(std::string_view s) {
  std::string r;
  for (char c : s.substr(0, 400)) r.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  return r;
}

// Blanks the values of Credential= and Signature= parameters (in any letter case), which is
// how a service quotes our Authorization header back: the credential scope names the access
// key id, and a signature is valid for a while for the request it signed. X-Amz-Credential=
// and X-Amz-Signature= (a quoted presigned query) are caught by the same names.
std::string blank_signing_parameters(std::string_view text) {
  static constexpr std::string_view kNames[] = {"credential=", "signature="};
  auto ends_value = [](unsigned char c) {
    return c <= 0x20 || c == 0x7f || std::strchr(",;&\"'<>", c) != nullptr;
  };
  std::string low = lower(text);
  std::string out;
  std::size_t i = 0;
  for (;;) {
    std::size_t at = std::string::npos, len = 0;
    for (auto name : kNames) {
      auto p = low.find(name, i);
      if (p < at) at = p, len = name.size();
    }
    if (at == std::string::npos) break;
    out.append(text.substr(i, at + len - i));
    std::size_t j = at + len;
    while (j < text.size() && !ends_value(static_cast<unsigned char>(text[j]))) ++j;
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

std::expected<sigv4::Pairs, Error> metadata_headers(const UserMetadata& metadata) {
  sigv4::Pairs out;
  std::vector<std::string> seen;
  for (const auto& [name, value] : metadata) {
    if (name.empty())
      return std::unexpected(Error::construction("a user metadata name is empty"));
    for (unsigned char c : name)
      if (!token_char(c))
        return std::unexpected(Error::construction(
            fmt::format("user metadata name {:?} is not a valid header name", name)));
    for (unsigned char c : value)
      if (c < 0x20 || c >= 0x7f)
        return std::unexpected(Error::construction(fmt::format(
            "user metadata {:?} has a control or non-ASCII character in its value", name)));
    std::string n = lower(name);
    for (const auto& s : seen)
      if (s == n)
        return std::unexpected(
            Error::construction(fmt::format("user metadata name {:?} is given twice", name)));
    seen.push_back(n);
    out.emplace_back("x-amz-meta-" + n, value);
  }
  return out;
}

struct Endpoint {
  bool ok = false;
  std::string problem;
  bool tls = false;
  std::string base;  // scheme://host[:port][/path], no trailing slash
  std::string host;  // Host header value
};

Endpoint parse_endpoint(const std::string& text) {
  Endpoint ep;
  CURLU* u = curl_url();
  auto done = [&] { curl_url_cleanup(u); };
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    done();
    ep.problem = "the endpoint is not a valid URL";
    return ep;
  }
  auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u, p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_NO_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  done();
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty()) {
    ep.problem = "the endpoint is not an http or https URL";
    return ep;
  }
  ep.ok = true;
  ep.tls = *scheme == "https";
  ep.host = lower(*host) + (port ? ":" + *port : "");
  std::string p = path.value_or("");
  while (!p.empty() && p.back() == '/') p.pop_back();
  ep.base = *scheme + "://" + ep.host + p;
  ep.host = lower(*host) + (port ? ":" + *port : "");
  return ep;
}

// A request body: nothing, bytes in memory (small XML documents), or a file range.
struct Body {
  enum class Kind { None, Memory, File } kind = Kind::None;
  std::string memory;
  FileRange file;
};

struct Request {
  std::string method;
  std::string path;  // canonical, encoded
  sigv4::Pairs query;
  sigv4::Pairs headers;  // x-amz-* headers to send and sign
  Body body;
  bool head = false;
};

// Where a success answer's body goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool begin() = 0;  // false: refuse (stops the transfer)
  virtual bool write(const char* p, std::size_t n) = 0;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, in order
  std::string body;
  bool sink_started = false;
  bool sink_failed = false;
  bool body_too_large = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return std::nullopt;
  }
};

struct Transfer {
  // Upload side.
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  const std::string* memory = nullptr;
  std::size_t memory_pos = 0;
  int read_errno = 0;
  // Download side.
  Response* resp = nullptr;
  Sink* sink = nullptr;
  CURL* curl = nullptr;
  std::size_t limit = kMaxXmlBody;
};

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t want = size * n;
  if (t->memory) {
    std::size_t k = std::min(want, t->memory->size() - t->memory_pos);
    std::memcpy(buf, t->memory->data() + t->memory_pos, k);
    t->memory_pos += k;
    return k;
  }
  if (t->fd < 0 || t->remaining == 0) return 0;
  std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(want, t->remaining));
  ssize_t got;
  do {
    got = ::pread(t->fd, buf, k, static_cast<off_t>(t->offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    t->read_errno = got < 0 ? errno : EIO;
    return CURL_READFUNC_ABORT;
  }
  t->offset += static_cast<std::uint64_t>(got);
  t->remaining -= static_cast<std::uint64_t>(got);
  return static_cast<std::size_t>(got);
}

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  if (line.starts_with("HTTP/")) {
    t->resp->headers.clear();  // a new status line (after 100 Continue, say)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp->headers.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  return size * n;
}

std::size_t on_write(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  bool success = status >= 200 && status < 300;
  if (t->sink && success) {
    if (!t->resp->sink_started) {
      t->resp->sink_started = true;
      if (!t->sink->begin()) {
        t->resp->sink_failed = true;
        return 0;
      }
    }
    if (!t->sink->write(p, len)) {
      t->resp->sink_failed = true;
      return 0;
    }
    return len;
  }
  std::size_t limit = success ? t->limit : kMaxErrorBody;
  if (t->resp->body.size() + len > limit) {
    if (!success) return len;  // keep the start of an error document, drop the rest
    t->resp->body_too_large = true;
    return 0;
  }
  t->resp->body.append(p, len);
  return len;
}

Error from_curl(CURLcode code) {
  Error e;
  e.message = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      e.kind = Error::Kind::Timeout;
      break;
    case CURLE_URL_MALFORMAT:
      e.kind = Error::Kind::Construction;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:  // the scheme is checked before; this is an HTTP/0.9 answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      e.kind = Error::Kind::Response;
      break;
    default:
      e.kind = Error::Kind::Dispatch;
  }
  return e;
}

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

bool retryable(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Timeout:
    case Error::Kind::Dispatch:
      return true;
    case Error::Kind::Service:
      return e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504 ||
             e.code == "SlowDown" || e.code == "Throttling" || e.code == "ThrottlingException" ||
             e.code == "RequestTimeout" || e.code == "InternalError";
    default:
      return false;
  }
}

struct CurlList {
  curl_slist* p = nullptr;
  ~CurlList() { curl_slist_free_all(p); }
  void add(const std::string& s) { p = curl_slist_append(p, s.c_str()); }
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::string, Error> file_sha256(int fd, std::uint64_t offset, std::uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1u << 20);
  while (length > 0) {
    std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    ssize_t got = ::pread(fd, buf.data(), k, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0)
      return std::unexpected(Error::construction(
          fmt::format("failed to read the body file: {}", got < 0 ? std::strerror(errno)
                                                                  : "the file ended early")));
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::uint64_t>(got);
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out, &len);
  return sigv4::hex(out, len);
}

}  // namespace

struct Client::Impl {
  sigv4::Credentials creds;
  Endpoint endpoint;
  ClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  mutable std::mutex pool_mutex;
  mutable std::vector<CURL*> pool;  // idle easy handles; each keeps its own connections

  Impl(const R2Config& c, ClientOptions o) : options(o) {
    global_init();
    creds = {c.access_key, c.secret_key, c.session_token};
    endpoint = parse_endpoint(c.endpoint);
    if (options.max_attempts == 0) options.max_attempts = 1;
    // DNS answers and TLS sessions are shared between the handles. Connections are not:
    // libcurl does not support a shared connection cache across concurrent threads, so
    // each pooled handle keeps its own.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    for (CURL* c : pool) curl_easy_cleanup(c);
    curl_share_cleanup(share);
    std::fill(creds.secret_key.begin(), creds.secret_key.end(), '\0');
    std::fill(creds.session_token.begin(), creds.session_token.end(), '\0');
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Impl*>(ud)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Impl*>(ud)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* acquire() const {
    {
      std::lock_guard g(pool_mutex);
      if (!pool.empty()) {
        CURL* c = pool.back();
        pool.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* c) const {
    curl_easy_reset(c);
    std::lock_guard g(pool_mutex);
    if (pool.size() < 64) {
      pool.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }

  // One attempt. The sink (if any) receives the body of a success answer.
  std::expected<Response, Error> attempt(const Request& req, Sink* sink, std::size_t limit) const {
    if (!endpoint.ok) return std::unexpected(Error::construction(endpoint.problem));
    Transfer t;
    Fd file;
    std::string payload_hash;
    std::uint64_t body_size = 0;
    if (req.body.kind == Body::Kind::File) {
      const FileRange& r = req.body.file;
      file.fd = ::open(r.path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file.fd < 0)
        return std::unexpected(Error::construction(
            fmt::format("failed to open the body file: {}", std::strerror(errno))));
      struct stat st {};
      if (::fstat(file.fd, &st) != 0 ||
          static_cast<std::uint64_t>(st.st_size) < r.offset + r.length)
        return std::unexpected(
            Error::construction("the body file is shorter than the range to send"));
      if (endpoint.tls) {
        payload_hash = "UNSIGNED-PAYLOAD";  // TLS protects the body in transit
      } else {
        auto h = file_sha256(file.fd, r.offset, r.length);
        if (!h) return std::unexpected(h.error());
        payload_hash = *h;
      }
      t.fd = file.fd;
      t.offset = r.offset;
      t.remaining = r.length;
      body_size = r.length;
    } else {
      const std::string& m = req.body.memory;
      payload_hash = sigv4::sha256_hex(m);
      if (req.body.kind == Body::Kind::Memory) {
        t.memory = &m;
        body_size = m.size();
      }
    }

    sigv4::Input in;
    in.method = req.method;
    in.host = endpoint.host;
    in.canonical_uri = req.path;
    in.query = req.query;
    in.payload_hash = payload_hash;
    in.amz_date = amz_now();
    in.headers = req.headers;
    in.headers.emplace_back("x-amz-content-sha256", payload_hash);
    in.headers.emplace_back("x-amz-date", in.amz_date);
    // The session token is always sent and signed, also when it is the empty text.
    in.headers.emplace_back("x-amz-security-token", creds.session_token);
    sigv4::Output signed_req = sigv4::sign(in, creds);

    std::string url = endpoint.base + req.path;
    std::string query = sigv4::canonical_query(req.query);
    if (!query.empty()) url += "?" + query;

    CurlList headers;
    headers.add("Host: " + endpoint.host);
    headers.add("Authorization: " + signed_req.authorization);
    // "name:" with only blanks after it would make curl drop the header (it is signed as
    // empty); "name;" sends it with the empty value.
    for (const auto& [n, v] : in.headers)
      headers.add(v.find_first_not_of(" \t") == std::string::npos ? n + ";" : n + ": " + v);
    headers.add("Expect:");
    headers.add("Accept:");
    headers.add("Content-Type:");

    CURL* c = acquire();
    if (!c) return std::unexpected(Error::construction("failed to create a transfer handle"));
    struct Return {
      const Impl* self;
      CURL* c;
      ~Return() { self->release(c); }
    } give_back{this, c};

    Response resp;
    t.resp = &resp;
    t.sink = sink;
    t.curl = c;
    t.limit = limit;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SHARE, share);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.p);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (req.head) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "PUT" || req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
      curl_easy_setopt(c, CURLOPT_READDATA, &t);
      if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    if (rc != CURLE_OK) {
      if (resp.sink_failed) return resp;  // the caller reads the sink's own failure
      if (resp.body_too_large) {
        Error e;
        e.kind = Error::Kind::Response;
        e.message = "the answer is too large";
        e.status = resp.status;
        return std::unexpected(e);
      }
      Error e = from_curl(rc);
      if (rc == CURLE_ABORTED_BY_CALLBACK && t.read_errno != 0) {
        e = Error::construction(
            fmt::format("failed to read the body file: {}", std::strerror(t.read_errno)));
      }
      // The body of a success answer broke off after some of it reached the sink.
      if (resp.sink_started) e.status = resp.status;
      return std::unexpected(e);
    }
    return resp;
  }

  // Blanks out our credentials (the access key id among them) wherever a service echoes
  // one, then any quoted Authorization parameters. The longest value goes first, so one
  // credential that contains another is removed whole.
  std::string scrub(std::string text) const {
    std::array<const std::string*, 3> known{&creds.session_token, &creds.secret_key,
                                            &creds.access_key};
    std::stable_sort(known.begin(), known.end(),
                     [](const std::string* a, const std::string* b) { return a->size() > b->size(); });
    for (const std::string* secret : known) {
      if (secret->empty()) continue;
      for (auto pos = text.find(*secret); pos != std::string::npos;
           pos = text.find(*secret, pos + 3))
        text.replace(pos, secret->size(), "***");
    }
    return blank_signing_parameters(text);
  }

  // A text that came from the service (a field of its error document or a header), made
  // fit to show. Scrubbed before it is cut: a cut through a credential would leave a part
  // of it that no longer matches.
  std::string shown(std::string_view text) const { return tidy(scrub(std::string(text))); }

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
    if (e.request_id.empty()) e.request_id = shown(r.header("x-amz-request-id").value_or(""));
    return e;
  }

  // Sends `req`, retrying transient failures. A failure after the sink began is final.
  std::expected<Response, Error> send(const Request& req, Sink* sink = nullptr,
                                      std::size_t limit = kMaxXmlBody) const {
    thread_local std::minstd_rand rng(std::random_device{}());
    for (unsigned n = 1;; ++n) {
      auto r = attempt(req, sink, limit);
      std::optional<Error> err;
      if (!r) {
        err = r.error();
      } else if (r->sink_failed || (r->status >= 200 && r->status < 300)) {
        return r;
      } else {
        err = service_error(*r);
      }
      bool started = r && r->sink_started;
      if (n >= options.max_attempts || started || !retryable(*err) ||
          (!r && err->status != 0))
        return std::unexpected(*err);
      auto cap = options.retry_base.count() << std::min(n - 1, 10u);
      std::uniform_int_distribution<long long> d(0, cap);
      std::this_thread::sleep_for(std::chrono::milliseconds(d(rng)));
    }
  }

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
  for (const auto& [n, v] : r.headers) {
    if (n == "content-length") {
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
      h.metadata[n.substr(11)] = v;
    }
  }
  return h;
}

class FileSink : public Sink {
 public:
  explicit FileSink(const std::filesystem::path& p) : path_(p) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool begin() override {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      stage_ = GetObjectError::Stage::CreateFile;
      message_ = std::strerror(errno);
      return false;
    }
    return true;
  }
  bool write(const char* p, std::size_t n) override {
    while (n > 0) {
      ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) {
        stage_ = GetObjectError::Stage::WriteFile;
        message_ = std::strerror(k < 0 ? errno : EIO);
        return false;
      }
      p += k;
      n -= static_cast<std::size_t>(k);
    }
    return true;
  }
  // Creates the file for an empty body, then closes it.
  bool finish() {
    if (fd_ < 0 && !begin()) return false;
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0) {
      stage_ = GetObjectError::Stage::WriteFile;
      message_ = std::strerror(errno);
      return false;
    }
    return true;
  }
  GetObjectError::Stage stage() const { return stage_; }
  const std::string& message() const { return message_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  GetObjectError::Stage stage_ = GetObjectError::Stage::Request;
  std::string message_;
};

Request bucket_request(const std::string& method, const std::string& bucket) {
  Request r;
  r.method = method;
  r.path = "/" + sigv4::uri_encode(bucket, false);
  return r;
}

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
    case Stage::ReadBody:
      return error.to_string();
    case Stage::CreateFile:
    case Stage::WriteFile:
      return io_message;
  }
  return error.to_string();
}

Client::Client(const R2Config& config, ClientOptions options)
    : impl_(std::make_shared<const Impl>(config, options)) {}

std::expected<ListObjectsPage, Error> Client::list_objects_v2(const ListObjectsRequest& q) const {
  if (q.bucket.empty()) return std::unexpected(Error::construction("the bucket name is empty"));
  Request r = bucket_request("GET", q.bucket);
  r.query.emplace_back("list-type", "2");
  if (!q.prefix.empty()) r.query.emplace_back("prefix", q.prefix);
  if (q.max_keys) r.query.emplace_back("max-keys", std::to_string(*q.max_keys));
  if (q.continuation_token) r.query.emplace_back("continuation-token", *q.continuation_token);
  auto resp = impl_->send(r);
  if (!resp) return std::unexpected(resp.error());
  auto page = xml::parse_list(resp->body);
  if (!page) return std::unexpected(impl_->bad_answer(page.error(), *resp));
  return *page;
}

std::expected<ObjectHead, Error> Client::head_object(const std::string& bucket,
                                                     const std::string& key) const {
  auto r = object_request("HEAD", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->head = true;
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
  return head_from(*resp);
}

std::expected<ObjectHead, GetObjectError> Client::get_object_to_file(
    const std::string& bucket, const std::string& key, const std::filesystem::path& path) const {
  auto r = object_request("GET", bucket, key);
  if (!r) return std::unexpected(GetObjectError{GetObjectError::Stage::Request, r.error(), {}});
  FileSink sink(path);
  auto resp = impl_->send(*r, &sink);
  if (!resp) {
    // A failure after the first byte reached the file is a broken body, not a failed request.
    bool started = resp.error().status >= 200 && resp.error().status < 300;
    return std::unexpected(GetObjectError{
        started ? GetObjectError::Stage::ReadBody : GetObjectError::Stage::Request, resp.error(),
        {}});
  }
  if (resp->sink_failed || !sink.finish())
    return std::unexpected(GetObjectError{sink.stage(), {}, sink.message()});
  return head_from(*resp);
}

std::expected<PutObjectResult, Error> Client::put_object_from_file(
    const std::string& bucket, const std::string& key, const std::filesystem::path& path,
    const UserMetadata& metadata) const {
  auto r = object_request("PUT", bucket, key);
  if (!r) return std::unexpected(r.error());
  auto meta = metadata_headers(metadata);
  if (!meta) return std::unexpected(meta.error());
  r->headers = std::move(*meta);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec)
    return std::unexpected(
        Error::construction(fmt::format("failed to open the body file: {}", ec.message())));
  r->body.kind = Body::Kind::File;
  r->body.file = FileRange{path.string(), 0, size};
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
  return PutObjectResult{resp->header("etag")};
}

std::expected<CreateMultipartResult, Error> Client::create_multipart_upload(
    const std::string& bucket, const std::string& key) const {
  auto r = object_request("POST", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("uploads", "");
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
  auto out = xml::parse_initiate(resp->body);
  if (!out) return std::unexpected(impl_->bad_answer(out.error(), *resp));
  return *out;
}

std::expected<UploadPartResult, Error> Client::upload_part(const std::string& bucket,
                                                           const std::string& key,
                                                           const std::string& upload_id,
                                                           int part_number,
                                                           const FileRange& range) const {
  auto r = object_request("PUT", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("partNumber", std::to_string(part_number));
  r->query.emplace_back("uploadId", upload_id);
  r->body.kind = Body::Kind::File;
  r->body.file = range;
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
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
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
  // S3 may answer 200 and report the failure in the body.
  if (xml::parse_error(resp->body)) return std::unexpected(impl_->service_error(*resp));
  auto out = xml::parse_complete(resp->body);
  if (!out) return std::unexpected(impl_->bad_answer(out.error(), *resp));
  return *out;
}

std::expected<void, Error> Client::abort_multipart_upload(const std::string& bucket,
                                                          const std::string& key,
                                                          const std::string& upload_id) const {
  auto r = object_request("DELETE", bucket, key);
  if (!r) return std::unexpected(r.error());
  r->query.emplace_back("uploadId", upload_id);
  auto resp = impl_->send(*r);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

Client create_r2_client(const R2Config& config, ClientOptions options) {
  std::string lines = fmt::format(
      "Creating R2 client with:\nEndpoint: {}\nBucket: {}\nAccess Key Length: {}\n"
      "Secret Key Length: {}\nSession Token Length : {}\n",
      config.endpoint, config.bucket, config.access_key.size(), config.secret_key.size(),
      config.session_token.size());
  std::fwrite(lines.data(), 1, lines.size(), stdout);
  std::fflush(stdout);
  return Client(config, options);
}

}  // namespace services::r2
