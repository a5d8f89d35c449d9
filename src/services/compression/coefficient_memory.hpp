#pragma once
// Memory for the whole-image coefficient buffers of JPEG coding.
//
// Progressive and Huffman-optimised encoding (and progressive decoding) keep every DCT
// coefficient of a photo: tens of megabytes, allocated and freed again for each photo. Taken
// from the system fresh each time, every page of them is faulted in and zeroed on first use,
// and the threads of a batch queue on the process's address-space lock while they do so. The
// blocks handed out here are mapped for transparent huge pages, and a CoefficientMemory keeps
// the blocks its photos gave back, so the next photo of a run writes into pages that are
// already there.
#include <cstddef>
#include <mutex>
#include <vector>

namespace services::compression {

struct MemoryBlock {
  std::byte* data = nullptr;
  std::size_t size = 0;
};

// A fresh block of at least `bytes`, or an empty one when the system has no memory for it.
MemoryBlock map_block(std::size_t bytes) noexcept;
void unmap_block(MemoryBlock block) noexcept;

// The blocks of one compression run, shared by its threads. The blocks given back are
// unmapped when it goes.
class CoefficientMemory {
 public:
  CoefficientMemory() = default;
  ~CoefficientMemory();
  CoefficientMemory(const CoefficientMemory&) = delete;
  CoefficientMemory& operator=(const CoefficientMemory&) = delete;

  // The smallest free block of at least `bytes`, else a new one; empty when none can be had.
  // A free block too small for the request is unmapped when a new one is mapped, so that the
  // run holds no more blocks than it ever used at once.
  MemoryBlock acquire(std::size_t bytes) noexcept;
  // Gives a block from acquire() back for the next photo.
  void release(MemoryBlock block) noexcept;

 private:
  std::mutex mutex_;
  std::vector<MemoryBlock> free_;
};

}  // namespace services::compression
