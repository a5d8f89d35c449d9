/*
 * Walks the discovered files in order and asks the database about each by absolute path: a file
 * already compressed is skipped, one whose lookup fails is counted as failed, and the rest move
 * into the channel for compression. completed and failed are advanced here just for files that end
 * in this stage. The function owns the sender, so returning by any path closes the queue.
 */
#include "services/compression/dedup.hpp"

#include <chrono>

#include "services/compression/log_target.hpp"
#include "core/log.hpp"

namespace services::compression {

void discover_and_dedup_files(std::vector<FileInfoV2> files, util::Sender<FileInfoV2> sender,
                              services::db::Database db, state::SharedFlag cancel,
                              std::shared_ptr<std::atomic<std::uint32_t>> completed,
                              std::shared_ptr<std::atomic<std::uint32_t>> failed,
                              const services::operation::OperationRun* run) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  std::uint32_t examined = 0, duplicates = 0, db_errors = 0, sent = 0;
  std::vector<records::OperationFile> skipped;
  // Dereferences run, so callers check it first. The batch is cleared even when storing failed, so
  // those records are not tried again.
  auto store_skipped = [&] {
    if (auto stored = run->record_all(skipped); !stored)
      core::log::warn(kLog, "🔍 STAGE 1: Failed to record {} skipped files: {}", skipped.size(),
                      stored.error());
    skipped.clear();
  };

  for (auto& file : files) {
    if (cancel->load()) {
      core::log::warn(kLog, "❌ STAGE 1: Cancelled after processing {} files", examined);
      if (run) store_skipped();
      return;  // the sender goes with the task, which closes the queue for stage 2
    }
    ++examined;
    auto compressed = db.is_file_compressed(file.absolute_path);
    if (!compressed) {
      core::log::error(kLog, "🔍 STAGE 1: Database error checking file {}: {}", file.file_name,
                       compressed.error().message);
      ++db_errors;
      if (run)
        (void)run->record(records::OperationFile::failed(run->session_id(), file.file_name,
                                                         file.absolute_path, compressed.error().message,
                                                         file.size, run->now()));
      // Both counters move: a failed file is finished with too, and it is not sent on to stage 2,
      // which counts the files it handles.
      failed->fetch_add(1);
      completed->fetch_add(1);
      continue;
    }
    if (*compressed) {
      ++duplicates;
      if (run) {
        skipped.push_back(records::OperationFile::skipped(run->session_id(), file.file_name,
                                                          file.absolute_path, kAlreadyCompressedReason,
                                                          file.size, run->now()));
        // With 301 skipped files and no early return, 300 are stored here and the last one after
        // the loop.
        if (skipped.size() >= kSkippedBatch) store_skipped();
      }
      completed->fetch_add(1);
      if (duplicates % 100 == 0) core::log::debug(kLog, "🔍 STAGE 1: Found {} duplicates so far", duplicates);
      continue;
    }
    // file is moved from here, so only the counters are used below. A refused send ends the loop,
    // and skipped records still waiting are stored after it.
    if (!sender.send(std::move(file))) {
      core::log::warn(kLog, "❌ STAGE 1: Channel closed, stopping discovery at file {}", examined);
      break;
    }
    ++sent;
    if (examined % 500 == 0) {
      double e = elapsed();
      core::log::info(
          kLog, "🔍 STAGE 1: Processed {} files ({:.1f} files/sec), {} duplicates, {} queued for compression",
          examined, e > 0 ? examined / e : 0.0, duplicates, sent);
    }
  }
  if (run) store_skipped();
  double e = elapsed();
  core::log::info(kLog, "✅ STAGE 1 COMPLETED: {} files processed in {:.2f}s ({:.1f} files/sec)", examined, e,
                  e > 0 ? examined / e : 0.0);
  core::log::info(kLog, "📊 STAGE 1 STATS: {} duplicates skipped, {} DB errors, {} sent to compression",
                  duplicates, db_errors, sent);
}

}  // namespace services::compression
