#pragma once
// A compression run: stage 1 (duplicate filter) as a task on the shell's pool, stage 2
// (the compression worker and its pool) and stage 3 (metadata writer) on threads of their
// own, and a progress reporter, linked by two bounded queues. The run is an operation of
// type "compression": its session holds a row per file (compressed, failed, or skipped as
// compressed before), beside the compression_metadata rows that stage 3 writes.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "records/history.hpp"
#include "services/compression/metadata_writer.hpp"
#include "services/compression/results.hpp"
#include "services/compression/types.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "core/task_pool.hpp"
#include "core/state.hpp"

namespace services::compression {

// What a run ends with: its result from the counters, and what it gave the history.
struct PipelineOutcome {
  CompressionResult result;
  RunHistory history;
};

// Removes stale temporary files from the output folder tree, runs the three stages inside
// `run`'s session (opened with the output folder and the settings; each file's outcome
// recorded in it, and finished when the stages have ended) and answers the run's result
// from its counters. Progress goes to the page as "compression-progress" through the run.
// Err: the text of a failure to start the compression threads (the queues are then closed,
// the stages already started end, and the session is finished as failed).
std::expected<PipelineOutcome, std::string> run_compression_pipeline(std::vector<FileInfoV2> files,
                                                                     const std::string& output_folder,
                                                                     const PipelineSettings& settings,
                                                                     services::operation::OperationRun& run);

// The run's progress, sent after each finished file.
inline constexpr core::Event<CompressionProgress> kProgressEvent{"compression-progress"};

// Sends one "compression-progress" event through the run; a failed send is logged.
void emit_compression_progress(const services::operation::OperationRun& run, std::uint32_t files_completed,
                               std::uint32_t total_files);

// The summary of one run's history rows, those it could not store included.
CompressionSummary get_session_stats(const RunRowTotals& rows);

// The result of a run from its final counters (also used for the empty run).
CompressionResult make_result(std::uint32_t completed, std::uint32_t failed, std::uint32_t total,
                              std::uint64_t original, std::uint64_t compressed);

}  // namespace services::compression
