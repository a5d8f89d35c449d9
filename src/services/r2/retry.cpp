/*
 * Decides whether a failed request is sent again, and draws a random wait whose upper bound grows
 * with the attempt number up to a limit.
 */
#include "services/r2/retry.hpp"

#include <algorithm>
#include <random>

namespace services::r2 {

bool retryable(const Error& e) {
  switch (e.kind) {
    case Error::Kind::Timeout:
    case Error::Kind::Dispatch: return true;
    case Error::Kind::Service:
      return e.status == 500 || e.status == 502 || e.status == 503 || e.status == 504 ||
             e.code == "SlowDown" || e.code == "Throttling" || e.code == "ThrottlingException" ||
             e.code == "RequestTimeout" || e.code == "InternalError";
    default: return false;
  }
}

bool should_retry(const RetryPolicy& policy, unsigned attempt, const Error& e, bool body_started) {
  // With max_attempts 3, failures of attempts 1 and 2 may be retried, but not the third.
  if (attempt >= policy.max_attempts || body_started || !retryable(e)) return false;
  // A transport failure that carries a status came with an answer (too large, broken off).
  return e.kind == Error::Kind::Service || e.status == 0;
}

// Attempts count from 1; 0 would wrap and get the largest shift. With a base of 200 ms the cap is
// 200, 400, then 800, up to 1024 times the base, and the wait may be 0.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, unsigned attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  auto cap = policy.base.count() << std::min(attempt - 1, 10u);
  std::uniform_int_distribution<long long> d(0, cap);
  return std::chrono::milliseconds(d(rng));
}

}  // namespace services::r2
