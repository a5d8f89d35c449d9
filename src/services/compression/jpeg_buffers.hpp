#pragma once
// Where libjpeg keeps a photo's coefficients and writes its output, when the compression
// needs them outside the library: the whole-image coefficient buffers in blocks of a
// CoefficientMemory (readable by other threads' encoders once every row is written), and an
// encoder's output in memory.
#include <cstddef>
#include <cstdio>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "services/compression/coefficient_memory.hpp"

namespace services::compression::codec {

// A whole-image coefficient buffer, in place of the library's own: the same rules of access
// (rows are defined in order as they are written; a buffer asked for pre-zeroed reads as
// zeros until written), held in memory alone, in a block from a CoefficientMemory. Once every
// row is written, reading it changes nothing, so threads may read it at once.
struct CoefArray {
  JBLOCKARRAY rows;  // null until the buffers are realised
  JDIMENSION rows_in_array;
  JDIMENSION blocks_per_row;
  JDIMENSION max_access;
  JDIMENSION first_undef_row;
  boolean pre_zero;
  // Where pre-zeroing starts in each block: 0 for whole blocks; more in a buffer shared by
  // several decoders, which must not zero the coefficients that another one fills.
  int zero_from;
};

// The coefficient buffers of one libjpeg object, found through its client_data, in the order
// asked for (the library asks for one per component, in component order). The buffers and
// their row pointers live here and in the block, outside the library's pools, so they stay
// readable until the block is given back.
struct ArrayMemory {
  CoefficientMemory* cache;
  int count;
  CoefArray arrays[MAX_COMPONENTS];
  bool realized;
  MemoryBlock block;
  void (*library_realize)(j_common_ptr);
  // Set before the buffers are realised: the object's buffers are these, laid out already,
  // which several objects fill at once (each its own coefficients), and pre-zeroing starts at
  // coefficient `zero_from` of each block; this one owns no block then.
  const ArrayMemory* shared;
  int zero_from;
};

// Lays out `m`'s buffers (as asked for, m.count of them) in one block from `cache` (none: a
// block of its own). False when no memory is left.
bool lay_out(ArrayMemory& m, CoefficientMemory* cache);

// A start-of-frame marker code (DHT, JPG and DAC share the range without being frames).
inline bool is_frame_marker(JOCTET m) {
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Puts the object's coefficient buffers into `m`. Right after jpeg_create_*: before any
// buffer is asked for.
void use_array_memory(j_common_ptr cinfo, ArrayMemory& m, CoefficientMemory* cache);

// After jpeg_destroy_*: the block goes back for the next photo.
void give_back(ArrayMemory& m);

// An encoder's output in a growing malloc'd buffer. The owner frees `data` in every case,
// also after a failure in the middle.
struct MemoryDest {
  jpeg_destination_mgr pub;
  JOCTET* data;
  std::size_t capacity;
  std::size_t size;  // set when the encoder finishes
};

// Makes `m` the encoder's destination. Before jpeg_start_compress or jpeg_write_coefficients.
void use_memory_dest(jpeg_compress_struct& c, MemoryDest& m);

}  // namespace services::compression::codec
