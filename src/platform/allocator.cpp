#include "platform/allocator.hpp"

#include <malloc.h>

namespace platform {

void tune_allocator() {
  // Free space at the top of a heap is given back only beyond 64 MiB; a heap grows by what
  // is asked plus 16 MiB (address space: pages are only backed once they are touched).
  // Fixing these also fixes the threshold above which a block gets a mapping of its own
  // (glibc would otherwise move it with every large free): 4 MiB, so the 1 MiB buffers of
  // the transfer code come from the heaps too.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  mallopt(M_TOP_PAD, 16 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace platform
