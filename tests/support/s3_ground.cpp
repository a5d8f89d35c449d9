/*
 * Runs the Python S3 ground as a child process and steers it over local HTTP. The constructor
 * first locks a fixed fault port when one is asked for, then start() spawns the script and reads
 * one JSON line naming its four ports. The pipe to the script's standard input stays open as a
 * lifeline: closing it in the destructor ends the script. Settings and queries go through
 * control() to the control port, while boto3() runs snippets in separate interpreters that talk to
 * the moto port.
 */
#include "s3_ground.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>

extern char** environ;

namespace testing_support {
namespace {

// The parent's side of a child; a pid of -1 means it was not started. There is no destructor, so
// the code that calls spawn() has to see that the three descriptors are closed and the child is
// reaped.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of the child's standard input
  int out = -1;  // read end of its standard output
  int err = -1;  // read end of its standard error
};

// Starts argv with pipes on its three standard streams. Only async-signal-safe calls
// between fork and exec.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children: a stray copy of a write end would keep
  // its reader from seeing end of file. The dup2 copies on 0, 1 and 2 do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return {};
  // Environment and arguments are built before the fork, because another thread may hold the
  // allocator's lock at that moment and an allocation in the child would then hang.
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  return Child{pid, in[1], out[0], err[0]};
}

// A pipe may take only part of the text, so writing goes on from the offset reached.
void write_all(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t k = ::write(fd, s.data() + off, s.size() - off);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;
    off += static_cast<std::size_t>(k);
  }
}

// Reads both pipes to their end (poll, so neither fills up and blocks the child).
void drain(int out, int err, std::string& out_text, std::string& err_text) {
  pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data must be read as well: the read of 0 bytes is what ends that pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k > 0) {
        (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(k));
      } else if (k == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so this retires one pipe while the other goes on.
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

// libcurl delivers a body in pieces, and a return value other than the piece's size would abort
// the transfer.
std::size_t collect(char* p, std::size_t s, std::size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Put in front of each boto3() snippet, which finds the client as `s3`. It reaches the moto port
// directly, not the verify or fault port. Path style keeps the bucket name out of the host name,
// which is a plain address here.
const char* kBotoPrelude = R"PY(
import json, os, sys
import boto3
from botocore.config import Config
s3 = boto3.client('s3', endpoint_url=os.environ['GROUND_MOTO'], region_name='us-east-1',
                  aws_access_key_id='moto', aws_secret_access_key='moto',
                  config=Config(s3={'addressing_style': 'path'}))
)PY";

// The interpreter behind "python3". A version manager's shim in front of it costs about
// two seconds per start, so the resolved path is kept in the build folder and reused.
std::string python() {
  // Resolved once per process. CORVANE_PYTHON wins, then the cached path if it is still
  // executable, then the answer of the interpreter itself; plain "python3" is the last resort.
  static const std::string path = [] {
    if (const char* env = std::getenv("CORVANE_PYTHON"); env && *env) return std::string(env);
    std::string cache = CORVANE_BINARY_DIR "/python3-path";
    if (FILE* f = std::fopen(cache.c_str(), "r")) {
      char buf[4096] = {};
      std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      std::string p(buf, n);
      while (!p.empty() && (p.back() == '\n' || p.back() == ' ')) p.pop_back();
      if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    }
    Child c = spawn({"python3", "-c", "import sys; print(sys.executable)"}, {});
    if (c.pid <= 0) return std::string("python3");
    ::close(c.in);
    std::string out, err;
    drain(c.out, c.err, out, err);
    ::waitpid(c.pid, nullptr, 0);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    if (out.empty()) return std::string("python3");
    // Written under a name of its own and renamed into place, so a test program running in
    // parallel never reads half a path.
    std::string tmp = cache + "." + std::to_string(::getpid());
    if (FILE* f = std::fopen(tmp.c_str(), "w")) {
      std::fputs(out.c_str(), f);
      std::fclose(f);
      std::rename(tmp.c_str(), cache.c_str());
    }
    return out;
  }();
  return path;
}

// Whether 127.0.0.1:port can be bound now (as the ground's fronts bind, reusing the address).
bool port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this, old connections in TIME_WAIT could make a free port look taken.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket is closed again, so the answer is a hint and no reservation; the constructor loops
  // in case somebody else takes the port first.
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::expected<std::string, std::string> run_python(const std::string& code, const std::string& input,
                                                   const std::vector<std::string>& env) {
  Child c = spawn({python(), "-c", code}, env);
  if (c.pid <= 0) return std::unexpected("could not start python3");
  // Input is fed from a thread while this one drains the output. Writing it all first could
  // deadlock, with the child blocked on a full output pipe and this process on a full input pipe.
  // Closing the end gives the child its end of file.
  std::thread feeder([&] {
    write_all(c.in, input);
    ::close(c.in);
  });
  std::string out, err;
  drain(c.out, c.err, out, err);
  feeder.join();
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  // The message shows the raw wait status: exit code 1 reads as 256, a kill by signal 9 as 9.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::unexpected("python3 failed (status " + std::to_string(status) + "): " + err);
  return out;
}

S3Ground::S3Ground(int fault_port) {
  if (fault_port > 0) {
    // The port is the machine's, so its lock is too: the page tests and the tests of other
    // configurations or checkouts take the same file.
    const std::string lock = "/tmp/corvane-port-" + std::to_string(fault_port) + ".lock";
    port_lock_ = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    // Blocks until the holder lets go. The kernel drops the lock with its last descriptor, so a
    // crashed test does not keep it.
    if (port_lock_ >= 0) ::flock(port_lock_, LOCK_EX);
  }
  std::vector<std::string> argv{python(), CORVANE_SOURCE_DIR "/tests/support/s3_ground.py"};
  if (fault_port > 0) argv.insert(argv.end(), {"--fault-port", std::to_string(fault_port)});
  // A ground of a page test in another checkout holds no lock of ours: while it has the
  // port, wait until the port is free and start again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  // Only a fixed port in use is worth another try, and it is recognised by the script's error
  // text. Other failures end the loop with their text in error_.
  while (!start(argv) && fault_port > 0 && error_.find("Address already in use") != std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    while (!port_free(fault_port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool S3Ground::start(const std::vector<std::string>& argv) {
  error_.clear();
  Child c = spawn(argv, {});
  if (c.pid <= 0) {
    error_ = "could not start python3";
    return false;
  }
  pid_ = c.pid;
  stdin_fd_ = c.in;
  // The first line on standard output names the ports; wait for it at most 60 s.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.out, POLLIN, 0};
    // Waits in half-second slices so that the deadline is checked again. A read of 0 bytes means
    // the script closed its output before a full line came.
    if (::poll(&p, 1, 500) > 0) {
      char buf[512];
      ssize_t k = ::read(c.out, buf, sizeof buf);
      if (k <= 0) break;
      line.append(buf, static_cast<std::size_t>(k));
    }
  }
  ::close(c.out);
  // Standard error of the ground is not read further; it goes nowhere once the pipe closes.
  std::string err;
  {
    pollfd p{c.err, POLLIN, 0};
    // Looked at only when no full line came; the zero timeout keeps a silent script from blocking
    // the test here.
    if (line.find('\n') == std::string::npos && ::poll(&p, 1, 0) > 0) {
      char buf[4096];
      ssize_t k = ::read(c.err, buf, sizeof buf);
      if (k > 0) err.assign(buf, static_cast<std::size_t>(k));
    }
  }
  ::close(c.err);
  try {
    Json ports = Json::parse(line.substr(0, line.find('\n')));
    moto_ = ports.at("moto").get<int>();
    verify_ = ports.at("verify").get<int>();
    fault_ = ports.at("fault").get<int>();
    control_ = ports.at("control").get<int>();
  } catch (const std::exception& e) {
    // A timeout, a malformed line and a missing port all arrive here as exceptions. The child is
    // killed and reaped and its input closed, so that start() can be called again.
    error_ = "the S3 ground did not start: " + err;
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return pid_ > 0;
}

// An empty session token is written as an empty string, not left out.
std::string config_text(const services::r2::R2Config& c) {
  return Json{{"endpoint", c.endpoint},     {"bucket", c.bucket}, {"access_key", c.access_key},
              {"secret_key", c.secret_key}, {"folder", c.folder}, {"session_token", c.session_token}}
      .dump();
}

std::string credential_leak(const std::string& text, const services::r2::R2Config& config) {
  // Slides a window of 8 characters over each secret: one of 20 characters gives 13 pieces. A
  // shorter secret is checked once as a whole, and an empty one is skipped because every text
  // contains it.
  for (const std::string* secret : {&config.access_key, &config.secret_key, &config.session_token})
    for (std::size_t i = 0; i + 8 <= secret->size() || (i == 0 && !secret->empty()); ++i) {
      std::string piece = secret->substr(i, 8);
      if (text.find(piece) != std::string::npos) return "a piece of a credential: " + piece;
    }
  // Matches a Credential or Signature value that does not start with ***, or 16 hex digits in a
  // row, so a bare SHA-256 signature of 64 digits is found without its label.
  static const std::regex signing(R"(((Credential|Signature)=(?!\*\*\*)[^ ,;]+)|[0-9a-f]{16})",
                                  std::regex::icase);
  std::smatch m;
  if (std::regex_search(text, m, signing)) return "a signing value: " + m.str();
  return "";
}

S3Ground::~S3Ground() {
  if (pid_ > 0) {
    ::close(stdin_fd_);  // the ground ends when its standard input closes
    // Waits for its exit (the pidfd turns readable); one that hangs is killed after 60 s.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, 60'000) < 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }
    // waitpid answers 0 while the child still runs. When no pidfd could be opened there was no
    // wait, and a running child is killed at once.
    if (::waitpid(pid_, nullptr, WNOHANG) != pid_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (port_lock_ >= 0) ::close(port_lock_);  // the port is free again: the next one may start
}

std::string S3Ground::endpoint() const { return "http://127.0.0.1:" + std::to_string(verify_); }
std::string S3Ground::fault_endpoint() const { return "http://127.0.0.1:" + std::to_string(fault_); }
std::string S3Ground::moto_endpoint() const { return "http://127.0.0.1:" + std::to_string(moto_); }

services::r2::R2Config S3Ground::config(const std::string& bucket, bool with_token,
                                        bool through_faults) const {
  services::r2::R2Config c;
  c.endpoint = through_faults ? fault_endpoint() : endpoint();
  c.bucket = bucket;
  // Key, secret and token are switched together: the plain pair goes with an empty token.
  c.access_key = with_token ? kAccessKey : kPlainAccessKey;
  c.secret_key = with_token ? kSecretKey : kPlainSecretKey;
  c.session_token = with_token ? kSessionToken : "";
  c.folder = "studio";
  return c;
}

// A failing snippet fails the current test and answers an empty string, so the caller goes on
// without an exception.
std::string S3Ground::boto3(const std::string& snippet, const std::string& input) const {
  auto r = run_python(std::string(kBotoPrelude) + snippet, input, {"GROUND_MOTO=" + moto_endpoint()});
  if (!r) {
    ADD_FAILURE() << "boto3 snippet failed: " << r.error();
    return "";
  }
  return *r;
}

void S3Ground::create_bucket(const std::string& bucket) const {
  control("POST", "/bucket", Json{{"name", bucket}}.dump());
}

// A failed transfer fails the current test and answers null. The HTTP status is not looked at, and
// a body that is not JSON becomes a discarded value.
Json S3Ground::control(const std::string& method, const std::string& path, const std::string& body) const {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(control_) + path;
  std::string out;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which do not mix well with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (method == "POST") {
    // libcurl keeps this pointer without copying, so `body` must live until the transfer ends.
    // Setting it also makes the request a POST; otherwise it is a GET.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) {
    ADD_FAILURE() << "S3 ground control " << path << ": " << curl_easy_strerror(rc);
    return Json();
  }
  return Json::parse(out, nullptr, false);
}

void S3Ground::set_faults(const Json& rules) const {
  control("POST", "/faults", Json{{"rules", rules}}.dump());
}
void S3Ground::seed(const std::string& bucket, const Json& objects) const {
  control("POST", "/seed", Json{{"bucket", bucket}, {"objects", objects}}.dump());
}
bool S3Ground::wait_held(int count) const {
  Json r = control("GET", "/held?count=" + std::to_string(count), "");
  // A failed request gives false, and a reply without "held" counts as 0.
  return r.is_object() && r.value("held", 0) >= count;
}
void S3Ground::release() const { control("POST", "/release", "{}"); }
Json S3Ground::requests() const { return control("GET", "/requests", ""); }
Json S3Ground::verified() const { return control("GET", "/verified", ""); }
void S3Ground::reset() const { control("POST", "/reset", "{}"); }

}  // namespace testing_support
