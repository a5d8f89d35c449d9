#pragma once
// Payload of "log://log": one native log line for the page's console mirror. The logging
// facility writes to standard output and the log file only, so nothing sends this event
// today; the page subscribes to it all the same, and its type comes from here.
#include <cstdint>
#include <string>
#include <type_traits>

#include "records/describe.hpp"

namespace records {

struct LogLine {
  std::int32_t level = 0;  // 1 trace, 2 debug, 3 info, 4 warn, 5 error
  std::string message;
};
constexpr auto describe_record(std::type_identity<LogLine>) {
  using describe::member;
  return describe::record("LogLine", member("level", &LogLine::level), member("message", &LogLine::message));
}

using describe::to_json;

}  // namespace records
