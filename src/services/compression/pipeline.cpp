#include "services/compression/pipeline.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "services/compression/cleanup.hpp"
#include "services/compression/dedup.hpp"
#include "services/compression/log_target.hpp"
#include "services/compression/metadata_writer.hpp"
#include "services/compression/worker.hpp"
#include "core/log.hpp"
#include "util/temp_file.hpp"

namespace services::compression {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kCommandLog = "lumenpost_lib::commands::compression";

// Runs `fn` on a thread and reports a throw as its failure text when joined.
class StageThread {
 public:
  template <class F>
  explicit StageThread(F&& fn)  // NOLINT(bugprone-forwarding-reference-overload): made from lambdas only
      : thread_([this, f = std::forward<F>(fn)]() mutable {
          try {
            f();
          } catch (const std::exception& e) {
            failure_ = e.what();
          } catch (...) {
            failure_ = "unknown failure";
          }
        }) {}
  // Joins and gives the failure text, or empty when the stage ended normally.
  std::string join() {
    thread_.join();
    return failure_;
  }

 private:
  std::string failure_;
  std::thread thread_;
};

// The settings a run was made with, as its session's config text.
std::string settings_text(const PipelineSettings& settings) {
  return Json{{"threads", settings.threads},
              {"jpeg_quality", settings.jpeg_quality},
              {"keep_metadata", settings.keep_metadata},
              {"progressive", settings.progressive}}
      .dump();
}

// Counts the session's rows (the counters when none is stored) and stores its final state.
void finish_session(services::operation::OperationRun& run, const RunCounters& counters, std::uint32_t total,
                    bool stage_failed) {
  const std::uint32_t completed = counters.completed_count->load();
  const std::uint32_t failed = counters.failed_count->load();
  const std::uint32_t succeeded = completed >= failed ? completed - failed : 0;
  run.count_files(total, succeeded, failed, 0);
  const auto& s = run.session();
  auto stored = run.finish({.succeeded = s.successful_files + s.skipped_files,
                            .failed = s.failed_files,
                            .stage_failed = stage_failed});
  if (!stored) core::log::warn(kLog, "Failed to update operation session: {}", stored.error());
}

}  // namespace

CompressionResult make_result(std::uint32_t completed, std::uint32_t failed, std::uint32_t total,
                              std::uint64_t original, std::uint64_t compressed) {
  CompressionResult r;
  r.successful = completed >= failed ? completed - failed : 0;
  r.failed = failed;
  r.total_files = total;
  r.total_original_size = original;
  r.total_compressed_size = compressed;
  r.space_saved = original > compressed ? original - compressed : 0;
  r.average_compression_ratio =
      original == 0 ? 100.0 : static_cast<double>(compressed) / static_cast<double>(original) * 100.0;
  return r;
}

void emit_compression_progress(const services::operation::OperationRun& run, std::uint32_t files_completed,
                               std::uint32_t total_files) {
  if (auto sent = run.emit(kProgressEvent, CompressionProgress{files_completed, total_files}); !sent)
    core::log::error(kCommandLog, "Failed to emit progress event: {}", sent.error());
}

std::expected<PipelineOutcome, std::string> run_compression_pipeline(std::vector<FileInfoV2> files,
                                                                     const std::string& output_folder,
                                                                     const PipelineSettings& settings,
                                                                     services::operation::OperationRun& run) {
  auto start = Clock::now();
  const auto total_files = static_cast<std::uint32_t>(files.size());
  const services::db::Database& db = run.db();
  const state::SharedFlag& cancel = run.cancel_flag();
  core::TaskPool& tasks = run.app().tasks();
  const services::operation::OperationRun* op = &run;
  ProgressCallback progress = [op](std::uint32_t completed, std::uint32_t total) {
    emit_compression_progress(*op, completed, total);
  };
  if (auto opened = run.open(
          records::OperationType::Compression,
          {.output_folder = output_folder, .config = settings_text(settings), .total_files = total_files});
      !opened)
    core::log::warn(kLog, "Failed to create operation session: {}", opened.error());
  RunCounters counters;
  auto history = std::make_shared<RunHistory>();
  core::log::info(kLog, "🚀 COMPRESSION PIPELINE STARTED");
  core::log::info(kLog, "📊 Pipeline Config: {} threads, quality: {}, total files: {}", settings.threads,
                  settings.jpeg_quality, total_files);
  // Temporary files of an earlier run that was killed would otherwise stay for ever.
  if (auto n = util::remove_stale_temp_files_below(output_folder); n > 0)
    core::log::info(kLog, "🧹 Removed {} stale temporary files from the output folder", n);

  auto [p1_tx, p1_rx] = util::make_channel<FileInfoV2>(kInputQueueCapacity);
  auto [p2_tx, p2_rx] = util::make_channel<CompressedFileResult>(kResultQueueCapacity);
  core::log::info(kLog, "📡 Pipeline channels created: P1 capacity: {}, P2 capacity: {}", kInputQueueCapacity,
                  kResultQueueCapacity);

  // Stage 1 on the shell's pool; its end (normal or not) is reported through the promise.
  core::log::info(kLog, "🔍 STAGE 1: Starting file discovery and duplicate checking");
  auto stage1_done = std::make_shared<std::promise<std::string>>();
  auto stage1_future = stage1_done->get_future();
  tasks.spawn("compression-stage-1", [files = std::move(files), tx = std::move(p1_tx), stage_db = db, cancel,
                                      completed = counters.completed_count, failed = counters.failed_count,
                                      stage1_done, op]() mutable {
    std::string failure;
    try {
      // The stage's own copy of the handle is moved in, so it is closed before the run hears
      // of the end.
      discover_and_dedup_files(std::move(files), std::move(tx), std::move(stage_db), cancel, completed,
                               failed, op);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    stage1_done->set_value(failure);
  });

  core::log::info(kLog, "⚡ STAGE 2: Starting compression worker with {} threads", settings.threads);
  auto ctx = build_compression_pool(std::move(p2_tx), std::move(p1_rx), output_folder, settings, cancel,
                                    counters, op);
  if (!ctx) {
    // The moved-in queue ends are gone: stage 1 sees a closed queue and ends; stage 3 was
    // never started. Wait for stage 1 so nothing of the run outlives the answer.
    p2_rx.reset();
    stage1_future.wait();
    finish_session(run, counters, total_files, true);
    return std::unexpected(ctx.error());
  }
  std::optional<StageThread> stage2;
  std::optional<StageThread> stage3;
  std::optional<std::jthread> reporter;
  try {
    stage2.emplace([c = std::move(*ctx)]() mutable {
      auto context = std::move(c);  // dropped when the thread ends: stops the pool, closes P2
      compression_worker(context);
    });
    core::log::info(kLog, "📝 STAGE 3: Starting metadata worker for batch DB updates");
    // Stage 3 is not told of a cancel: it records every file stage 2 finished, and ends when
    // stage 2, which stops at a cancel once its files in flight are done, closes the queue.
    // Ended early, it would leave those files compressed on disk but absent from the history
    // and from the cancelled run's figures.
    stage3.emplace([mctx = MetadataWorkerContext{std::move(p2_rx), db, state::new_shared_flag(), history, op,
                                                 counters.failed_count}]() mutable {
      metadata_worker(std::move(mctx));
    });
    if (progress)
      reporter.emplace(progress_reporter, cancel, counters.completed_count, std::move(progress), total_files);
  } catch (const std::system_error& e) {
    // A thread could not start: the queue ends it held are gone with it, so every stage
    // already started ends; wait for them, then answer.
    if (stage2) stage2->join();
    if (stage3) stage3->join();
    stage1_future.wait();
    finish_session(run, counters, total_files, true);
    return std::unexpected(std::string(e.what()));
  }

  bool stage_failed = false;
  if (auto failure = stage1_future.get(); !failure.empty()) {
    core::log::error(kLog, "❌ Discovery stage panicked: {}", failure);
    stage_failed = true;
  }
  auto t2 = Clock::now();
  if (auto failure = stage2->join(); !failure.empty()) {
    core::log::error(kLog, "❌ Compression stage panicked: {}", failure);
    stage_failed = true;
  }
  core::log::info(kLog, "⚡ STAGE 2: Compression worker finished after {:.2f}s", seconds_since(t2));
  auto t3 = Clock::now();
  if (auto failure = stage3->join(); !failure.empty()) {
    core::log::error(kLog, "❌ Metadata stage panicked: {}", failure);
    stage_failed = true;
  }
  core::log::info(kLog, "📝 STAGE 3: Metadata worker finished after {:.2f}s", seconds_since(t3));
  // The reporter belongs to this run: stop it now, so no progress follows the run's end.
  reporter.reset();

  std::uint32_t c = counters.completed_count->load();
  std::uint32_t f = counters.failed_count->load();
  std::uint64_t o = counters.original_bytes_total->load();
  std::uint64_t z = counters.compressed_bytes_total->load();
  CompressionResult result = make_result(c, f, total_files, o, z);
  double e = seconds_since(start);
  core::log::info(kLog, "🎉 COMPRESSION PIPELINE COMPLETED in {:.2f}s", e);
  core::log::info(kLog, "📊 FINAL STATS: {} successful, {} failed, {:.1f} files/sec overall",
                  result.successful, f, e > 0 ? c / e : 0.0);
  core::log::info(kLog, "💾 SIZE STATS: {:.2f}MB → {:.2f}MB ({:.1f}% compression)", o / 1048576.0,
                  z / 1048576.0, 100.0 - result.average_compression_ratio);
  core::log::info(kLog, "🧹 Performing final cleanup of macOS metadata files...");
  if (auto n = cleanup_macos_metadata_files(output_folder); n > 0)
    core::log::info(kLog, "🧹 Cleaned up {} macOS metadata files from output directory", n);
  // Compressed files whose history rows are lost are compressed again next time: the run failed.
  finish_session(run, counters, total_files, stage_failed || !history->unrecorded.empty());
  // The session counted its skipped rows: the page tells those files apart from compressed ones.
  result.skipped = run.session().skipped_files;
  result.failure_reason = run.top_failure();
  return PipelineOutcome{result, std::move(*history)};
}

CompressionSummary get_session_stats(const RunRowTotals& rows) {
  CompressionSummary s;
  s.total_files = rows.rows;
  s.successful = rows.successful;
  s.failed = rows.rows - rows.successful;
  s.total_original_size = rows.original_bytes;
  s.total_compressed_size = rows.compressed_bytes;
  if (s.total_original_size > 0) {
    std::uint64_t saved =
        s.total_original_size > s.total_compressed_size ? s.total_original_size - s.total_compressed_size : 0;
    s.space_saved_percentage =
        static_cast<double>(saved) / static_cast<double>(s.total_original_size) * 100.0;
  }
  return s;
}

}  // namespace services::compression
