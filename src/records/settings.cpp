/*
 * Turns threading mode names into enum values and back, and computes the defaults that depend on
 * the processor count. Reading goes through one name lookup, whether the mode arrives as a bare
 * string or as the key of a single-member object, so both forms reject an unknown name with the
 * same text.
 */
#include "records/settings.hpp"

#include <fmt/format.h>

#include "util/json_read.hpp"

namespace records {

using json_read::invalid_type;

const char* to_string(ThreadingMode mode) {
  switch (mode) {
    case ThreadingMode::Conservative: return "Conservative";
    case ThreadingMode::Balanced: return "Balanced";
    case ThreadingMode::Aggressive: return "Aggressive";
    case ThreadingMode::Custom: return "Custom";
  }
  return "Balanced";
}

namespace {
constexpr const char* kModeNames[] = {"Conservative", "Balanced", "Aggressive", "Custom"};

std::expected<ThreadingMode, std::string> mode_by_name(const std::string& s) {
  // The index is the enum value, so kModeNames must keep the enum's order: "Aggressive" matches at
  // 2 and becomes ThreadingMode::Aggressive.
  for (int i = 0; i < 4; ++i)
    if (s == kModeNames[i]) return static_cast<ThreadingMode>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `Conservative`, `Balanced`, `Aggressive`, `Custom`", s));
}
}  // namespace

std::expected<ThreadingMode, std::string> read_threading_mode(const Json& v) {
  if (v.is_string()) return mode_by_name(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) return std::unexpected(json_read::invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto mode = mode_by_name(it.key());
    // The key is judged before its value, so an unknown name is reported even when the value is
    // also wrong.
    if (!mode) return mode;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return mode;
  }
  return std::unexpected(invalid_type(v, "enum ThreadingMode"));
}

std::uint64_t clamp_count(std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return n;
}

AppSettings AppSettings::defaults(unsigned processors) {
  // With 16 processors this gives 16 cores but 10 operations; with 1 it gives 1 and 2.
  return AppSettings{processors, clamp_count(processors, 2, 10), 30};
}

EnhancedCompressionConfig EnhancedCompressionConfig::defaults(unsigned processors) {
  EnhancedCompressionConfig c;
  c.max_concurrent_compression = clamp_count(processors, 4, 6);
  return c;
}

}  // namespace records
