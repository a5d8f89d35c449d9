#pragma once
// The records that travel through a compression run: the discovered file that stage 1
// hands to stage 2, the run settings, the per-file result that stage 2 hands to stage 3,
// and the run's shared counters.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "records/discovery.hpp"

namespace services::compression {

// One discovered file, as discovery made it.
using FileInfoV2 = records::FileInfoV2;

// The settings of one run, copied by value into the worker.
struct PipelineSettings {
  std::size_t threads = 0;  // pool size; 0 takes one thread per logical processor
  std::uint32_t jpeg_quality = 80;
  bool keep_metadata = true;
  bool progressive = false;
};

// Where the digest comment of a compressed file stands when stage 3 takes it.
enum class DigestState {
  Pending,  // not in the output yet: stage 3 writes it
  Written,  // the output was written with it
  Refused,  // the output cannot take it (digest_refusal tells why)
};

// One successfully compressed file.
struct CompressedFileResult {
  std::string input_path;
  std::string output_path;
  std::string md5_hash;  // of the source file's bytes, 32 lower-case hex digits
  std::uint64_t original_size = 0;
  std::uint64_t compressed_size = 0;  // without the digest comment's bytes
  std::string file_name;
  DigestState digest = DigestState::Pending;
  std::string digest_refusal{};
};

// The counters of one run, shared by stage 1, stage 2, the progress reporter and the run.
// No ordering between them is promised; the run reads final values after the joins.
struct RunCounters {
  // +1 per file stage 2 finished (success or failure) and per file stage 1 found compressed.
  std::shared_ptr<std::atomic<std::uint32_t>> completed_count =
      std::make_shared<std::atomic<std::uint32_t>>(0);
  // +1 per file whose compression failed and per file whose duplicate check failed.
  std::shared_ptr<std::atomic<std::uint32_t>> failed_count = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Sums over the successfully compressed files, in bytes.
  std::shared_ptr<std::atomic<std::uint64_t>> original_bytes_total =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> compressed_bytes_total =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace services::compression
