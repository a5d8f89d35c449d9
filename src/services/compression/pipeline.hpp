#pragma once
// A compression run: stage 1 (duplicate filter) as a task on the shell's pool, stage 2
// (the compression worker and its pool) and stage 3 (metadata writer) on threads of their
// own, and a progress reporter, linked by two bounded queues.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "services/compression/results.hpp"
#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "core/task_pool.hpp"
#include "core/state.hpp"

namespace services::compression {

// Runs the three stages and answers the run's result from its counters. Err: the text of
// a failure to start the compression threads (the queues are then closed and the stages
// already started end).
std::expected<CompressionResult, std::string> run_compression_pipeline(
    std::vector<FileInfoV2> files, const std::string& output_folder, const PipelineSettings& settings,
    const services::db::Database& db, const state::SharedFlag& cancel, ProgressCallback progress,
    core::TaskPool& tasks);

// The summary of the rows written since `since` (Unix seconds).
std::expected<CompressionSummary, std::string> get_session_stats(const services::db::Database& db, std::int64_t since);

// The result of a run from its final counters (also used for the empty run).
CompressionResult make_result(std::uint32_t completed, std::uint32_t failed, std::uint32_t total,
                              std::uint64_t original, std::uint64_t compressed);

}  // namespace services::compression
