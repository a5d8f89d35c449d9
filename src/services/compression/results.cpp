#include "services/compression/results.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace services::compression {

CompressionPerformanceStats make_performance_stats(std::uint32_t total, std::uint32_t successful,
                                                   std::uint64_t original, std::uint64_t compressed) {
  CompressionPerformanceStats s;
  s.total_compressions = total;
  s.successful_compressions = successful;
  s.failed_compressions = total >= successful ? total - successful : 0;
  s.total_original_size = original;
  s.total_compressed_size = compressed;
  // Outputs larger than their inputs save nothing: the saving is floored at 0 rather than
  // wrapping, and the ratio then shows the (negative) share.
  s.space_saved_bytes = original > compressed ? original - compressed : 0;
  s.overall_compression_ratio = original == 0
                                    ? 0.0
                                    : (static_cast<double>(original) - static_cast<double>(compressed)) /
                                          static_cast<double>(original) * 100.0;
  return s;
}

void progress_reporter(std::stop_token stop, state::SharedFlag cancel,
                       std::shared_ptr<std::atomic<std::uint32_t>> completed, ProgressCallback callback,
                       std::uint32_t total_files) {
  using clock = std::chrono::steady_clock;
  std::uint32_t last_count = 0;
  auto last_report = clock::now();
  std::mutex m;
  std::condition_variable_any cv;
  while (!cancel->load()) {
    {
      // Sleeps 100 ms, waking at once when the run asks the reporter to stop.
      std::unique_lock lock(m);
      cv.wait_for(lock, stop, std::chrono::milliseconds(100), [] { return false; });
      if (stop.stop_requested()) return;
    }
    std::uint32_t c = completed->load();
    auto now = clock::now();
    if (c == last_count && now - last_report <= std::chrono::milliseconds(500)) continue;
    callback(c, total_files);
    last_report = now;
    last_count = c;
  }
}

}  // namespace services::compression
