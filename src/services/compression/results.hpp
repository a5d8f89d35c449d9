#pragma once
// The records through which compression results reach the page, and the progress reporter
// of a run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

#include "core/state.hpp"
#include "records/describe.hpp"
#include "records/history.hpp"
#include "util/json.hpp"

namespace services::compression {

// The answer of a compression run, built from the run's in-memory counters.
struct CompressionResult {
  std::uint32_t successful = 0;  // files compressed or skipped as compressed before
  std::uint32_t failed = 0;
  std::uint32_t skipped = 0;  // of `successful`, the files an earlier run had compressed
  std::uint32_t total_files = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t total_compressed_size = 0;
  std::uint64_t space_saved = 0;
  double average_compression_ratio = 0.0;
  // Of the files that failed, the reason most of them share, as their rows record it.
  std::optional<records::FailureReason> failure_reason;
};
constexpr auto describe_record(std::type_identity<CompressionResult>) {
  using R = CompressionResult;
  using describe::member;
  return describe::record(
      "CompressionResult", member("successful", &R::successful), member("failed", &R::failed),
      member("skipped", &R::skipped), member("total_files", &R::total_files),
      member("total_original_size", &R::total_original_size),
      member("total_compressed_size", &R::total_compressed_size), member("space_saved", &R::space_saved),
      member("average_compression_ratio", &R::average_compression_ratio, describe::Finite{}),
      member("failure_reason", &R::failure_reason));
}

// The payload of "compression-progress": how many of the run's files are done.
struct CompressionProgress {
  std::uint32_t files_completed = 0;
  std::uint32_t total_files = 0;
};
constexpr auto describe_record(std::type_identity<CompressionProgress>) {
  using R = CompressionProgress;
  using describe::member;
  return describe::record("CompressionProgress", member("files_completed", &R::files_completed),
                          member("total_files", &R::total_files));
}

// The payload of "compression-complete", computed from the history rows of the run.
struct CompressionSummary {
  std::uint32_t total_files = 0;
  std::uint32_t successful = 0;
  std::uint32_t failed = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t total_compressed_size = 0;
  double space_saved_percentage = 0.0;
};
constexpr auto describe_record(std::type_identity<CompressionSummary>) {
  using R = CompressionSummary;
  using describe::member;
  return describe::record("CompressionSummary", member("total_files", &R::total_files),
                          member("successful", &R::successful), member("failed", &R::failed),
                          member("total_original_size", &R::total_original_size),
                          member("total_compressed_size", &R::total_compressed_size),
                          member("space_saved_percentage", &R::space_saved_percentage, describe::Finite{}));
}

// Totals over every compression the history remembers.
struct CompressionPerformanceStats {
  std::uint32_t total_compressions = 0;
  std::uint32_t successful_compressions = 0;
  std::uint32_t failed_compressions = 0;
  std::uint64_t total_original_size = 0;
  std::uint64_t total_compressed_size = 0;
  double overall_compression_ratio = 0.0;
  std::uint64_t space_saved_bytes = 0;
};
constexpr auto describe_record(std::type_identity<CompressionPerformanceStats>) {
  using R = CompressionPerformanceStats;
  using describe::member;
  return describe::record(
      "CompressionPerformanceStats", member("total_compressions", &R::total_compressions),
      member("successful_compressions", &R::successful_compressions),
      member("failed_compressions", &R::failed_compressions),
      member("total_original_size", &R::total_original_size),
      member("total_compressed_size", &R::total_compressed_size),
      member("overall_compression_ratio", &R::overall_compression_ratio, describe::Finite{}),
      member("space_saved_bytes", &R::space_saved_bytes));
}

// Ratios and percentages are written as null in the impossible case that they are not finite.
using describe::to_json;
// The JSON of a progress event.
inline Json progress_payload(std::uint32_t files_completed, std::uint32_t total_files) {
  return to_json(CompressionProgress{files_completed, total_files});
}

// Builds the performance statistics from the four totals of the history.
CompressionPerformanceStats make_performance_stats(std::uint32_t total, std::uint32_t successful,
                                                   std::uint64_t original, std::uint64_t compressed);

using ProgressCallback = std::function<void(std::uint32_t files_completed, std::uint32_t total_files)>;

// The reporter thread's body: every 100 ms it reads the completed counter and reports when
// the count changed or more than 0.5 s passed since the last report. It ends when the
// cancel flag is set or when the run that owns it asks it to stop (the run stops it after
// its stages, so no report follows the end of the run).
void progress_reporter(std::stop_token stop, state::SharedFlag cancel,
                       std::shared_ptr<std::atomic<std::uint32_t>> completed, ProgressCallback callback,
                       std::uint32_t total_files);

}  // namespace services::compression
