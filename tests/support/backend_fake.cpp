/*
 * Runs a Python fake backend as a child process for as long as the object lives. The constructor
 * starts it on ports the system picks and reads both from its output, leaving a message in error_
 * if that fails. The other methods then drive the child over HTTP through control(), and the
 * destructor ends and reaps it.
 */
#include "backend_fake.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <vector>

#include "services/http/transport.hpp"

extern char** environ;

namespace testing_support {

BackendFake::BackendFake(const std::string& api_key) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> argv = {
      "python3", CORVANE_SOURCE_DIR "/tests/fakes/backend.py", "--port", "0", "--also-port", "0", "--api-key",
      api_key};
  // These pointers reach into argv's strings, so argv must stay unchanged until the spawn returns.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    error_ = "could not start python3";
    return;
  }
  pid_ = pid;
  // Two lines name the ports; wait for them at most 60 s.
  std::string text;
  // The closing newline keeps a port split between reads from matching early: "80" of "8080" has
  // no newline yet.
  static const std::regex ports(
      R"(listening on http://127\.0\.0\.1:(\d+)\n.*listening on http://127\.0\.0\.1:(\d+)\n)");
  std::smatch m;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::regex_search(text, m, ports) && std::chrono::steady_clock::now() < deadline) {
    // The half-second poll lets a silent child still meet the deadline.
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 500) > 0) {
      char buf[512];
      ssize_t k = ::read(out[0], buf, sizeof buf);
      if (k <= 0) break;
      text.append(buf, static_cast<std::size_t>(k));
    }
  }
  ::close(out[0]);
  // The loop also ends on timeout or end of output, so this search tells which happened.
  if (!std::regex_search(text, m, ports)) {
    error_ = "the fake backend did not start: " + text;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is already reaped; this keeps the destructor from signalling a pid that may be
    // reused.
    pid_ = -1;
    return;
  }
  port_ = std::stoi(m[1].str());
  other_port_ = std::stoi(m[2].str());
}

BackendFake::~BackendFake() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
}

// Gives null on a transport error, a non-success status or an empty body; malformed JSON gives a
// discarded value instead of throwing.
Json BackendFake::control(const std::string& method, const std::string& path, const std::string& body) const {
  services::http::Transport transport;
  services::http::Request req;
  req.method = method;
  req.url = url() + path;
  if (!body.empty()) req.body = services::http::Body::from_memory(body);
  auto resp = transport.perform(req);
  if (!resp || !resp->success() || resp->body.empty()) return nullptr;
  return Json::parse(resp->body, nullptr, false);
}

void BackendFake::script_event(const std::string& event_id, const Json& script) const {
  control("PUT", "/__events/" + event_id, script.dump());
}
void BackendFake::release(const std::string& event_id) const { control("PUT", "/__release/" + event_id, ""); }
Json BackendFake::requests() const { return control("GET", "/__requests", ""); }
Json BackendFake::stats() const { return control("GET", "/__stats", ""); }
void BackendFake::reset() const { control("DELETE", "/__requests", ""); }

}  // namespace testing_support
