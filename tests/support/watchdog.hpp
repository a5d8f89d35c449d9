#pragma once
// Ends the test process when a guarded block outlives its limit: a regression that blocks
// for ever (an open of a FIFO without a writer, a read of /dev/zero to its end) then fails
// its test at once with a message instead of hanging the suite until CTest's own timeout.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

namespace testing_support {

class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          if (cv_.wait_for(lock, stop, limit, [] { return false; }) || stop.stop_requested()) return;
          std::fprintf(stderr, "watchdog: %s still running after %llds; ending the test process\n",
                       what.c_str(), static_cast<long long>(limit.count()));
          std::fflush(stderr);
          std::_Exit(3);
        }) {}
  // Disarms: the guarded block ended in time.
  ~Watchdog() { thread_.request_stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace testing_support
