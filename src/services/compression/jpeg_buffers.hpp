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
};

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
