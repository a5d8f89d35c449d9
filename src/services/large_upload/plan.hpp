#pragma once
// How a large file is cut into parts, how long a failed part waits before its next attempt,
// and the ETag of the object its parts make. Pure rules, no I/O.
//
// The store accepts at most 10,000 parts, each (but the last) between 5 MiB and 5 GiB. A
// configured part size outside those bounds is moved to the nearest bound, and a part size
// that would need more than 10,000 parts is raised to the smallest whole MiB that fits.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace services::large_upload {

inline constexpr std::int64_t kMiB = 1'048'576;
inline constexpr std::int64_t kMinPartSize = 5 * kMiB;
inline constexpr std::int64_t kMaxPartSize = 5120 * kMiB;
inline constexpr std::int64_t kMaxParts = 10'000;

// The part size chosen by file size alone: 10 MiB below 500 MiB, 25 MiB below 2 GiB,
// 50 MiB below 5 GiB, 100 MiB below 10 GiB, 200 MiB from 10 GiB.
std::int64_t automatic_part_size(std::int64_t file_size);

// The number of parts of `file_size` bytes in `part_size` parts (0 for an empty file),
// saturated to the 32-bit range. part_size must be positive.
std::int32_t part_count(std::int64_t file_size, std::int64_t part_size);

struct PartPlan {
  std::int64_t part_size = 0;
  std::int32_t total_parts = 0;
  std::vector<std::string> warnings;  // one log line per adjustment made
};

// chunk_size_mb: none or 0 take the automatic size; otherwise that many MiB, within the
// store's bounds and the part-count limit.
PartPlan plan_parts(std::int64_t file_size, std::optional<std::uint64_t> chunk_size_mb);

// Whether a stored layout (part size, part count) still describes a file of `file_size` bytes.
bool layout_fits(std::int64_t file_size, std::int64_t part_size, std::int32_t total_parts);

// The ETag, without quotes, that S3 and S3-compatible stores give the object of a completed
// multipart upload: the MD5 of the parts' binary MD5s one after another, "-", the part count.
// `part_etags` are the parts' ETags in part order, with or without their quotes. None when
// there is no part or a part's ETag is not an MD5 (32 hexadecimal digits).
std::optional<std::string> multipart_etag(const std::vector<std::string>& part_etags);

// The wait after failed attempt number `attempt` (0-based): 1 s, 3 s, 10 s, then 30 s.
std::chrono::milliseconds retry_wait(std::uint32_t attempt);

}  // namespace services::large_upload
