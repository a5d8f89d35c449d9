// The HTTP transport on its own, as a caller other than the object-store client uses it:
// a plain request with headers and a body against a scripted local server, a body sent
// again after a redirect, the scheme allow-list, and base-URL parsing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "services/http/transport.hpp"
#include "temp_dir.hpp"
#include "util/posix.hpp"
#include "util/text.hpp"

namespace http = services::http;

namespace {

// Accepts one connection per answer, in turn; on each reads the request (headers and a
// Content-Length body) and sends that answer.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    received_.resize(answers_.size());
    thread_ = std::thread([this] {
      for (std::size_t i = 0; i < answers_.size(); ++i)
        if (!serve(answers_[i], received_[i])) return;
    });
  }
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);  // ends a wait for a connection that never comes
    thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The i-th request; valid after it was answered (the transport returned).
  const std::string& received(std::size_t i = 0) const { return received_[i]; }

 private:
  bool serve(const std::string& answer, std::string& received) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    char buf[4096];
    std::size_t want = std::string::npos;
    while (want == std::string::npos || received.size() < want) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<std::size_t>(n));
      auto end = received.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        auto cl = util::ascii_lower(received).find("content-length: ");
        want = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(received.substr(cl + 16)) : 0);
      }
    }
    (void)!::write(c, answer.data(), answer.size());
    ::close(c);
    return true;
  }
  std::vector<std::string> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

}  // namespace

TEST(HttpTransport, PostsHeadersAndBodyAndReadsTheAnswer) {
  ScriptedServer server(
      {"HTTP/1.1 201 Created\r\nContent-Length: 11\r\nX-Trace:  abc \r\nConnection: "
       "close\r\n\r\n{\"id\":\"7\"}\n"});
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

// A body sent once already goes again from its own start: here after a 307, which keeps
// the method and the body; the same rewind lets curl send a body again on a fresh
// connection when a reused one was closed under it.
TEST(HttpTransport, StreamedBodiesAreSentAgainWhole) {
  testing_support::TempDir dir("corvane-http");
  const auto file = dir.path() / "body.bin";
  testing_support::write_file(file, "0123456789abcdefghij");
  util::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  struct Case {
    const char* name;
    http::Body body;
    std::string sent;
  };
  const Case cases[] = {
      {"memory", http::Body::from_memory("a small document"), "a small document"},
      {"file range", http::Body::from_file(fd.get(), 3, 12), "3456789abcde"},
  };
  for (const auto& c : cases) {
    ScriptedServer server(
        {"HTTP/1.1 307 Temporary Redirect\r\nLocation: /again\r\nContent-Length: 0\r\n"
         "Connection: close\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
    http::Transport transport;
    http::Request req;
    req.method = "PUT";
    req.url = server.url("/first");
    req.body = c.body;
    req.follow_redirects = true;
    auto r = transport.perform(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_TRUE(server.received(0).ends_with("\r\n\r\n" + c.sent)) << c.name;
    EXPECT_TRUE(server.received(1).starts_with("PUT /again HTTP/1.1\r\n")) << c.name;
    EXPECT_TRUE(server.received(1).ends_with("\r\n\r\n" + c.sent)) << c.name << ": " << server.received(1);
  }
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
