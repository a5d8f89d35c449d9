#pragma once
// HTTP requests over libcurl, shared by the object-store client and any other caller that
// talks to an http or https service. A Transport is thread-safe: any number of threads may
// perform requests on one at once. Each request takes an easy handle from the transport's
// pool (a handle keeps its own connections); DNS answers and TLS sessions are shared
// between the handles through one curl share handle.
//
// Only http and https URLs are followed, TLS peers and host names are always verified
// (curl's defaults, never turned off here), and the path is sent exactly as given (no
// dot-segment removal), since a signed path must reach the server unchanged. Bodies stream
// from a file descriptor or from memory, and can be rewound, so curl can send one again
// (after a redirect, or on a reused connection the server had closed); an answer's body goes
// to memory (bounded) or, for a success, to a Sink such as FileSink, so a large body is
// never held in memory.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Options {
  std::chrono::milliseconds connect_timeout{10'000};
  // While a body moves (the request's on its way out, the answer's on its way in), a
  // transfer in which no byte moves for stall_time is aborted (a time-out failure), so a
  // dead connection cannot hold a request forever.
  std::chrono::milliseconds stall_time{60'000};
  // Once the request's body is sent, the wait for the head of the answer, which a server
  // may take its time to compute. Runs out as a time-out failure.
  std::chrono::milliseconds answer_wait{60'000};
  // The whole request, from connecting until the last byte of the answer; 0 is no limit.
  // Running out is a Timeout failure.
  std::chrono::milliseconds total_timeout{0};
};

// A base URL that request paths are appended to.
struct BaseUrl {
  bool tls = false;  // https
  std::string base;  // scheme://host[:port][/path], no trailing slash
  std::string host;  // host[:port], the host lower-cased: the Host header's value
};

// Accepts only an http or https URL with a host. The error reads "not a valid URL" or
// "not an http or https URL".
std::expected<BaseUrl, std::string> parse_base_url(const std::string& text);

// A request body: nothing, bytes in memory, or `length` bytes of an open file from
// `offset` (the caller keeps the descriptor open for the request; it is read with pread).
struct Body {
  enum class Kind { None, Memory, File } kind = Kind::None;
  std::string memory;
  int fd = -1;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  static Body from_memory(std::string bytes);
  static Body from_file(int fd, std::uint64_t offset, std::uint64_t length);
  std::uint64_t size() const;
};

// The body limit of an answer kept in memory when the request names none.
inline constexpr std::size_t kDefaultBodyLimit = 32u << 20;
// Of a non-success answer only this much of the body is kept (error documents are small).
inline constexpr std::size_t kErrorBodyLimit = 64u << 10;

struct Request {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string url;
  // Sent in order. An empty (or blank) value is sent as an empty header. curl's own
  // Expect, Accept and Content-Type headers are not added unless named here.
  Headers headers;
  Body body;  // sent for PUT and POST
  // A success answer's body longer than this (kept in memory, no sink) fails the request.
  std::size_t body_limit = kDefaultBodyLimit;
  // Follow redirects (at most 10), over http and https only: a redirect to any other
  // scheme fails the request. Off, a 3xx answer is returned as it came.
  bool follow_redirects = false;
  // A stop requested while the request runs abandons it (a Cancelled failure).
  std::stop_token stop;
  // The same for a flag that becomes true (a job's cancel flag); looked at about once a
  // second while nothing arrives, more often while bytes flow.
  std::shared_ptr<const std::atomic<bool>> cancel;
  // A request whose answer a server works on long after the body came (S3 keeps the
  // connection of CompleteMultipartUpload open for minutes, and may send its head early and
  // blanks now and then): this bound replaces both the answer wait and, once the body is
  // sent, the stall limit. 0: the transport's own bounds.
  std::chrono::milliseconds slow_answer_wait{0};
};

// Where a success answer's body goes instead of memory.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool begin() = 0;  // at the first byte; false refuses (stops the transfer)
  virtual bool write(const char* p, std::size_t n) = 0;  // false stops the transfer
  // Asked while the request runs (about once a second while nothing arrives, more often
  // while bytes flow); false ends it as a refusal of the sink, also before the first byte.
  virtual bool keep_going() { return true; }
};

struct Response {
  long status = 0;
  Headers headers;   // names lower-cased and values trimmed, in order, of the last answer
  std::string body;  // the body when no sink took it
  bool sink_started = false;
  bool sink_failed = false;  // the sink refused; the sink holds the reason

  bool success() const { return status >= 200 && status < 300; }
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request got no usable answer.
struct Failure {
  enum class Kind {
    Setup,      // the request could not be set up or its body file could not be read
    Timeout,    // connect time-out, a stalled transfer or no answer within its wait
    Dispatch,   // no answer: DNS, refused, reset, TLS
    Response,   // an answer came but could not be understood, or its body was too large
    Cancelled,  // the request's stop token asked for a stop, or its cancel flag was set
  };
  Kind kind = Kind::Dispatch;
  std::string message;
  // The answer's status when one came: for a body too large, or a success body that broke
  // off after some of it reached the sink.
  long status = 0;
  // The status of the last answer whose status line and headers had come when the
  // request failed (0 when none had): a failure with a status here happened while its
  // body was read, or, for a redirect, while the next hop was requested.
  long headers_status = 0;
};

class Transport {
 public:
  explicit Transport(Options options = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // One request, no retries. A non-success status is an answer, not a failure. When the
  // sink refuses, the answer comes back with sink_failed set.
  std::expected<Response, Failure> perform(const Request& request, Sink* sink = nullptr) const;

  const Options& options() const { return options_; }

 private:
  struct Pool;
  Options options_;
  std::unique_ptr<Pool> pool_;
};

// Writes a success body into a file, created (or truncated) at the first byte, so a failed
// request creates no file. A body that breaks off leaves what was written.
class FileSink : public Sink {
 public:
  enum class Failed { None, Create, Write };
  explicit FileSink(std::filesystem::path path);
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  bool begin() override;
  bool write(const char* p, std::size_t n) override;
  // Creates the file for an empty body, then closes it.
  bool finish();
  Failed failed() const { return failed_; }
  const std::string& message() const { return message_; }  // the system's text

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  Failed failed_ = Failed::None;
  std::string message_;
};

}  // namespace services::http
