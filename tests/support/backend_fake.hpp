#pragma once
// The fake backend (tests/fakes/backend.py) on 127.0.0.1 with free ports: a main port and
// a second one that serves the same routes (another loopback origin, for redirects). It
// stops when the object is destroyed.
#include <string>
#include <sys/types.h>

#include "util/json.hpp"

namespace testing_support {

class BackendFake {
 public:
  // `api_key`: the X-API-Key the image list accepts.
  explicit BackendFake(const std::string& api_key);
  ~BackendFake();
  BackendFake(const BackendFake&) = delete;
  BackendFake& operator=(const BackendFake&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& start_error() const { return error_; }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string other_url() const { return "http://127.0.0.1:" + std::to_string(other_port_); }
  int other_port() const { return other_port_; }

  // Scripts an event of the image list (see backend.py).
  void script_event(const std::string& event_id, const Json& script) const;
  void release(const std::string& event_id) const;  // lets the event's held pages answer
  Json requests() const;                            // every request recorded since the last reset
  Json stats() const;                               // {"max_in_flight": n}
  void reset() const;                               // forgets the requests and the statistics

 private:
  Json control(const std::string& method, const std::string& path, const std::string& body) const;

  pid_t pid_ = -1;
  int port_ = 0;
  int other_port_ = 0;
  std::string error_;
};

}  // namespace testing_support
