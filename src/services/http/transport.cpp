#include "services/http/transport.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/text.hpp"

namespace services::http {
namespace {

constexpr std::uint64_t kDefaultUploadPiece = 64 * 1024;
constexpr std::uint64_t kFileUploadPiece = 128 * 1024;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlList {
  curl_slist* p = nullptr;
  CurlList() = default;
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;
  ~CurlList() { curl_slist_free_all(p); }
  void add(const std::string& s) { p = curl_slist_append(p, s.c_str()); }
};

struct Transfer {
  // Upload side.
  int fd = -1;
  std::uint64_t start = 0;   // the body's first byte in the file
  std::uint64_t length = 0;  // the body's length, from the file or in memory
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
  const std::string* memory = nullptr;
  std::size_t memory_pos = 0;
  int read_errno = 0;
  // Download side.
  Response* resp = nullptr;
  Sink* sink = nullptr;
  const std::stop_token* stop = nullptr;      // asked by the progress callback
  const std::atomic<bool>* cancel = nullptr;  // likewise
  CURL* curl = nullptr;
  std::size_t limit = kDefaultBodyLimit;
  bool body_too_large = false;
  // The clock of the stall and answer bounds, kept by the progress and header callbacks.
  bool upload = false;
  bool head_seen = false;  // a status line of the answer arrived
  curl_off_t ul_seen = -1, dl_seen = -1;
  std::chrono::steady_clock::time_point last_move;
  std::chrono::milliseconds stall_time{0}, answer_wait{0}, slow_answer_wait{0};
  std::string timed_out;  // why the clock ended the transfer, when it did
};

std::size_t on_read(char* buf, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::size_t want = size * n;
  if (t->memory) {
    std::size_t k = std::min(want, t->memory->size() - t->memory_pos);
    // NOLINTNEXTLINE(bugprone-not-null-terminated-result): raw body bytes, not a string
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

// Moves the body back (or on) to `pos` from its start, which curl asks for before it sends
// the body again. Without it curl can only fail such a request ("rewinding of the data
// stream failed").
int on_seek(void* ud, curl_off_t pos, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || pos < 0 || static_cast<std::uint64_t>(pos) > t->length)
    return CURL_SEEKFUNC_CANTSEEK;
  const auto at = static_cast<std::uint64_t>(pos);
  if (t->memory) {
    t->memory_pos = static_cast<std::size_t>(at);
  } else {
    t->offset = t->start + at;
    t->remaining = t->length - at;
  }
  return CURL_SEEKFUNC_OK;
}

std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string_view line(p, size * n);
  t->last_move = std::chrono::steady_clock::now();
  if (line.starts_with("HTTP/")) {
    t->head_seen = true;
    t->resp->headers.clear();  // a new status line (after 100 Continue, say)
    return size * n;
  }
  auto field = [](std::string_view s) {
    return std::string(util::trim_end(util::trim_start(s, " \t"), " \t\r\n"));
  };
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->resp->headers.emplace_back(util::ascii_lower(field(line.substr(0, colon))),
                                  field(line.substr(colon + 1)));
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
  std::size_t limit = success ? t->limit : kErrorBodyLimit;
  if (t->resp->body.size() + len > limit) {
    if (!success) return len;  // keep the start of an error document, drop the rest
    t->body_too_large = true;
    return 0;
  }
  t->resp->body.append(p, len);
  return len;
}

bool stopped(const Transfer& t) {
  return (t.stop && t.stop->stop_requested()) || (t.cancel && t.cancel->load());
}

// Which bound holds now: the stall limit while the request's body goes out and while the
// answer's comes in, the answer wait between the two (or the slow answer's wait for all of
// the exchange after the body went out). Gives the bound and the text of its running out.
std::pair<std::chrono::milliseconds, const char*> bound_now(const Transfer& t, curl_off_t ulnow) {
  const bool sending = t.upload && static_cast<std::uint64_t>(ulnow) < t.length;
  using namespace std::chrono;
  if (sending) return {t.stall_time, "the request's body stalled: no byte was sent for {} s"};
  if (t.slow_answer_wait.count() > 0) return {t.slow_answer_wait, "no answer came within {} s"};
  if (!t.head_seen) return {t.answer_wait, "no answer came within {} s"};
  return {t.stall_time, "the answer stalled: no byte came for {} s"};
}

// Progress callback of every request (called at least about once a second): a non-zero
// answer abandons it, as a stop (the token or the flag), as a refusal of the sink, or as a
// time-out when no byte moved for longer than the bound of the moment.
int on_progress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (stopped(*t)) return 1;
  const auto now = std::chrono::steady_clock::now();
  if (ulnow != t->ul_seen || dlnow != t->dl_seen) {
    t->ul_seen = ulnow;
    t->dl_seen = dlnow;
    t->last_move = now;
  }
  auto [bound, text] = bound_now(*t, ulnow);
  if (bound.count() > 0 && now - t->last_move > bound) {
    t->timed_out = fmt::format(fmt::runtime(text), fmt::format("{:.1f}", bound.count() / 1000.0));
    return 1;
  }
  if (!t->sink || t->sink->keep_going()) return 0;
  t->resp->sink_failed = true;
  return 1;
}

Failure from_curl(CURLcode code) {
  Failure f;
  f.message = curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: f.kind = Failure::Kind::Timeout; break;
    case CURLE_URL_MALFORMAT: f.kind = Failure::Kind::Setup; break;
    case CURLE_UNSUPPORTED_PROTOCOL:  // callers check the scheme; this is an HTTP/0.9 answer
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: f.kind = Failure::Kind::Response; break;
    default: f.kind = Failure::Kind::Dispatch;
  }
  return f;
}

bool names(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(
      headers, [&](const auto& h) { return util::ascii_lower(h.first) == util::ascii_lower(name); });
}

}  // namespace

std::expected<BaseUrl, std::string> parse_base_url(const std::string& text) {
  CURLU* u = curl_url();
  auto done = [&] { curl_url_cleanup(u); };
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    done();
    return std::unexpected("not a valid URL");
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
  if (!scheme || (*scheme != "http" && *scheme != "https") || !host || host->empty())
    return std::unexpected("not an http or https URL");
  BaseUrl url;
  url.tls = *scheme == "https";
  url.host = util::ascii_lower(*host) + (port ? ":" + *port : "");
  std::string p = path.value_or("");
  while (!p.empty() && p.back() == '/') p.pop_back();
  url.base = *scheme + "://" + url.host + p;
  return url;
}

Body Body::from_memory(std::string bytes) { return Body{Kind::Memory, std::move(bytes), -1, 0, 0}; }

Body Body::from_file(int fd, std::uint64_t offset, std::uint64_t length) {
  return Body{Kind::File, {}, fd, offset, length};
}

std::uint64_t Body::size() const {
  switch (kind) {
    case Kind::None: return 0;
    case Kind::Memory: return memory.size();
    case Kind::File: return length;
  }
  return 0;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

struct Transport::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mutex;
  std::vector<CURL*> idle;  // idle easy handles; each keeps its own connections

  Pool() {
    // DNS answers and TLS sessions are shared between the handles. Connections are not:
    // libcurl does not support a shared connection cache across concurrent threads, so
    // each pooled handle keeps its own.
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Pool() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(share);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* ud) {
    static_cast<Pool*>(ud)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* ud) {
    static_cast<Pool*>(ud)->locks[static_cast<std::size_t>(data)].unlock();
  }

  CURL* acquire() {
    {
      std::lock_guard g(mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* c) {
    curl_easy_reset(c);
    std::lock_guard g(mutex);
    if (idle.size() < 64) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }
};

Transport::Transport(Options options) : options_(options) {
  global_init();
  pool_ = std::make_unique<Pool>();
}

Transport::~Transport() = default;

std::expected<Response, Failure> Transport::perform(const Request& req, Sink* sink) const {
  Transfer t;
  const bool head = req.method == "HEAD";
  const bool upload = req.method == "PUT" || req.method == "POST";
  if (req.body.kind == Body::Kind::File) {
    t.fd = req.body.fd;
    t.start = t.offset = req.body.offset;
    t.length = t.remaining = req.body.length;
  } else if (req.body.kind == Body::Kind::Memory) {
    t.memory = &req.body.memory;
    t.length = req.body.memory.size();
  }

  CurlList headers;
  // "name:" with only blanks after it would make curl drop the header; "name;" sends it
  // with the empty value.
  for (const auto& [n, v] : req.headers)
    headers.add(v.find_first_not_of(" \t") == std::string::npos ? n + ";" : n + ": " + v);
  for (std::string_view own : {"Expect", "Accept", "Content-Type"})
    if (!names(req.headers, own)) headers.add(std::string(own) + ":");

  CURL* c = pool_->acquire();
  if (!c) return std::unexpected(Failure{Failure::Kind::Setup, "failed to create a transfer handle", 0});
  struct Return {
    Pool* pool;
    CURL* c;
    ~Return() { pool->release(c); }
  } give_back{pool_.get(), c};

  Response resp;
  t.resp = &resp;
  t.sink = sink;
  t.curl = c;
  t.limit = req.body_limit;
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SHARE, pool_->share);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.p);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // A peer that vanished without a word (a cable pulled, a host gone) is found by keepalive
  // probes also while the answer is awaited for a long time.
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 15L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 5L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  t.stop = &req.stop;
  t.cancel = req.cancel.get();
  t.upload = upload;
  t.stall_time = options_.stall_time;
  t.answer_wait = options_.answer_wait;
  t.slow_answer_wait = req.slow_answer_wait;
  t.last_move = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (head) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (upload) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    // A file body goes in larger pieces than curl's 64 KiB default: fewer reads, sends and
    // socket polls for each request.
    if (req.body.kind == Body::Kind::File && req.body.length > kDefaultUploadPiece)
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE,
                       static_cast<long>(std::min<std::uint64_t>(req.body.length, kFileUploadPiece)));
    if (req.method != "PUT") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  if (rc != CURLE_OK) {
    if (resp.sink_failed) return resp;  // the caller reads the sink's own failure
    if (t.body_too_large)
      return std::unexpected(
          Failure{Failure::Kind::Response, "the answer is too large", resp.status, resp.status});
    Failure f = from_curl(rc);
    f.headers_status = resp.status;
    if (rc == CURLE_ABORTED_BY_CALLBACK && stopped(t))
      f = Failure{Failure::Kind::Cancelled, "the request was abandoned", 0, resp.status};
    else if (rc == CURLE_ABORTED_BY_CALLBACK && !t.timed_out.empty())
      f = Failure{Failure::Kind::Timeout, t.timed_out, 0, resp.status};
    if (rc == CURLE_ABORTED_BY_CALLBACK && t.read_errno != 0)
      f = Failure{Failure::Kind::Setup,
                  fmt::format("failed to read the body file: {}", std::strerror(t.read_errno)), 0};
    // The body of a success answer broke off after some of it reached the sink.
    if (resp.sink_started) f.status = resp.status;
    return std::unexpected(f);
  }
  return resp;
}

FileSink::FileSink(std::filesystem::path path) : path_(std::move(path)) {}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileSink::begin() {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    failed_ = Failed::Create;
    message_ = std::strerror(errno);
    return false;
  }
  return true;
}

bool FileSink::write(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      failed_ = Failed::Write;
      message_ = std::strerror(k < 0 ? errno : EIO);
      return false;
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool FileSink::finish() {
  if (fd_ < 0 && !begin()) return false;
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) {
    failed_ = Failed::Write;
    message_ = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace services::http
