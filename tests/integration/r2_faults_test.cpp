// The client's failure paths: injected faults from the fault front (which still sits in
// front of the verifying front), and endpoints that do not resolve, refuse or talk nonsense.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "s3_ground.hpp"
#include "services/r2/client.hpp"
#include "temp_dir.hpp"

using services::r2::Client;
using services::r2::ClientOptions;
using services::r2::Error;
using testing_support::read_file;
using testing_support::S3Ground;
using testing_support::write_file;

namespace {

// Short retry waits; the time-outs stay the program's own, which no answer of a loaded
// machine reaches (a short low-speed window timed out ordinary requests there).
ClientOptions quick(unsigned attempts) {
  ClientOptions o;
  o.max_attempts = attempts;
  o.retry_base = std::chrono::milliseconds(20);
  return o;
}

class R2Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ground_.ok()) << ground_.start_error();
    ground_.create_bucket("photos");
    write_file(dir_ / "f", std::string(200'000, 'p'));
  }
  Client client(unsigned attempts) const {
    return Client(ground_.config("photos", true, true), quick(attempts));
  }
  S3Ground ground_;
  testing_support::TempDir dir_;
};

}  // namespace

TEST_F(R2Faults, TransientStatusIsRetriedAndPermanentOneReported) {
  Client c = client(3);
  ground_.set_faults(Json::array({{{"method", "PUT"}, {"action", "status"}, {"status", 503}}}));
  auto put = c.put_object_from_file("photos", "E1/a", dir_ / "f", {{"md5_raw", "x"}});
  ASSERT_TRUE(put) << put.error().to_string();
  Json reqs = ground_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["status"], 503);
  EXPECT_EQ(reqs[1]["status"], 200);
  EXPECT_GE(reqs[1]["start"].get<double>(), reqs[0]["end"].get<double>());

  ground_.reset();
  ground_.set_faults(Json::array({{{"action", "status"}, {"status", 500}, {"count", 10}}}));
  auto head = c.head_object("photos", "E1/a");
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().kind, Error::Kind::Service);
  EXPECT_EQ(head.error().status, 500);
  EXPECT_TRUE(head.error().to_string().starts_with("ServiceError: ")) << head.error().to_string();
  EXPECT_EQ(ground_.requests().size(), 3u);  // max_attempts

  // A client error (403) is not retried.
  ground_.reset();
  ground_.set_faults(Json::array({{{"action", "status"}, {"status", 403}, {"code", "AccessDenied"}}}));
  auto denied = c.head_object("photos", "E1/a");
  ASSERT_FALSE(denied);
  EXPECT_EQ(ground_.requests().size(), 1u);
}

TEST_F(R2Faults, ResetStallAndBrokenBody) {
  Client once = client(1);
  ground_.set_faults(Json::array({{{"action", "reset"}}}));
  auto reset = once.head_object("photos", "E1/a");
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, Error::Kind::Dispatch) << reset.error().to_string();
  EXPECT_TRUE(reset.error().to_string().starts_with("DispatchFailure: "));
  EXPECT_EQ(reset.error().short_text(), "dispatch failure");

  // A peer that accepts and then says nothing until the ground is reset: the wait for the
  // answer ends the request (a short one here: this request is the only one it covers).
  ClientOptions short_window = quick(1);
  short_window.answer_wait = std::chrono::seconds(2);
  Client stalling(ground_.config("photos", true, true), short_window);
  ground_.set_faults(Json::array({{{"action", "stall"}}}));
  auto stalled = stalling.list_objects_v2({"photos", "E1/", std::nullopt, std::nullopt});
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Error::Kind::Timeout) << stalled.error().to_string();
  EXPECT_EQ(stalled.error().short_text(), "request has timed out");

  // A body that breaks off halfway: a body failure, the file keeps what arrived.
  Client c = client(3);
  std::string content(300'000, 'q');
  write_file(dir_ / "q", content);
  ASSERT_TRUE(c.put_object_from_file("photos", "E1/q", dir_ / "q"));
  ground_.set_faults(
      Json::array({{{"method", "GET"}, {"action", "reset_body"}, {"chunk", 65536}, {"delay_ms", 1}}}));
  auto broken = c.get_object_to_file("photos", "E1/q", dir_ / "out");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().stage, services::r2::GetObjectError::Stage::ReadBody)
      << broken.error().to_string();
  auto partial = std::filesystem::file_size(dir_ / "out");
  EXPECT_GT(partial, 0u);
  EXPECT_LT(partial, content.size());

  // A slow but steady body arrives whole.
  ground_.set_faults(
      Json::array({{{"method", "GET"}, {"action", "slow"}, {"chunk", 50'000}, {"delay_ms", 100}}}));
  auto slow = c.get_object_to_file("photos", "E1/q", dir_ / "out");
  ASSERT_TRUE(slow) << slow.error().to_string();
  EXPECT_EQ(read_file(dir_ / "out"), content);
}

// Each bound of a request holds in its own phase: a peer that stops reading in the middle of
// a part's body fails it on the stall limit, however long the wait for an answer may be; a
// peer that reads the whole body and then says nothing fails it on the answer wait, however
// short the stall limit.
TEST_F(R2Faults, StallLimitGuardsTheBodyAndAnswerWaitTheSilence) {
  std::string big(24 << 20, 'b');  // more than the loopback socket buffers hold
  write_file(dir_ / "big", big);
  struct Case {
    const char* name;
    Json rule;
    std::chrono::milliseconds stall, answer;
    const char* text;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"body stops moving", {{"method", "PUT"}, {"action", "stop_reading"}, {"bytes", 1 << 20}},
       milliseconds(2000), milliseconds(600'000), "the request's body stalled"},
      {"no answer after the body", {{"method", "PUT"}, {"action", "stall"}}, milliseconds(600'000),
       milliseconds(2000), "no answer came within 2.0 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ground_.reset();
    ClientOptions o = quick(1);
    o.stall_time = c.stall;
    o.answer_wait = c.answer;
    Client client(ground_.config("photos", true, true), o);
    auto up = client.create_multipart_upload("photos", "E1/big");
    ASSERT_TRUE(up && up->upload_id);
    ground_.set_faults(Json::array({c.rule}));
    S3Ground::ReleaseOnExit release{ground_};
    auto part = client.upload_part("photos", "E1/big", *up->upload_id, 1, {(dir_ / "big").string(), 0, big.size()});
    ASSERT_FALSE(part);
    EXPECT_EQ(part.error().kind, Error::Kind::Timeout) << part.error().to_string();
    EXPECT_NE(part.error().message.find(c.text), std::string::npos) << part.error().message;
  }
}

TEST_F(R2Faults, MissingEtagAndErrorInsideSuccess) {
  Client c = client(1);
  auto up = c.create_multipart_upload("photos", "E1/m");
  ASSERT_TRUE(up) << up.error().to_string();
  ground_.set_faults(Json::array({{{"method", "PUT"}, {"query", "partNumber"}, {"action", "drop_etag"}}}));
  auto part = c.upload_part("photos", "E1/m", *up->upload_id, 1, {(dir_ / "f").string(), 0, 1000});
  ASSERT_TRUE(part) << part.error().to_string();
  EXPECT_FALSE(part->etag);

  auto part2 = c.upload_part("photos", "E1/m", *up->upload_id, 1, {(dir_ / "f").string(), 0, 1000});
  ASSERT_TRUE(part2 && part2->etag);
  ground_.set_faults(Json::array(
      {{{"method", "POST"}, {"query", "uploadId"}, {"action", "error_200"}, {"code", "InternalError"}}}));
  auto done = c.complete_multipart_upload("photos", "E1/m", *up->upload_id, {{1, *part2->etag}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().kind, Error::Kind::Service);
  EXPECT_EQ(done.error().code, "InternalError");
  EXPECT_EQ(done.error().status, 200);
  EXPECT_TRUE(done.error().to_string().starts_with("ServiceError: InternalError: "));
}

// A store that quotes the request's credentials back in its 403 (code, message, request id
// and host id, in the body and the headers, one copy of the secret across the 400-character
// cut of the message): the error keeps none of them, and keeps the rest of what it said.
TEST_F(R2Faults, EchoedCredentialsAreScrubbedBeforeTheCut) {
  Client c = client(1);
  ground_.set_faults(Json::array({{{"action", "echo_credentials"}, {"count", 3}}}));
  auto config = ground_.config("photos", true, true);
  auto list = c.list_objects_v2({"photos", "E1/", std::nullopt, std::nullopt});
  auto head = c.head_object("photos", "E1/a");  // a HEAD answer has only its headers
  auto put = c.put_object_from_file("photos", "E1/a", dir_ / "f", {{"md5_raw", "x"}});
  ASSERT_FALSE(list);
  ASSERT_FALSE(head);
  ASSERT_FALSE(put);
  for (const Error& e : {list.error(), head.error(), put.error()}) {
    std::string text = e.to_string();
    EXPECT_EQ(testing_support::credential_leak(text, config), "") << text;
    EXPECT_EQ(e.status, 403) << text;
    EXPECT_NE(e.request_id.find("***"), std::string::npos) << text;
  }
  EXPECT_TRUE(
      list.error().to_string().starts_with("ServiceError: AccessDenied***: Access denied "
                                           "for Authorization: AWS4-HMAC-SHA256 "
                                           "Credential=***, SignedHeaders="))
      << list.error().to_string();
  EXPECT_TRUE(head.error().to_string().starts_with("ServiceError: Forbidden: ")) << head.error().to_string();
}

namespace {

// A TCP listener on 127.0.0.1 that answers every connection with fixed bytes and closes.
class Garbage {
 public:
  explicit Garbage(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[8192];
        ::recv(c, buf, sizeof buf, 0);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~Garbage() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

TEST(R2Endpoints, BadEndpointsGiveErrorsNotCrashes) {
  testing_support::TempDir dir;
  write_file(dir / "f", "x");
  Garbage nonsense("SSH-2.0-OpenSSH_9.2\r\nthis is not http at all\r\n\r\n");
  Garbage not_xml("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nhello world");
  // A name with a 70-character label fails inside the resolver, before any DNS query.
  std::string unresolvable = "http://" + std::string(70, 'a') + ".invalid:9000";
  struct Case {
    std::string endpoint;
    Error::Kind kind;
    bool answers_http = false;  // PUT and GET succeed against a plain 200 answer
  };
  const Case cases[] = {
      {unresolvable, Error::Kind::Dispatch},
      {"http://127.0.0.1:1", Error::Kind::Dispatch},
      {nonsense.endpoint(), Error::Kind::Response},
      {not_xml.endpoint(), Error::Kind::Response, true},
      {"not a url at all", Error::Kind::Construction},
      {"ftp://127.0.0.1:21", Error::Kind::Construction},
      {"", Error::Kind::Construction},
  };
  for (const auto& c : cases) {
    services::r2::R2Config cfg{c.endpoint, "photos", "AKID", "secret-value-xyz", "studio", "tok-value"};
    Client client(cfg, quick(1));
    auto list = client.list_objects_v2({"photos", "E1/", 1000, std::nullopt});
    ASSERT_FALSE(list) << c.endpoint;
    EXPECT_EQ(list.error().kind, c.kind) << c.endpoint << ": " << list.error().to_string();
    EXPECT_EQ(list.error().to_string().find("secret-value-xyz"), std::string::npos);
    EXPECT_EQ(list.error().to_string().find("tok-value"), std::string::npos);
    if (c.answers_http) continue;
    auto put = client.put_object_from_file("photos", "E1/k", dir / "f");
    EXPECT_FALSE(put) << c.endpoint;
    auto got = client.get_object_to_file("photos", "E1/k", dir / "never");
    EXPECT_FALSE(got) << c.endpoint;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "never"));
}
