/*
 * Helpers that turn plain values into plain values: they touch no disk, network or shared state,
 * so worker threads can call them at the same time without a lock.
 */
#include "services/download/r2_rules.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace services::download::r2 {

std::string_view subfolder_for(std::string_view download_type) {
  return download_type == "raw" ? "raw" : "processed";
}

std::optional<std::string> local_file_name(std::string_view key) {
  auto slash = key.rfind('/');
  // "a/b/c.jpg" gives "c.jpg", while a key ending in "/" gives an empty name and so none.
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  // A name without "/" is one path component, so only these can step out of the folder
  // or fail to name a file in it.
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string_view::npos)
    return std::nullopt;
  return std::string(name);
}

std::uint64_t retry_delay_ms(std::uint64_t base_ms, std::uint32_t attempt) {
  if (attempt == 0 || base_ms == 0) return 0;
  // Clamping before the loop keeps the doubling from overflowing. Base 1000 waits 1000, 2000 and
  // 4000 after attempts 1 to 3; attempt 11 would reach 1024000 and is cut to 600000.
  std::uint64_t delay = std::min(base_ms, kMaxRetryDelayMs);
  for (std::uint32_t i = 1; i < attempt && delay < kMaxRetryDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxRetryDelayMs);
}

std::string failure_summary(const std::vector<std::string>& errors) {
  if (errors.size() >= 6)
    return fmt::format("{} downloads failed. First error: {}", errors.size(), errors.front());
  return fmt::format("Some downloads failed: {}", fmt::join(errors, ", "));
}

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ", ";
    util::append_debug_quoted(out, texts[i]);
  }
  return out + "]";
}

}  // namespace services::download::r2
