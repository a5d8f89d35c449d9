#pragma once
// A compression run: stage 1 (duplicate filter) as a task on the shell's pool, stage 2
// (the compression worker and its pool) and stage 3 (metadata writer) on threads of their
// own, and a progress reporter, linked by two bounded queues.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "records/history.hpp"
#include "services/compression/metadata_writer.hpp"
#include "services/compression/results.hpp"
#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "core/task_pool.hpp"
#include "core/state.hpp"

namespace services::compression {

// What a run ends with: its result from the counters, and what it gave the history.
struct PipelineOutcome {
  CompressionResult result;
  RunHistory history;
};

// Removes stale temporary files from the output folder tree, runs the three stages and
// answers the run's result from its counters. Err: the text of a failure to start the
// compression threads (the queues are then closed and the stages already started end).
std::expected<PipelineOutcome, std::string> run_compression_pipeline(
    std::vector<FileInfoV2> files, const std::string& output_folder, const PipelineSettings& settings,
    const services::db::Database& db, const state::SharedFlag& cancel, ProgressCallback progress,
    core::TaskPool& tasks);

// The summary of one run's history rows, those it could not store included.
CompressionSummary get_session_stats(const RunRowTotals& rows);

// The result of a run from its final counters (also used for the empty run).
CompressionResult make_result(std::uint32_t completed, std::uint32_t failed, std::uint32_t total,
                              std::uint64_t original, std::uint64_t compressed);

}  // namespace services::compression
