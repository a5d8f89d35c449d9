// What the compression modules share for their log lines: one log target and the stage
// timing helper of their debug lines.
#pragma once

#include <chrono>
#include <string_view>

namespace services::compression {

inline constexpr std::string_view kLog = "lumenpost_lib::services::compression";

// Seconds since `t` on the steady clock.
inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace services::compression
