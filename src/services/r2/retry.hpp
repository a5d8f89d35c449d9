#pragma once
// When the object-store client tries a request again, and how long it waits first.
// Transient failures are retried: a time-out, a failed dispatch (DNS, refused, reset, TLS),
// HTTP 500, 502, 503, 504 and the throttling and internal error codes. A request is never
// tried again once part of an answer's body went to its sink, nor after a failure that
// came with an answer status (a body too large, a body that broke off).
#include <chrono>

#include "services/r2/error.hpp"

namespace services::r2 {

struct RetryPolicy {
  unsigned max_attempts = 3;  // 1: no retries
  std::chrono::milliseconds base{200};
};

bool retryable(const Error& e);

// Whether to try again after attempt number `attempt` (from 1) failed with `e`.
// `body_started`: some of the answer's body reached the sink.
bool should_retry(const RetryPolicy& policy, unsigned attempt, const Error& e, bool body_started);

// The wait before the next attempt: random in [0, base * 2^(attempt-1)], the doubling
// stopping at 2^10.
std::chrono::milliseconds retry_delay(const RetryPolicy& policy, unsigned attempt);

}  // namespace services::r2
