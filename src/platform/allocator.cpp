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

void tune_allocator_for_window() {
  // Every task-pool thread gets a heap of its own (glibc makes up to eight per core), and a
  // heap of a thread is at most 64 MiB: under the 64 MiB threshold above its top would never
  // be given back, and release_free_memory does not reach the top of a thread's heap either.
  // So the top goes back beyond 1 MiB, keeping 1 MiB, which is room for the transfer code's
  // 1 MiB buffers. The 4 MiB mapping threshold stays fixed: an answer's text of many MB gets a
  // mapping of its own, which goes back whole when it is freed (a threshold left to glibc
  // would rise to the size of the last such block freed and put the next ones in the heaps).
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

void release_free_memory() { malloc_trim(0); }

}  // namespace platform
