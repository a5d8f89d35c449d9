#pragma once
// Stage 2 of a compression run: takes discovered files from the stage-1 queue, gathers
// them into batches whose size follows the running average compression time, compresses
// each batch in parallel on a pool of "compress-{i}" threads and forwards every
// successful result to stage 3.
//
// The batch barrier: at most one batch is in flight, and the next batch is collected only
// after every result of the previous one has been sent. Inside a batch the largest files
// start first; results are still sent in batch order.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "services/compression/types.hpp"
#include "services/compression/coefficient_memory.hpp"
#include "services/compression/source_budget.hpp"
#include "services/compression/worker_pool.hpp"
#include "services/operation/run.hpp"
#include "core/state.hpp"
#include "util/channel.hpp"

namespace services::compression {

inline constexpr std::size_t kInputQueueCapacity = 5000;   // stage 1 -> stage 2
inline constexpr std::size_t kResultQueueCapacity = 2500;  // stage 2 -> stage 3

// Compression times of the successfully compressed files of one batch, in milliseconds.
// Pool threads append; the worker reads after the batch has completed.
class BatchTimes {
 public:
  void push(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    ms_.push_back(ms);
  }
  std::vector<std::uint64_t> take() {
    std::lock_guard lock(mutex_);
    return std::move(ms_);
  }
  // The file the batch waits for: its largest, which starts first. Set before the batch runs.
  void set_lead(const FileInfoV2* file) { lead_ = file; }
  bool leads(const FileInfoV2& file) const { return &file == lead_; }

 private:
  std::mutex mutex_;
  std::vector<std::uint64_t> ms_;
  const FileInfoV2* lead_ = nullptr;
};

struct CompressionWorkerContext;

// Compresses one file of a batch; absent when it was skipped (cancellation) or failed.
using FileCompressor = std::function<std::optional<CompressedFileResult>(const CompressionWorkerContext&,
                                                                         BatchTimes&, const FileInfoV2&)>;
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct CompressionWorkerContext {
  util::Sender<CompressedFileResult> result_sender;
  util::Receiver<FileInfoV2> input_receiver;
  std::string output_folder;
  PipelineSettings settings;
  state::SharedFlag cancel_flag;
  RunCounters counters;
  // Smoothed per-file compression time in ms; read and written by the stage-2 thread only
  // (pool threads run only while that thread waits for the batch).
  std::uint64_t avg_compression_ms = 0;

  // Seams: compress_file and the steady clock unless a test puts others here.
  FileCompressor compress;
  SteadyClock now;

  // The run whose session records each failed file; none records nothing.
  const services::operation::OperationRun* run = nullptr;

  // The run's coefficient buffers, reused from photo to photo.
  std::unique_ptr<CoefficientMemory> memory = std::make_unique<CoefficientMemory>();
  // The room for whole sources that the run's photos hold at once (source_budget.hpp).
  std::unique_ptr<SourceBudget> source_budget = std::make_unique<SourceBudget>(kSourceBudgetBytes);

  // Declared last so that it stops first: no pool thread outlives the fields above.
  std::unique_ptr<WorkerPool> pool;
};

// "compress-{index}"
std::string compression_thread_name(std::size_t index);

// Builds the pool of settings.threads threads and the context around it, with
// compress_file and the steady clock as seams. Error: the system's text when a pool thread
// cannot be started (the moved-in queue ends are then dropped, which closes them).
std::expected<CompressionWorkerContext, std::string> build_compression_pool(
    util::Sender<CompressedFileResult> result_sender, util::Receiver<FileInfoV2> input_receiver,
    std::string output_folder, PipelineSettings settings, state::SharedFlag cancel_flag, RunCounters counters,
    const services::operation::OperationRun* run = nullptr);

// The stage-2 thread body. Returns at the end of input, on cancellation, or when stage 3
// has dropped its queue end. Dropping the context afterwards stops the pool and closes the
// result queue for stage 3.
void compression_worker(CompressionWorkerContext& ctx);

// Batch size for an average compression time (ms): below 1000: 20; below 3000: 12;
// below 5000: 8; otherwise 4.
std::size_t batch_size_for(std::uint64_t avg_ms);

// The smoothed average after a batch: the batch mean when the average is 0, otherwise
// (mean + 9 * average) / 10, in integer arithmetic. An empty batch leaves it unchanged.
std::uint64_t updated_average(std::uint64_t avg_ms, const std::vector<std::uint64_t>& batch_ms);

// The order in which the files of a batch are started: by the size the discovery
// recorded, largest first, files of equal size in batch order.
std::vector<std::size_t> largest_first(const std::vector<FileInfoV2>& batch);

// The thermal-throttling warning goes with a progress line when the average is above 8 s
// and at least four batches are done.
bool throttling_suspected(std::uint64_t avg_ms, std::uint32_t batches);

}  // namespace services::compression
