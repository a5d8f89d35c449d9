/*
 * Replaces libjpeg's handling of whole-image coefficient buffers, and its output destination, with
 * callbacks that keep both in memory the caller owns. use_array_memory hooks the memory manager:
 * requests only record sizes, realising them either lays all the buffers out in one block or
 * borrows the rows of a shared ArrayMemory, and each access then checks and zeroes rows on demand.
 * use_memory_dest installs a destination whose buffer doubles whenever it fills. Failures inside
 * the callbacks leave through libjpeg's error_exit, so the block and the output buffer stay with
 * their structs for the caller to release.
 */
#include "services/compression/jpeg_buffers.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <jerror.h>

namespace services::compression::codec {

namespace {

ArrayMemory& array_memory(j_common_ptr cinfo) { return *static_cast<ArrayMemory*>(cinfo->client_data); }

extern "C" jvirt_barray_ptr request_coefficients(j_common_ptr cinfo, int pool_id, boolean pre_zero,
                                                 JDIMENSION blocks_per_row, JDIMENSION rows,
                                                 JDIMENSION max_access) {
  if (pool_id != JPOOL_IMAGE) ERREXIT1(cinfo, JERR_BAD_POOL_ID, pool_id);
  ArrayMemory& m = array_memory(cinfo);
  if (m.realized || m.count == MAX_COMPONENTS) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
  // The handle given to the library points into m.arrays, so the ArrayMemory must stay at the same
  // address for as long as the object uses its buffers.
  CoefArray* a = &m.arrays[m.count++];
  *a = CoefArray{.rows = nullptr,
                 .rows_in_array = rows,
                 .blocks_per_row = blocks_per_row,
                 .max_access = max_access,
                 .first_undef_row = 0,
                 .pre_zero = pre_zero,
                 .zero_from = 0};
  return reinterpret_cast<jvirt_barray_ptr>(a);
}

extern "C" void realize_coefficients(j_common_ptr cinfo) {
  ArrayMemory& m = array_memory(cinfo);
  m.library_realize(cinfo);  // the library's own sample buffers
  // With nothing requested, `realized` stays false, so a later request is still accepted; once it
  // is set, a repeated call must not lay the rows out again.
  if (m.realized || m.count == 0) return;
  m.realized = true;
  if (m.shared != nullptr) {
    // The buffers must be the ones asked for, in number and size.
    const ArrayMemory& s = *m.shared;
    if (s.count != m.count) ERREXIT(cinfo, JERR_VIRTUAL_BUG);
    for (int i = 0; i < m.count; ++i) {
      CoefArray& a = m.arrays[i];
      const CoefArray& given = s.arrays[i];
      if (given.rows == nullptr || given.rows_in_array != a.rows_in_array ||
          given.blocks_per_row != a.blocks_per_row)
        ERREXIT(cinfo, JERR_VIRTUAL_BUG);
      // Only the row pointers are shared. first_undef_row stays with each object, so every decoder
      // tracks its own progress, and m.block stays empty, so give_back releases nothing here.
      a.rows = given.rows;
      a.zero_from = m.zero_from;
    }
    return;
  }
  if (!lay_out(m, m.cache)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 10);
}

extern "C" JBLOCKARRAY access_coefficients(j_common_ptr cinfo, jvirt_barray_ptr ptr, JDIMENSION start_row,
                                           JDIMENSION num_rows, boolean writable) {
  auto* a = reinterpret_cast<CoefArray*>(ptr);
  // The sum can wrap round in JDIMENSION; the end_row < start_row test below catches that.
  const JDIMENSION end_row = start_row + num_rows;
  if (a->rows == nullptr || end_row > a->rows_in_array || num_rows > a->max_access || end_row < start_row)
    ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);
  // Rows from first_undef_row on have not been written yet. With first_undef_row 4, a writer
  // asking for rows 4-5 moves it to 6, while one asking for rows 6-7 is refused.
  if (a->first_undef_row < end_row) {
    JDIMENSION undef_row = a->first_undef_row;
    if (undef_row < start_row) {
      if (writable) ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);  // a writer skipped rows
      undef_row = start_row;                                  // a reader may look ahead
    }
    // A reader doesn't advance the mark, so rows it sees as zeros are zeroed again when their
    // writer arrives.
    if (writable) a->first_undef_row = end_row;
    if (a->pre_zero && a->zero_from == 0) {
      for (; undef_row < end_row; ++undef_row)
        std::memset(a->rows[undef_row], 0, static_cast<std::size_t>(a->blocks_per_row) * sizeof(JBLOCK));
    } else if (a->pre_zero) {
      // A shared buffer: the coefficients before zero_from are another decoder's.
      const auto from = static_cast<std::size_t>(std::min(a->zero_from, DCTSIZE2));
      // With zero_from 1, coefficients 1-63 are cleared and coefficient 0 is kept; with 64, bytes
      // is 0 and the loop is skipped.
      const std::size_t bytes = (DCTSIZE2 - from) * sizeof(JCOEF);
      for (; bytes > 0 && undef_row < end_row; ++undef_row)
        for (JDIMENSION b = 0; b < a->blocks_per_row; ++b)
          std::memset(&a->rows[undef_row][b][from], 0, bytes);
    } else if (!writable) {
      ERREXIT(cinfo, JERR_BAD_VIRTUAL_ACCESS);  // a reader looking at rows never written
    }
  }
  return a->rows + start_row;
}

constexpr std::size_t kFirstOutputBuffer = std::size_t{1} << 20;

extern "C" void memory_dest_init(j_compress_ptr c) {
  auto* m = reinterpret_cast<MemoryDest*>(c->dest);
  // A buffer left from an earlier image on the same destination is reused at its grown capacity.
  if (m->data == nullptr) {
    m->data = static_cast<JOCTET*>(std::malloc(kFirstOutputBuffer));
    if (m->data == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 11);
    m->capacity = kFirstOutputBuffer;
  }
  m->pub.next_output_byte = m->data;
  m->pub.free_in_buffer = m->capacity;
}

// Called with the whole buffer full.
extern "C" boolean memory_dest_grow(j_compress_ptr c) {
  auto* m = reinterpret_cast<MemoryDest*>(c->dest);
  auto* bigger = static_cast<JOCTET*>(std::realloc(m->data, m->capacity * 2));
  // A failed realloc leaves the old buffer valid and still in m->data, so the owner can free it.
  if (bigger == nullptr) ERREXIT1(c, JERR_OUT_OF_MEMORY, 12);
  m->data = bigger;
  // Writing resumes after the bytes already held: a full 1 MiB buffer becomes 2 MiB, with the next
  // byte at offset 1 MiB and 1 MiB free.
  m->pub.next_output_byte = bigger + m->capacity;
  m->pub.free_in_buffer = m->capacity;
  m->capacity *= 2;
  return TRUE;
}

extern "C" void memory_dest_term(j_compress_ptr c) {
  auto* m = reinterpret_cast<MemoryDest*>(c->dest);
  // For example, 2,097,152 bytes of capacity with 500,000 free gives a size of 1,597,152.
  m->size = m->capacity - m->pub.free_in_buffer;
}

}  // namespace

bool lay_out(ArrayMemory& m, CoefficientMemory* cache) {
  // Each buffer: its row pointers, then its rows, both on cache-line boundaries. The sizes
  // cannot overflow: the pixel limit is checked before any buffer is asked for.
  constexpr std::size_t kAlign = 64;
  // Rounds up to a multiple of 64: 1 becomes 64, 64 stays, 65 becomes 128.
  auto rounded = [](std::size_t n) { return (n + kAlign - 1) / kAlign * kAlign; };
  std::size_t total = 0;
  for (int i = 0; i < m.count; ++i) {
    const CoefArray& a = m.arrays[i];
    total += rounded(a.rows_in_array * sizeof(JBLOCKROW)) +
             rounded(static_cast<std::size_t>(a.rows_in_array) * a.blocks_per_row * sizeof(JBLOCK));
  }
  m.block = cache ? cache->acquire(total) : map_block(total);
  if (m.block.data == nullptr) return false;
  std::byte* next = m.block.data;
  // This walk must advance by the same rounded sizes as the sum above, or the last buffer would
  // run past the block.
  for (int i = 0; i < m.count; ++i) {
    CoefArray& a = m.arrays[i];
    a.rows = reinterpret_cast<JBLOCKARRAY>(next);
    next += rounded(a.rows_in_array * sizeof(JBLOCKROW));
    const std::size_t row_bytes = static_cast<std::size_t>(a.blocks_per_row) * sizeof(JBLOCK);
    for (JDIMENSION r = 0; r < a.rows_in_array; ++r)
      a.rows[r] = reinterpret_cast<JBLOCKROW>(next + r * row_bytes);
    next += rounded(row_bytes * a.rows_in_array);
  }
  return true;
}

void use_array_memory(j_common_ptr cinfo, ArrayMemory& m, CoefficientMemory* cache) {
  // The library's realize function is saved before it is replaced below. Calling this twice on one
  // object would save our own function and make it call itself without end.
  m = ArrayMemory{.cache = cache,
                  .count = 0,
                  .arrays = {},
                  .realized = false,
                  .block = {},
                  .library_realize = cinfo->mem->realize_virt_arrays,
                  .shared = nullptr,
                  .zero_from = 0};
  cinfo->client_data = &m;
  cinfo->mem->request_virt_barray = request_coefficients;
  cinfo->mem->realize_virt_arrays = realize_coefficients;
  cinfo->mem->access_virt_barray = access_coefficients;
}

void give_back(ArrayMemory& m) {
  if (m.block.data == nullptr) return;
  if (m.cache)
    m.cache->release(m.block);
  else
    unmap_block(m.block);
  // Emptying the block makes a second call harmless; the row pointers in m.arrays are left as they
  // were and must not be followed any more.
  m.block = {};
}

void use_memory_dest(jpeg_compress_struct& c, MemoryDest& m) {
  // Any earlier `data` pointer is overwritten, so it must be freed or taken over first; the null
  // left here makes memory_dest_init allocate.
  m = MemoryDest{};
  m.pub.init_destination = memory_dest_init;
  m.pub.empty_output_buffer = memory_dest_grow;
  m.pub.term_destination = memory_dest_term;
  c.dest = &m.pub;
}

}  // namespace services::compression::codec
