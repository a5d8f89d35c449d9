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
#include "core/state.hpp"
#include "util/channel.hpp"

namespace services::compression {

void discover_and_dedup_files(std::vector<FileInfoV2> files, util::Sender<FileInfoV2> sender,
                              services::db::Database db, state::SharedFlag cancel,
                              std::shared_ptr<std::atomic<std::uint32_t>> completed,
                              std::shared_ptr<std::atomic<std::uint32_t>> failed);

}  // namespace services::compression
