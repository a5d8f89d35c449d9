// The HTTP transport on its own, as a caller other than the object-store client uses it:
// a plain request with headers and a body against a one-answer local server, the scheme
// allow-list, and base-URL parsing.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "services/http/transport.hpp"
#include "util/text.hpp"

namespace http = services::http;

namespace {

// Accepts one connection, reads the request (headers and a Content-Length body) into
// `received`, and sends `answer`.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Valid after the request was answered (the transport returned).
  const std::string& received() const { return received_; }

 private:
  void serve() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received_.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
      auto end = received_.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        auto cl = util::ascii_lower(received_).find("content-length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(received_.substr(cl + 16)) : 0);
      }
    }
    (void)!::write(c, answer_.data(), answer_.size());
    ::close(c);
  }
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string received_;
  std::thread thread_;
};

}  // namespace

TEST(HttpTransport, PostsHeadersAndBodyAndReadsTheAnswer) {
  OneAnswerServer server(
      "HTTP/1.1 201 Created\r\nContent-Length: 11\r\nX-Trace:  abc \r\nConnection: "
      "close\r\n\r\n{\"id\":\"7\"}\n");
  http::Transport transport;
  http::Request req;
  req.method = "POST";
  req.url = server.url("/api/v1/events");
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
  req.body = http::Body::from_memory(R"({"name":"gala"})");
  auto r = transport.perform(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 201);
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->body, "{\"id\":\"7\"}\n");
  EXPECT_EQ(r->header("x-trace"), "abc");  // names lower-cased, values trimmed

  const std::string& got = server.received();
  EXPECT_TRUE(got.starts_with("POST /api/v1/events HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nAuthorization: Bearer t\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nX-Empty:\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("Accept:"), std::string::npos) << got;  // curl's own is not added
  EXPECT_EQ(got.find("Expect:"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"name\":\"gala\"}")) << got;
}

TEST(HttpTransport, OnlyHttpAndHttpsAreFollowed) {
  http::Transport transport;
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    http::Request req;
    req.url = url;
    auto r = transport.perform(req);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().kind, http::Failure::Kind::Response) << url;  // curl: unsupported protocol
  }
}

TEST(HttpTransport, BaseUrls) {
  struct Case {
    const char* text;
    bool ok;
    bool tls;
    const char* base;
    const char* host;
  };
  const Case cases[] = {
      {"https://Example.COM/", true, true, "https://example.com", "example.com"},
      {"http://127.0.0.1:9000/prefix//", true, false, "http://127.0.0.1:9000/prefix", "127.0.0.1:9000"},
      {"https://h:443", true, true, "https://h", "h"},
      {"ftp://h/", false, false, "", ""},
      {"not a url", false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto u = http::parse_base_url(c.text);
    ASSERT_EQ(u.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(u->tls, c.tls) << c.text;
    EXPECT_EQ(u->base, c.base) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
  }
  EXPECT_EQ(http::parse_base_url("ftp://h/").error(), "not an http or https URL");
}
