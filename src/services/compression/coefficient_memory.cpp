#include "services/compression/coefficient_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace services::compression {

namespace {

// The size of a transparent huge page on x86-64 and arm64 with 4 KiB pages.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

MemoryBlock map_block(std::size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return {};
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // One huge page more than asked, so that the block can start on a huge-page boundary;
  // the slack before and after it is given back at once.
  const std::size_t span = size + kHugePage;
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return {};
  auto* raw = static_cast<std::byte*>(p);
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  auto* start = raw + ((kHugePage - addr % kHugePage) % kHugePage);
  if (start > raw) ::munmap(raw, static_cast<std::size_t>(start - raw));
  if (std::byte* end = start + size; end < raw + span)
    ::munmap(end, static_cast<std::size_t>(raw + span - end));
  // Advice only: without transparent huge pages the block works the same, in small pages.
  ::madvise(start, size, MADV_HUGEPAGE);
  return {start, size};
}

void unmap_block(MemoryBlock block) noexcept {
  if (block.data) ::munmap(block.data, block.size);
}

CoefficientMemory::~CoefficientMemory() {
  for (const MemoryBlock& b : free_) unmap_block(b);
}

MemoryBlock CoefficientMemory::acquire(std::size_t bytes) noexcept {
  MemoryBlock too_small{};
  try {
    std::lock_guard lock(mutex_);
    auto fits = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->size >= bytes && (fits == free_.end() || it->size < fits->size)) fits = it;
    if (fits != free_.end()) {
      const MemoryBlock b = *fits;
      free_.erase(fits);
      return b;
    }
    if (!free_.empty()) {
      auto largest =
          std::max_element(free_.begin(), free_.end(),
                           [](const MemoryBlock& a, const MemoryBlock& b) { return a.size < b.size; });
      too_small = *largest;
      free_.erase(largest);
    }
  } catch (...) {
    // The lock could not be taken: a block of its own, outside the run's.
  }
  unmap_block(too_small);
  return map_block(bytes);
}

void CoefficientMemory::release(MemoryBlock block) noexcept {
  if (!block.data) return;
  try {
    std::lock_guard lock(mutex_);
    free_.push_back(block);
    return;
  } catch (...) {
    // No room to keep it: it goes back to the system.
  }
  unmap_block(block);
}

}  // namespace services::compression
