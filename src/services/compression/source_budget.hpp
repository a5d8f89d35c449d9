#pragma once
// The bytes of whole source files that the photos of one compression run may hold in memory
// at once. A large progressive source is read whole so that its scans can be decoded apart
// (jpeg_chains.hpp); the budget bounds what all threads hold for that together, so the run's
// memory follows its batch and not its largest files. A source that does not fit is read by
// one decoder from the file, as any other.
#include <cstddef>
#include <mutex>

namespace services::compression {

// The budget of a run's pool: room for eight large camera photos at a time.
inline constexpr std::size_t kSourceBudgetBytes = std::size_t{256} << 20;

class SourceBudget {
 public:
  explicit SourceBudget(std::size_t bytes) : left_(bytes) {}
  SourceBudget(const SourceBudget&) = delete;
  SourceBudget& operator=(const SourceBudget&) = delete;

  // Takes `bytes` if that many are left.
  bool take(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    if (bytes > left_) return false;
    left_ -= bytes;
    held_ += bytes;
    if (held_ > peak_) peak_ = held_;
    return true;
  }
  void give_back(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    left_ += bytes;
    held_ -= bytes;
  }
  // The most bytes held at once so far.
  std::size_t peak() const noexcept {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t left_;
  std::size_t held_ = 0;
  std::size_t peak_ = 0;
};

}  // namespace services::compression
