#pragma once
// The pure rules of the object-store download: where a key lands on disk, how long a
// worker waits before trying again, and how the failures of a run are summed up.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace services::download::r2 {

// The longest wait between two attempts of one object, in milliseconds (10 minutes).
inline constexpr std::uint64_t kMaxRetryDelayMs = 10 * 60 * 1000;

// The subfolder of a run: "raw" for exactly "raw", "processed" for anything else.
std::string_view subfolder_for(std::string_view download_type);

// The local file name of a key: the part after its last "/" (the whole key without one),
// taken as it stands (nothing is percent-decoded). None when that name could lead out of
// the destination folder or name no file: empty, "." or "..", or holding a NUL.
std::optional<std::string> local_file_name(std::string_view key);

// The wait after failed attempt number `attempt` (from 1): base * 2^(attempt - 1)
// milliseconds, saturating at kMaxRetryDelayMs.
std::uint64_t retry_delay_ms(std::uint64_t base_ms, std::uint32_t attempt);

// The answer of a run with failures (`errors` in the order they failed, not empty):
// 1 to 5 -> "Some downloads failed: " + all joined with ", ";
// 6 or more -> "{n} downloads failed. First error: {first}".
std::string failure_summary(const std::vector<std::string>& errors);

// A list of texts as the log shows it: ["a", "b"], each text quoted with its quotes,
// backslashes and control characters escaped.
std::string quoted_list(const std::vector<std::string>& texts);

}  // namespace services::download::r2
