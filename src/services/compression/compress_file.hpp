#pragma once
// Compressing one discovered photo into the run's output folder (stage 2, per file).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "services/compression/types.hpp"
#include "services/compression/worker.hpp"

namespace services::compression {

struct AdaptiveQuality {
  std::uint32_t quality;  // the quality used
  bool lowered;           // the setting was above the size-dependent value
};

// The quality for a file: the setting times a factor falling with the size in MiB (1.0
// below 5, 0.95 below 15, 0.90 below 30, 0.85 below 50, else 0.80), truncated, raised to
// at least 70, and never above the setting.
AdaptiveQuality adaptive_quality(std::uint32_t setting, std::uint64_t original_size);

// output_folder joined with relative_path. The relative path must stay inside the folder:
// an empty or absolute path, or one with a "." or ".." component, is refused
// ("invalid relative path: ...").
std::expected<std::filesystem::path, std::string> output_path_for(const std::string& output_folder,
                                                                  const std::string& relative_path);

// Compresses `file` into output_folder/relative_path with the run's settings: digests the
// source, picks the adaptive quality, encodes with the digest comment in the output's EXIF
// segment (the result tells whether it went in), and on success appends the time taken (ms)
// to `times` and adds to the counters. Absent when the cancel flag was already set
// (nothing counted) or when the file failed (logged, recorded in the run's session;
// failed and completed counted).
// A failure never leaves a partial file under the output name, and a file whose output
// would be the source itself fails without touching it.
std::optional<CompressedFileResult> compress_file(const CompressionWorkerContext& ctx, BatchTimes& times,
                                                  const FileInfoV2& file);

}  // namespace services::compression
