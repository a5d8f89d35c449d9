/*
 * Works out multipart upload layouts by integer arithmetic alone, with no state between calls.
 * plan_parts picks a part size from the setting or the file size, raises it if the count would
 * pass kMaxParts, and only then counts the parts, so size and count agree. layout_fits repeats
 * that count to test a layout chosen earlier. The ETag and retry helpers stand apart from this
 * path.
 */
#include "services/large_upload/plan.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <string_view>

#include "util/md5.hpp"

namespace services::large_upload {

std::int64_t automatic_part_size(std::int64_t file_size) {
  if (file_size < 500 * kMiB) return 10 * kMiB;
  if (file_size < 2048 * kMiB) return 25 * kMiB;
  if (file_size < 5120 * kMiB) return 50 * kMiB;
  if (file_size < 10240 * kMiB) return 100 * kMiB;
  return 200 * kMiB;
}

std::int32_t part_count(std::int64_t file_size, std::int64_t part_size) {
  if (file_size <= 0 || part_size <= 0) return 0;
  // Rounds up by testing the remainder; adding part_size - 1 to file_size first could overflow
  // near the 64-bit limit.
  std::int64_t n = file_size / part_size + (file_size % part_size != 0 ? 1 : 0);
  if (n > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(n);
}

PartPlan plan_parts(std::int64_t file_size, std::optional<std::uint64_t> chunk_size_mb) {
  PartPlan plan;
  if (!chunk_size_mb || *chunk_size_mb == 0) {
    plan.part_size = automatic_part_size(file_size);
  } else if (*chunk_size_mb < 5) {
    plan.part_size = kMinPartSize;
    plan.warnings.push_back(fmt::format(
        "chunk_size_mb {} is below the store's 5 MiB part minimum; using 5 MiB parts", *chunk_size_mb));
  } else if (*chunk_size_mb > 5120) {
    plan.part_size = kMaxPartSize;
    plan.warnings.push_back(fmt::format(
        "chunk_size_mb {} is above the store's 5 GiB part maximum; using 5120 MiB parts", *chunk_size_mb));
  } else {
    // The branches above leave only 5 to 5120 here, so neither the cast nor the product can
    // overflow.
    plan.part_size = static_cast<std::int64_t>(*chunk_size_mb) * kMiB;
  }
  // Automatic sizes pass through here too, not just configured ones.
  if (file_size > plan.part_size * kMaxParts) {
    // The smallest whole MiB that keeps the count within the limit.
    std::int64_t per_part = file_size / kMaxParts + (file_size % kMaxParts != 0 ? 1 : 0);
    // Both divisions round up, since rounding down could leave one part too many. For 100 GiB with
    // 5 MiB configured, per_part is 10,737,419 bytes, which gives 11 MiB and 9,310 parts.
    std::int64_t mib = per_part / kMiB + (per_part % kMiB != 0 ? 1 : 0);
    plan.warnings.push_back(
        fmt::format("{} bytes in {} MiB parts would need more than {} parts; using {} MiB parts", file_size,
                    plan.part_size / kMiB, kMaxParts, mib));
    plan.part_size = mib * kMiB;
  }
  plan.total_parts = part_count(file_size, plan.part_size);
  return plan;
}

bool layout_fits(std::int64_t file_size, std::int64_t part_size, std::int32_t total_parts) {
  if (file_size < 0 || part_size <= 0 || total_parts < 0 || total_parts > kMaxParts) return false;
  // A count saturated by part_count can't match, because total_parts is at most kMaxParts here. An
  // empty file fits only zero parts.
  return part_count(file_size, part_size) == total_parts;
}

std::optional<std::string> multipart_etag(const std::vector<std::string>& part_etags) {
  if (part_etags.empty()) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string digests;
  digests.reserve(part_etags.size() * 16);
  for (std::string_view e : part_etags) {
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    // Also keeps e[i + 1] in range below, as the length is even.
    if (e.size() != 32) return std::nullopt;
    for (std::size_t i = 0; i < e.size(); i += 2) {
      const int hi = nibble(e[i]), lo = nibble(e[i + 1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // The hash is taken over raw bytes, not hex text: "3f" becomes the single byte 63.
      digests.push_back(static_cast<char>(hi * 16 + lo));
    }
  }
  return fmt::format("{}-{}", util::md5_hex(digests), part_etags.size());
}

std::chrono::milliseconds retry_wait(std::uint32_t attempt) {
  static constexpr std::array<std::int64_t, 4> kWaits{1000, 3000, 10000, 30000};
  return std::chrono::milliseconds(attempt < kWaits.size() ? kWaits[attempt] : 30000);
}

}  // namespace services::large_upload
