/*
 * Takes finished compression results off a channel, gathers them into batches and stores a history
 * row for each. The worker loop owns the buffer and decides when to flush it: when it is full,
 * after about five seconds, or at the end of the run. A flush first settles the EXIF digests in
 * parallel on a shared pool, because a write that failed with an I/O error changes the row, then
 * inserts the rows and records the session files. Totals and rows that could not be stored go into
 * the context's history, through which they reach the rest of the run.
 */
#include "services/compression/metadata_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "services/compression/cleanup.hpp"
#include "services/compression/log_target.hpp"
#include "services/compression/worker_pool.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace services::compression {
namespace {

using Clock = std::chrono::steady_clock;

// Items per second, or 0 when no time was measured, so that a very quick batch doesn't divide by
// zero.
double rate(double n, double secs) { return secs > 0 ? n / secs : 0.0; }

// Rows carry wall-clock seconds; the durations in this file use the steady clock instead, which
// clock adjustments don't disturb.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The process-wide pool of the EXIF writes: one thread per logical processor, started on
// first use and kept for the life of the process (it is shared by every run).
WorkerPool& exif_pool() {
  // The pointer is released from its owner, so the pool is not destroyed at exit. Initialization
  // of a function-local static is thread-safe, so concurrent first callers get the same pool.
  static WorkerPool* pool =
      std::make_unique<WorkerPool>(0, [](std::size_t i) { return fmt::format("exif-{}", i); }).release();
  return *pool;
}

// Removes the "._" companion of a file whose comment was written.
void remove_companion(const std::string& output_path) {
  // For "/a/b.jpg" the companion is "/a/._b.jpg". A bare file name has an empty parent path and is
  // left alone, as is a path that isn't valid UTF-8.
  std::filesystem::path p(output_path);
  std::string folder = p.parent_path().string();
  std::string name = p.filename().string();
  if (folder.empty() || name.empty() || !util::is_valid_utf8(folder) || !util::is_valid_utf8(name)) return;
  std::string companion = folder + "/._" + name;
  struct stat st {};
  // A file without a companion ends here without a log line. lstat looks at the entry itself, so a
  // dangling symbolic link is still found and removed.
  if (::lstat(companion.c_str(), &st) != 0) return;
  if (::unlink(companion.c_str()) == 0)
    core::log::debug(kLog, "🧹 Cleaned up macOS metadata file: {}", companion);
  else
    core::log::warn(kLog, "Failed to remove macOS metadata file {}: {}", companion, std::strerror(errno));
}

// Removes the "._" files directly in one folder (no subfolders).
void clean_batch_folder(const std::string& output_path) {
  std::string folder = std::filesystem::path(output_path).parent_path().string();
  if (folder.empty() || !util::is_valid_utf8(folder)) return;
  std::uint32_t count = cleanup_macos_metadata_files_in_folder(folder);
  if (count > 0)
    core::log::debug(kLog, "🧹 Cleaned up {} macOS metadata files during batch processing", count);
}

// The batch's files in the run's session, beside their history rows.
void record_session_files(const services::operation::OperationRun& run,
                          const std::vector<CompressedFileResult>& results,
                          const std::vector<records::CompressionMetadata>& rows) {
  // `rows[i]` must describe `results[i]`: the outcome and the error come from the row, names and
  // sizes from the result. The caller keeps both in the same order and of the same length.
  std::vector<records::OperationFile> files;
  files.reserve(results.size());
  const std::int64_t now = run.now();
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    if (rows[i].success)
      files.push_back(records::OperationFile::success(run.session_id(), r.file_name, r.input_path,
                                                      r.original_size, r.compressed_size, now));
    else
      files.push_back(records::OperationFile::failed(run.session_id(), r.file_name, r.input_path,
                                                     rows[i].error_message.value_or(""), r.original_size,
                                                     now));
  }
  // A failure here is only logged; the history rows are stored separately and are not undone.
  if (auto stored = run.record_all(files); !stored)
    core::log::warn(kLog, "📝 STAGE 3: Failed to record {} files in the operation session: {}", files.size(),
                    stored.error());
}

}  // namespace

// Failed rows count towards the original bytes but not the compressed ones. A row of 1000 bytes
// compressed to 400 and a failed one of 500 add 2 rows, 1 success, 1500 original and 400
// compressed bytes.
void RunRowTotals::add(const records::CompressionMetadata& row) {
  ++rows;
  original_bytes += row.original_size;
  if (row.success) {
    ++successful;
    compressed_bytes += row.compressed_size.value_or(0);
  }
}

// The row starts out as a failure without a compressed size: a caller whose file went well has to
// set the outcome itself.
records::CompressionMetadata new_compression_metadata(std::string input_file_path,
                                                      std::string output_file_path,
                                                      std::string input_md5_hash,
                                                      const std::map<std::string, Json>& settings,
                                                      std::uint64_t original_size, std::int64_t now) {
  records::CompressionMetadata m;
  m.id = util::uuid_v4();
  m.input_file_path = std::move(input_file_path);
  m.output_file_path = std::move(output_file_path);
  m.input_md5_hash = std::move(input_md5_hash);
  Json config = Json::object();
  for (const auto& [k, v] : settings) config[k] = v;
  // Compact JSON, "{}" for no settings. With the replace handler, invalid UTF-8 in a setting
  // becomes a replacement character; the default handler would throw.
  m.compression_config = config.dump(-1, ' ', false, Json::error_handler_t::replace);
  m.original_size = original_size;
  m.timestamp = now;
  m.success = false;
  return m;
}

// Gives one row per result in the same order, which the flush relies on when it matches rows to
// files by index. All are marked successful here; the flush turns those with an I/O failure back
// afterwards.
std::vector<records::CompressionMetadata> build_metadata_entries(
    const std::vector<CompressedFileResult>& results, std::int64_t now) {
  std::vector<records::CompressionMetadata> out;
  out.reserve(results.size());
  for (const auto& r : results) {
    auto m = new_compression_metadata(r.input_path, r.output_path, r.md5_hash, {}, r.original_size, now);
    m.compressed_size = r.compressed_size;
    // Percentage of the original size that remains: 250 bytes out of 1000 give 25.0. An empty
    // original counts as 100.0, which avoids a division by zero.
    m.compression_ratio = r.original_size == 0 ? 100.0
                                               : static_cast<double>(r.compressed_size) /
                                                     static_cast<double>(r.original_size) * 100.0;
    m.output_md5_hash = std::string();
    m.success = true;
    m.error_message.reset();
    out.push_back(std::move(m));
  }
  return out;
}

// Ends with an empty buffer even when the insert failed, so the caller can go on collecting in it
// at once. The buffer must not change before that, since the pool jobs and the rows refer to its
// entries by index.
void flush_metadata_batch(MetadataWorkerContext& ctx, std::vector<CompressedFileResult>& buffer) {
  const std::size_t n = buffer.size();
  if (n == 0) return;
  auto flush_start = Clock::now();
  core::log::debug(kLog, "📝 STAGE 3: Starting batch flush of {} files", n);

  auto exif_start = Clock::now();
  std::atomic<std::uint32_t> succeeded{0}, failed{0};
  // A digest the file system kept from being written: the row records the failure, so a
  // later run compresses the file again instead of skipping an output without its digest.
  std::vector<std::optional<std::string>> io_failures(n);
  // Each job writes only its own slot of `io_failures`, so the vector needs no lock; the two
  // counters are shared and therefore atomic. The slots are read after this call, which relies on
  // the jobs being finished by then.
  exif_pool().run_all(n, [&](std::size_t i) {
    const auto& r = buffer[i];
    auto file_start = Clock::now();
    // Stage 2 writes the comment with the output where it can: then only what it found is
    // taken here.
    std::expected<void, services::exif::DigestWriteError> written;
    // In a state other than Refused or Pending, `written` keeps its default value, which means
    // success, and nothing is written here. A refusal is passed on with `false` for I/O, so it is
    // logged and counted but the row stays successful.
    if (r.digest == DigestState::Refused)
      written = std::unexpected(services::exif::DigestWriteError{r.digest_refusal, false});
    else if (r.digest == DigestState::Pending)
      written = services::exif::embed_md5_in_exif(r.output_path, r.md5_hash);
    if (!written) {
      core::log::warn(kLog, "📝 STAGE 3: Failed to write EXIF metadata for {}: {}", r.output_path,
                      written.error().message);
      if (written.error().io) io_failures[i] = written.error().message;
      failed.fetch_add(1);
      return;
    }
    remove_companion(r.output_path);
    succeeded.fetch_add(1);
    double took = seconds_since(file_start);
    if (took > 1.0) core::log::warn(kLog, "📝 STAGE 3: Slow EXIF write: {} took {:.2f}s", r.output_path, took);
  });
  double exif_time = seconds_since(exif_start);
  if (exif_time > 3.0)
    core::log::warn(
        kLog, "📝 STAGE 3: Slow EXIF batch: {} files took {:.2f}s ({:.1f} files/sec, {} succeeded, {} failed)",
        n, exif_time, rate(n, exif_time), succeeded.load(), failed.load());
  else
    core::log::debug(
        kLog,
        "📝 STAGE 3: EXIF writing completed: {} files in {:.2f}s ({:.1f} files/sec, {} succeeded, {} failed)",
        n, exif_time, rate(n, exif_time), succeeded.load(), failed.load());

  auto build_start = Clock::now();
  auto records = build_metadata_entries(buffer, unix_now());
  for (std::size_t i = 0; i < n; ++i) {
    // Only I/O failures reach the row and the run's failure count. If 3 of 20 digests failed and 1
    // of them was an I/O error, the log says 3 failed, while 1 row is marked failed.
    if (!io_failures[i]) continue;
    records[i].success = false;
    records[i].error_message = std::move(io_failures[i]);
    if (ctx.failed_count) ctx.failed_count->fetch_add(1);
  }
  core::log::debug(kLog, "📝 STAGE 3: Metadata entries created in {:.3f}s", seconds_since(build_start));

  auto db_start = Clock::now();
  auto stored = ctx.db.insert_compression_metadata_batch(records);
  if (!stored) {
    // The batch was rolled back whole, so a second attempt cannot store a row twice; a
    // failure that passes (a lock held past the busy timeout, a moment without space)
    // then costs no history.
    core::log::warn(kLog, "📝 STAGE 3: Failed to insert metadata batch of {} records: {}; retrying once",
                    records.size(), stored.error().message);
    stored = ctx.db.insert_compression_metadata_batch(records);
  }
  // Covers the retry too, so a first attempt that waited on a lock can make the insert count as
  // slow.
  double db_time = seconds_since(db_start);
  if (stored) {
    if (db_time > 2.0)
      core::log::warn(kLog, "📝 STAGE 3: Slow DB insert: {} records took {:.2f}s ({:.1f} records/sec)",
                      records.size(), db_time, rate(records.size(), db_time));
    else
      core::log::debug(kLog, "📝 STAGE 3: DB insert completed: {} records in {:.3f}s ({:.1f} records/sec)",
                       records.size(), db_time, rate(records.size(), db_time));
  } else {
    core::log::error(kLog, "📝 STAGE 3: Failed to insert metadata batch of {} records: {}", records.size(),
                     stored.error().message);
  }
  // Session files and totals are taken even when the insert failed. Both must come before the rows
  // are moved into `unrecorded` below, which leaves `records` with moved-from entries.
  if (ctx.run) record_session_files(*ctx.run, buffer, records);
  auto& history = *ctx.history;
  for (const auto& r : records) history.totals.add(r);
  // The error text is set only while `unrecorded` is still empty, so after several failed batches
  // the message of the first one is kept.
  if (!stored) {
    // The outputs stay; the run reports that the history does not know them.
    if (history.unrecorded.empty()) history.error = stored.error().message;
    history.unrecorded.insert(history.unrecorded.end(), std::make_move_iterator(records.begin()),
                              std::make_move_iterator(records.end()));
  }
  double flush_time = seconds_since(flush_start);
  // The DB figure in this line is measured from `db_start` to here, so it includes the session
  // files and totals and can exceed `db_time`.
  core::log::info(
      kLog, "📝 STAGE 3: Batch completed: {} files in {:.2f}s ({:.1f} files/sec) - EXIF: {:.1f}s, DB: {:.1f}s",
      n, flush_time, rate(n, flush_time), exif_time, seconds_since(db_start));

  // Sweeps only the folder of the first file, and only for batches of ten or more. It reads the
  // buffer's front, so it has to run before the buffer is cleared.
  if (n >= 10) clean_batch_folder(buffer.front().output_path);
  buffer.clear();
}

// Runs until the channel disconnects or the run is cancelled, and flushes what it holds before
// leaving either way. `last_flush` starts at thread start, as if a flush had just happened.
void metadata_worker(MetadataWorkerContext ctx) {
  std::vector<CompressedFileResult> buffer;
  buffer.reserve(kMetadataBatchSize);
  auto start = Clock::now();
  auto last_flush = start;
  auto last_progress = start;
  std::uint32_t received = 0, batches = 0;
  int consecutive_empty = 0, total_empty = 0;
  core::log::info(kLog, "📝 STAGE 3: Metadata worker thread started");

  for (;;) {
    // Cancelling ends the loop here only when nothing is held. Otherwise receiving goes on until a
    // flush empties the buffer or 100 ms pass without a result.
    if (ctx.cancel->load() && buffer.empty()) {
      core::log::warn(kLog, "📝 STAGE 3: Cancelled with no pending data");
      break;
    }
    // This wait is the loop's unit of time: 50 timeouts are about 5 seconds, and an idle worker
    // notices a cancellation within about 100 ms.
    auto got = ctx.results.recv_for(std::chrono::milliseconds(100));
    if (got.status == util::RecvStatus::Item) {
      buffer.push_back(std::move(*got.item));
      ++received;
      bool full = buffer.size() >= kMetadataBatchSize;
      // Age is checked only when a result arrives. If the last flush was 6 seconds ago and the
      // buffer was empty, the new result is flushed at once as a batch of one.
      if (full || Clock::now() - last_flush > std::chrono::seconds(5)) {
        core::log::debug(kLog, "📝 STAGE 3: Flushing batch of {} files ({})", buffer.size(),
                         full ? "full batch" : "timeout");
        flush_metadata_batch(ctx, buffer);
        ++batches;
        last_flush = Clock::now();
      }
      consecutive_empty = 0;
    } else if (got.status == util::RecvStatus::Timeout) {
      if (ctx.cancel->load()) {
        if (!buffer.empty()) {
          core::log::warn(kLog, "📝 STAGE 3: Cancelled, flushing final batch of {} files", buffer.size());
          flush_metadata_batch(ctx, buffer);
        }
        break;
      }
      ++consecutive_empty;
      // Reached at the 51st timeout in a row, about 5.1 seconds. The counter isn't reset here, but
      // the buffer is now empty, and the next result sets it back to 0.
      if (consecutive_empty > 50 && !buffer.empty()) {
        core::log::info(kLog, "📝 STAGE 3: No data for 5s, flushing batch of {} files", buffer.size());
        flush_metadata_batch(ctx, buffer);
        ++batches;
        last_flush = Clock::now();
      }
      // Unlike `consecutive_empty`, this adds up over the whole run: 150 timeouts are logged as
      // 15s even if results came in between.
      ++total_empty;
      if (total_empty % 50 == 0)
        core::log::debug(kLog, "📝 STAGE 3: Waiting for data... ({}s timeout, {} files in buffer)",
                         total_empty / 10, buffer.size());
    } else {
      core::log::info(kLog, "📝 STAGE 3: Channel disconnected, flushing final batch of {} files",
                      buffer.size());
      // Has to be noted before the flush, which clears the buffer; an empty final flush returns at
      // once and isn't counted as a batch.
      bool had = !buffer.empty();
      flush_metadata_batch(ctx, buffer);
      if (had) ++batches;
      break;
    }
    // Checked after a result or a timeout, so a progress line can come late by the length of a
    // flush.
    if (Clock::now() - last_progress >= std::chrono::seconds(10)) {
      double s = seconds_since(start);
      core::log::info(kLog, "📝 STAGE 3 PROGRESS: {} files received, {} batches flushed ({:.1f} files/sec)",
                      received, batches, rate(received, s));
      last_progress = Clock::now();
    }
  }
  double s = seconds_since(start);
  core::log::info(kLog, "✅ STAGE 3 COMPLETED: {} files processed, {} batches in {:.2f}s ({:.1f} files/sec)",
                  received, batches, s, rate(received, s));
}

}  // namespace services::compression
