/*
 * Drives the compression stage as a loop on one thread: collect a batch, run it on the pool, fold
 * its times into the average, send the results, then count and log. The average is the feedback
 * between rounds, since the times one batch records set how many files the next one asks for. Pool
 * threads touch the batch only inside run_all, so the loop reads results and times after it
 * returns, without locks of its own. Cancellation, the end of input and a closed result queue each
 * end the loop, and all three reach the closing log line.
 */
#include "services/compression/worker.hpp"

#include <algorithm>
#include <numeric>
#include <system_error>

#include <fmt/format.h>

#include "services/compression/compress_file.hpp"
#include "services/compression/log_target.hpp"
#include "core/log.hpp"

namespace services::compression {

namespace {

// Also bounds how long a cancellation can go unnoticed while the input queue is empty, since the
// flag is read after each timeout.
constexpr auto kReceiveTimeout = std::chrono::milliseconds(100);

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The cast truncates, so 9.9 s counts as 9 and the progress interval has passed only at a full 10
// s.
std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

std::string compression_thread_name(std::size_t index) { return fmt::format("compress-{}", index); }

// The bounds are exclusive: 999 gives 20 and 1000 gives 12. An average of 0, meaning nothing has
// been measured yet, also gives 20, so a run starts with the largest batch.
std::size_t batch_size_for(std::uint64_t avg_ms) {
  if (avg_ms < 1000) return 20;
  if (avg_ms < 3000) return 12;
  if (avg_ms < 5000) return 8;
  return 4;
}

// For example, an average of 900 and times of 2000 and 4000 give a mean of 3000 and a new average
// of (3000 + 8100) / 10 = 1110, which moves the next batch from 20 files to 12. One slow batch
// therefore shifts the size only gradually.
std::uint64_t updated_average(std::uint64_t avg_ms, const std::vector<std::uint64_t>& batch_ms) {
  if (batch_ms.empty()) return avg_ms;
  std::uint64_t sum = 0;
  for (auto ms : batch_ms) sum += ms;
  std::uint64_t mean = sum / batch_ms.size();
  // Without this case the first mean would be averaged with nine parts of zero and come out at a
  // tenth of its value.
  if (avg_ms == 0) return mean;
  return (mean + 9 * avg_ms) / 10;
}

// Returns indices and leaves the batch itself in place, so results can still be stored by batch
// position. Sizes 5, 9, 9 give the order 1, 2, 0: the stable sort keeps the two equal files as
// they came.
std::vector<std::size_t> largest_first(const std::vector<FileInfoV2>& batch) {
  std::vector<std::size_t> order(batch.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return batch[a].size > batch[b].size; });
  return order;
}

bool throttling_suspected(std::uint64_t avg_ms, std::uint32_t batches) {
  return avg_ms > 8000 && batches >= 4;
}

// The pool is built before anything is moved into the context, so a failed thread start leaves no
// half-built context behind. Only std::system_error becomes an error value; other exceptions pass
// through to the caller.
std::expected<CompressionWorkerContext, std::string> build_compression_pool(
    util::Sender<CompressedFileResult> result_sender, util::Receiver<FileInfoV2> input_receiver,
    std::string output_folder, PipelineSettings settings, state::SharedFlag cancel_flag, RunCounters counters,
    const services::operation::OperationRun* run) {
  std::unique_ptr<WorkerPool> pool;
  try {
    pool = std::make_unique<WorkerPool>(settings.threads, compression_thread_name);
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Designated initializers must follow the order in which the fields are declared. The
  // coefficient memory and the source budget are not named here and take their default
  // initializers.
  CompressionWorkerContext ctx{
      .result_sender = std::move(result_sender),
      .input_receiver = std::move(input_receiver),
      .output_folder = std::move(output_folder),
      .settings = settings,
      .cancel_flag = std::move(cancel_flag),
      .counters = std::move(counters),
      .avg_compression_ms = 0,
      .compress = compress_file,
      .now = [] { return std::chrono::steady_clock::now(); },
      .run = run,
      .pool = std::move(pool),
  };
  return ctx;
}

void compression_worker(CompressionWorkerContext& ctx) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = ctx.now();
  Clock::time_point last_progress = started;
  std::uint32_t batches = 0;
  std::uint64_t files = 0;
  core::log::info(kLog, "⚡ STAGE 2: Compression worker thread started");

  auto cancelled = [&] { return ctx.cancel_flag->load(); };

  for (;;) {
    if (cancelled()) {
      core::log::warn(kLog, "⚡ STAGE 2: Cancelled before batch {} (processed {} files)", batches + 1, files);
      break;
    }

    // Collecting: up to n receive attempts of at most 100 ms each; a timeout uses one up.
    const std::size_t n = batch_size_for(ctx.avg_compression_ms);
    const Clock::time_point collect_start = ctx.now();
    std::vector<FileInfoV2> batch;
    batch.reserve(n);
    bool stop = false;
    for (std::size_t attempt = 0; attempt < n; ++attempt) {
      auto got = ctx.input_receiver.recv_for(kReceiveTimeout);
      if (got.status == util::RecvStatus::Item) {
        batch.push_back(std::move(*got.item));
      } else if (got.status == util::RecvStatus::Timeout) {
        // The flag is read only on a timeout. While files keep arriving, the batch fills first and
        // a cancellation is seen at the top of a later round. Stopping here leaves the files
        // already gathered uncompressed.
        if (cancelled()) {
          core::log::warn(kLog, "⚡ STAGE 2: Cancelled during batch collection");
          stop = true;
          break;
        }
      } else {
        // The queue is closed. A partly filled batch is still compressed and sent; the next round
        // then finds the queue closed with an empty batch and stops.
        if (batch.empty()) {
          core::log::info(kLog, "⚡ STAGE 2: Input channel closed, no more files");
          stop = true;
        }
        break;
      }
    }
    if (stop) break;
    // Every attempt timed out but the queue is still open, so collect again. Past this point the
    // batch has at least one file, which order.front() below relies on.
    if (batch.empty()) continue;

    const std::size_t k = batch.size();
    const double collect_s = seconds(ctx.now() - collect_start);
    if (n != 20)
      core::log::info(kLog, "⚡ STAGE 2: Using adaptive batch size {} (avg compression: {}ms)", n,
                      ctx.avg_compression_ms);
    if (collect_s > 0.5)
      core::log::warn(kLog, "⚡ STAGE 2: Slow batch collection: {:.2f}s for {} files (queue starved?)",
                      collect_s, k);

    // Compressing: the whole batch in parallel, results kept in batch order. The pool
    // starts jobs in the order given, and the batch ends with its last file: the largest
    // files go first, so the small ones fill the threads while they run instead of a
    // large one starting last and running alone.
    const Clock::time_point compress_start = ctx.now();
    BatchTimes times;
    std::vector<std::optional<CompressedFileResult>> results(k);
    const std::vector<std::size_t> order = largest_first(batch);
    // The lead is recognised by its address, so the batch must not grow or be reordered from here
    // until the jobs are done.
    times.set_lead(&batch[order.front()]);
    // Thread time spent in the pool's jobs (the files, and the help idle threads give them),
    // against the pool's thread time over the batch: how much the batch barrier leaves the
    // threads idle.
    const auto busy_before = ctx.pool->busy_time();
    // Read from the real steady clock and not from ctx.now, because the pool measures its busy
    // time with that clock and the two are divided by each other below.
    const auto pool_start = Clock::now();
    ctx.pool->run_all(k, [&](std::size_t j) {
      const std::size_t i = order[j];
      // Each job writes only its own slot of a vector that is already at full size, so the slots
      // need no lock.
      results[i] = ctx.compress(ctx, times, batch[i]);
    });
    ctx.avg_compression_ms = updated_average(ctx.avg_compression_ms, times.take());
    const double compress_s = seconds(ctx.now() - compress_start);
    // The thread time available: 8 threads over 2 s make 16 thread-seconds, of which 12 busy ones
    // are logged as 75%.
    const double pool_s = seconds(Clock::now() - pool_start) * static_cast<double>(ctx.pool->thread_count());
    core::log::debug(kLog, "⚡ STAGE 2: Batch {} compressed: {} files in {:.2f}s, pool threads busy {:.1f}%",
                     batches + 1, k, compress_s,
                     pool_s > 0 ? seconds(ctx.pool->busy_time() - busy_before) / pool_s * 100.0 : 0.0);

    // Sending, in batch order; a closed stage-3 queue ends the worker after the counts.
    std::size_t present = 0;
    // Failed and skipped files leave an empty slot, which the sending loop passes over.
    for (const auto& r : results) present += r.has_value();
    const Clock::time_point send_start = ctx.now();
    bool downstream_closed = false;
    for (auto& r : results) {
      if (!r) continue;
      if (!ctx.result_sender.send(std::move(*r))) {
        core::log::warn(kLog, "⚡ STAGE 2: Channel closed, stopping compression worker");
        downstream_closed = true;
        break;
      }
    }
    const double send_s = seconds(ctx.now() - send_start);
    if (send_s > 0.1)
      core::log::warn(kLog, "⚡ STAGE 2: Slow result sending: {:.2f}s for {} files (downstream bottleneck?)",
                      send_s, present);

    batches += 1;
    // Counts every file of the batch, including those without a result, so the rates describe
    // files handled and not files compressed.
    files += k;
    if (downstream_closed) break;

    const Clock::time_point now = ctx.now();
    // Tested only between batches, so a batch that runs longer than 10 s delays the progress line
    // until it ends.
    if (whole_seconds(now - last_progress) >= 10) {
      const double overall = static_cast<double>(files) / seconds(now - started);
      const double batch_rate = static_cast<double>(k) / compress_s;
      if (throttling_suspected(ctx.avg_compression_ms, batches))
        core::log::warn(kLog,
                        "🔥 POSSIBLE THERMAL THROTTLING: Avg compression time {}ms > 8s. Consider "
                        "reducing thread count from {}",
                        ctx.avg_compression_ms, ctx.pool->thread_count());
      core::log::info(kLog,
                      "⚡ STAGE 2 PROGRESS: {} batches, {} files total ({:.1f} files/sec overall, "
                      "{:.1f} files/sec this batch, avg: {}ms/file)",
                      batches, files, overall, batch_rate, ctx.avg_compression_ms);
      last_progress = now;
    }
  }

  const double total_s = seconds(ctx.now() - started);
  core::log::info(kLog, "✅ STAGE 2 COMPLETED: {} batches, {} files in {:.2f}s ({:.1f} files/sec)", batches,
                  files, total_s, static_cast<double>(files) / total_s);
}

}  // namespace services::compression
