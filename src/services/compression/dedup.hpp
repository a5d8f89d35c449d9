#pragma once
// Stage 1 of a compression run: drops every file an earlier run compressed successfully
// (a compression_metadata row for its absolute path with success = 1) and sends the rest
// to stage 2. It holds the only sender of the stage-2 queue, so its end closes that queue.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "core/state.hpp"
#include "util/channel.hpp"

namespace services::compression {

// The reason stored with a file skipped because an earlier run compressed it.
inline constexpr const char* kAlreadyCompressedReason = "Already compressed (skipped)";

// With a `run`, each file dropped is recorded in its session: skipped as already compressed
// (in batches of kSkippedBatch, one commit each), or failed with the database's error.
inline constexpr std::size_t kSkippedBatch = 300;
void discover_and_dedup_files(std::vector<FileInfoV2> files, util::Sender<FileInfoV2> sender,
                              services::db::Database db, state::SharedFlag cancel,
                              std::shared_ptr<std::atomic<std::uint32_t>> completed,
                              std::shared_ptr<std::atomic<std::uint32_t>> failed,
                              const services::operation::OperationRun* run = nullptr);

}  // namespace services::compression
