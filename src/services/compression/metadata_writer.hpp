#pragma once
// Stage 3 of a compression run: receives the successful results of stage 2, writes each
// source's MD5 into its output's EXIF comment, removes stray "._" companions, and stores
// the history rows in batches of up to 300 in one transaction each.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/history.hpp"
#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "core/state.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"

namespace services::compression {

inline constexpr std::size_t kMetadataBatchSize = 300;

// The compressed files whose history rows could not be stored, not even by the retry, and
// the database's error of the first batch that failed. Only the metadata thread writes it;
// the run reads it after joining that thread.
struct UnrecordedHistory {
  std::vector<records::CompressionMetadata> records;
  std::string error;
};

struct MetadataWorkerContext {
  util::Receiver<CompressedFileResult> results;
  services::db::Database db;
  state::SharedFlag cancel;
  std::shared_ptr<UnrecordedHistory> unrecorded = std::make_shared<UnrecordedHistory>();
};

void metadata_worker(MetadataWorkerContext ctx);

// Processes and stores the buffered results and empties the buffer. A batch the database
// refuses is tried once more; if that fails too, its records go to `ctx.unrecorded`.
void flush_metadata_batch(MetadataWorkerContext& ctx, std::vector<CompressedFileResult>& buffer);

// A history record of one compression, not yet successful: fresh id, timestamp = now,
// the settings map as compact JSON ("{}" when empty), every optional value absent.
records::CompressionMetadata new_compression_metadata(std::string input_file_path,
                                                      std::string output_file_path,
                                                      std::string input_md5_hash,
                                                      const std::map<std::string, Json>& settings,
                                                      std::uint64_t original_size, std::int64_t now);

// One successful record per result, in order.
std::vector<records::CompressionMetadata> build_metadata_entries(
    const std::vector<CompressedFileResult>& results, std::int64_t now);

}  // namespace services::compression
