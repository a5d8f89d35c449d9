#pragma once
// Stage 3 of a compression run: receives the successful results of stage 2, writes each
// source's MD5 into its output's EXIF comment (unless stage 2 wrote it with the output, or
// found that the output cannot take it), removes stray "._" companions, and stores the
// history rows in batches of up to 300 in one transaction each.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "records/history.hpp"
#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "core/state.hpp"
#include "util/channel.hpp"
#include "util/json.hpp"

namespace services::compression {

inline constexpr std::size_t kMetadataBatchSize = 300;

// The totals of the history rows one run made, stored or not: the run's summary counts
// these and nothing else, so another run's rows never enter it, whatever the clock says.
struct RunRowTotals {
  std::uint32_t rows = 0;
  std::uint32_t successful = 0;
  std::uint64_t original_bytes = 0;    // over all rows
  std::uint64_t compressed_bytes = 0;  // over the successful rows
  void add(const records::CompressionMetadata& row);
};

// What stage 3 of one run gave the history: the totals of its rows, the compressed files
// whose rows could not be stored, not even by the retry, and the database's error of the
// first batch that failed. Only the metadata thread writes it; the run reads it after
// joining that thread.
struct RunHistory {
  RunRowTotals totals;
  std::vector<records::CompressionMetadata> unrecorded;
  std::string error;
};

struct MetadataWorkerContext {
  util::Receiver<CompressedFileResult> results;
  services::db::Database db;
  state::SharedFlag cancel;
  std::shared_ptr<RunHistory> history = std::make_shared<RunHistory>();
  // The run whose session records each file of a batch (one commit per batch): success
  // with both sizes, or failed with the error its history row carries. None records nothing.
  const services::operation::OperationRun* run = nullptr;
  // The run's count of failed files: +1 per file whose history row records a failure (its
  // digest could not be written), so the run's answer agrees with its rows and its session.
  // None counts nothing.
  std::shared_ptr<std::atomic<std::uint32_t>> failed_count = nullptr;
};

void metadata_worker(MetadataWorkerContext ctx);

// Processes and stores the buffered results and empties the buffer. A batch the database
// refuses is tried once more; if that fails too, its records go to `ctx.history->unrecorded`.
// Every record built counts in `ctx.history->totals`.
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
