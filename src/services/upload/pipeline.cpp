// The four stages of the upload pipeline, the driver that runs them inside the run's
// operation session, and the Phase 1 sync before them.
#include "services/upload/pipeline.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "services/file/object_key.hpp"
#include "services/file/scan.hpp"
#include "services/r2/database_hash_store.hpp"
#include "services/r2/sync.hpp"
#include "services/upload/run.hpp"

namespace services::upload {
namespace {

using records::FileInfoV2;
using RunPtr = std::shared_ptr<Run>;
// Capacity of the queue inside a stage. With no practical limit there, the stage goes on taking
// from its input while its workers are all busy.
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Starts `workers` tasks that each take items from `pending` until it is closed and drained,
// running `body` on each. A throw inside one item is logged and the worker goes on.
template <class T, class Body>
std::vector<std::future<std::string>> start_workers(const Run& run, std::string_view name,
                                                    std::size_t workers, const util::Receiver<T>& pending,
                                                    Body body) {
  // Each worker gets its own copy of `body` and of the receiver, so state inside a body is not
  // shared between workers. The caller has to drop its sender before waiting for the futures,
  // because the workers leave their loop only when the queue is closed.
  std::vector<std::future<std::string>> out;
  out.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i)
    out.push_back(spawn_joinable(
        run.app.tasks(), fmt::format("upload-{}-{}", name, i),
        [rx = pending, body = std::optional<Body>(body), task = fmt::format("upload-{}", name)]() mutable {
          while (auto item = rx.recv()) {
            try {
              (*body)(std::move(*item));
            } catch (const std::exception& e) {
              core::log::error(kPipelineLog, "Task '{}' panicked: {}", task, e.what());
            }
          }
          // Queue ends held by the body go now, before the worker
          // reports its end, so the stage's next queue can close.
          body.reset();
          rx.reset();
        }));
  return out;
}

// A future becomes ready only after spawn_joinable has destroyed the task's callable, so whatever
// the tasks captured has been released when this returns.
void wait_all(std::vector<std::future<std::string>>& tasks) {
  for (auto& t : tasks) t.wait();
}

// Answers the failure when the folder is not a readable one: the run then fails with it,
// rather than ending "completed" with nothing uploaded.
std::optional<std::string> discovery_stage(const RunPtr& run, const std::string& folder,
                                           util::Sender<FileInfoV2> out) {
  core::log::info(kPipelineLog, "Starting file discovery stage");
  auto listed = services::file::list_image_files(folder);
  if (!listed) {
    auto text = services::file::folder_error_text(listed.error());
    core::log::error(kPipelineLog, "File discovery failed: {}", text);
    // Closing the queue lets the later stages run dry and end normally; the returned text is what
    // makes the run fail.
    out.reset();
    return text;
  }
  auto& files = *listed;
  // Set before the first file is sent, so progress reports have the full total from the start. A
  // cancel does not lower it.
  run->counters.total.store(files.size());
  for (auto& f : files) {
    if (run->cancelled()) {
      core::log::info(kPipelineLog, "File discovery cancelled");
      break;
    }
    // Counted before the send, so a file that the closed queue refuses is still among the
    // discovered ones.
    run->counters.discovered.fetch_add(1);
    run->progress(std::nullopt, "discovery");
    if (!out.send(std::move(f))) {
      core::log::error(kPipelineLog, "Discovery channel closed");
      break;
    }
  }
  out.reset();
  core::log::info(kPipelineLog, "File discovery stage completed");
  return std::nullopt;
}

// The stage's own thread only forwards files from `in` to an inner queue. The workers take them
// from there and process_file gets the sender of the check queue, so files may reach the check in
// another order than they were discovered.
void processing_stage(const RunPtr& run, util::Receiver<FileInfoV2> in, util::Sender<ProcessedFile> out) {
  core::log::info(kPipelineLog, "Starting MD5/EXIF processing stage");
  auto [pending_tx, pending_rx] = util::make_channel<FileInfoV2>(kUnbounded);
  // Every worker's body holds a copy of `out`. The check queue can close only when those copies
  // and the stage's own are gone.
  auto workers =
      start_workers(*run, "processing", kProcessingWorkers, pending_rx,
                    [run, out](FileInfoV2 entry) mutable { process_file(*run, std::move(entry), out); });
  pending_rx.reset();
  while (auto entry = in.recv()) {
    // A cancel stops the forwarding only. Files already in the inner queue still go to the
    // workers, which run until it is closed and drained.
    if (run->cancelled()) {
      core::log::info(kPipelineLog, "Processing stage cancelled");
      break;
    }
    (void)pending_tx.send(std::move(*entry));
  }
  // This must come before wait_all: with the sender still open the workers would wait for more
  // files and the stage would never end.
  pending_tx.reset();
  wait_all(workers);
  workers.clear();  // the workers' copies of the check queue go with them
  out.reset();
  core::log::info(kPipelineLog, "MD5/EXIF processing stage completed");
}

// Looks first for a stored file of the event with the same MD5, then among the event's known
// hashes, where the record's other hashes count as well. A failed lookup is no match: after the
// first the second still runs, and after the second the answer is false, so a database error leads
// to an upload and not to a skipped file.
bool is_duplicate(const services::db::Database& db, const std::string& event_id,
                  const ProcessedFile& record) {
  auto found = db.find_file_metadata_by_md5(record.md5_hash, event_id);
  if (!found) {
    core::log::warn(kPipelineLog, "Error checking MD5 hash in database: {}", found.error().message);
  } else if (*found) {
    const auto& row = **found;
    // Rows made by the remote sync have an empty local path; the first local file that matches
    // fills it in. The file counts as a duplicate even when this update fails.
    if (row.local_path != record.file_path)
      if (auto r = db.update_file_local_path(row.id, record.file_path); !r)
        core::log::error(kPipelineLog, "Failed to update local path: {}", r.error().message);
    return true;
  }
  auto known = db.hash_exists(event_id, record.md5_hash, collect_record_hashes(record));
  if (!known) {
    core::log::warn(kPipelineLog, "Error checking EXIF hashes in database: {}", known.error().message);
    return false;
  }
  return *known;
}

void check_stage(const RunPtr& run, util::Receiver<ProcessedFile> in, util::Sender<ProcessedFile> out) {
  core::log::info(kPipelineLog, "Starting duplicate check stage");
  const services::db::Database lookups = run->db;
  while (auto record = in.recv()) {
    if (run->cancelled()) {
      core::log::info(kPipelineLog, "Duplicate check stage cancelled");
      break;
    }
    run->counters.checked.fetch_add(1);
    // The record is moved into the upload queue only on the other branch, so its fields can still
    // be read here for the skip entry.
    if (is_duplicate(lookups, run->event_id, *record)) {
      run->counters.skipped.fetch_add(1);
      core::log::info(kPipelineLog, "Skipping duplicate: {}", record->file_name);
      // A duplicate goes no further than this stage, so its outcome has to be recorded here.
      run->record(records::OperationFile::skipped(run->session_id, record->file_name, record->file_path,
                                                  kDuplicateReason, record->size, run->now()));
    } else if (!out.send(std::move(*record))) {
      core::log::error(kPipelineLog, "Upload channel closed");
      break;
    }
    // Reported after the decision, so the numbers already include a skip just counted.
    run->progress(std::nullopt, "checking");
  }
  out.reset();
  core::log::info(kPipelineLog, "Duplicate check stage completed");
}

// Gives a count from 1 to kMaxUploadWorkers. Zero workers would leave the inner queue without
// anyone to empty it, and the upper limit is applied before the cast, so a huge 64-bit setting
// cannot be cut to a wrong small number.
std::size_t upload_workers(std::uint64_t configured) {
  if (configured == 0) {
    core::log::warn(kPipelineLog, "max_concurrent_uploads is 0; uploading 1 file at a time");
    return 1;
  }
  if (configured > kMaxUploadWorkers) {
    core::log::warn(kPipelineLog, "max_concurrent_uploads {} is above {}; uploading {} files at a time",
                    configured, kMaxUploadWorkers, kMaxUploadWorkers);
    return kMaxUploadWorkers;
  }
  return static_cast<std::size_t>(configured);
}

void upload_stage(const RunPtr& run, util::Receiver<ProcessedFile> in) {
  core::log::info(kPipelineLog, "Starting upload stage");
  auto [pending_tx, pending_rx] = util::make_channel<ProcessedFile>(kUnbounded);
  // The last stage: upload_file gets no sender, only the run, from whose counters the driver later
  // reads the totals.
  auto workers =
      start_workers(*run, "upload", upload_workers(run->settings.max_concurrent_uploads), pending_rx,
                    [run](ProcessedFile record) { upload_file(*run, std::move(record)); });
  pending_rx.reset();
  while (auto record = in.recv()) {
    if (run->cancelled()) {
      core::log::info(kPipelineLog, "Upload stage cancelled");
      break;
    }
    (void)pending_tx.send(std::move(*record));
  }
  // As in the processing stage, the queue is closed first, since the workers end only after that.
  pending_tx.reset();
  wait_all(workers);
  core::log::info(kPipelineLog, "Upload stage completed");
}

using services::r2::DatabaseHashStore;

}  // namespace

// Runs `fn` on the pool and gives a future for its end: an empty text for success, otherwise the
// failure. An exception of `fn` arrives as text, so get() does not rethrow it.
std::future<std::string> spawn_joinable(core::TaskPool& pool, std::string name, std::function<void()> fn) {
  // A promise can only be moved. Behind a shared pointer it leaves the lambda copyable, as a
  // std::function would need.
  auto done = std::make_shared<std::promise<std::string>>();
  auto future = done->get_future();
  pool.spawn(std::move(name), [fn = std::move(fn), done]() mutable {
    std::string failure;
    try {
      fn();
    } catch (const std::exception& e) {
      failure = e.what();
      // Callers read an empty text as success, so an exception with an empty what() needs a text
      // of its own.
      if (failure.empty()) failure = "unknown failure";
    } catch (...) {
      failure = "unknown failure";
    }
    // What the stage holds (its database handle among it) goes before the run hears of its
    // end: a run that has answered holds no connection.
    fn = nullptr;
    done->set_value(std::move(failure));
  });
  return future;
}

std::expected<void, std::string> run_upload_pipeline(services::operation::OperationRun& op,
                                                     const RunParams& params,
                                                     const services::r2::Client& client) {
  const core::App& app = op.app();
  std::string config_text;
  try {
    config_text = services::r2::to_written_json(params.config).dump();
  } catch (const Json::exception&) {
    config_text = "";  // text the JSON writer refuses (not UTF-8)
  }
  // A session that cannot be opened is only logged; the upload goes ahead without it.
  if (auto r = op.open(records::OperationType::Upload,
                       {.event_id = params.event_id, .input_folder = params.folder, .config = config_text});
      !r)
    core::log::warn(kPipelineLog, "Failed to create operation session: {}", r.error());
  const std::int64_t start = op.session().start_timestamp;
  // Shared by the stages and their workers, each holding its own pointer, so it lasts until the
  // final one lets go.
  auto run = std::make_shared<Run>(op, app, params.event_id, op.session_id(), params.config.bucket,
                                   params.config.folder, op.db(), params.settings, client);

  // A file's way through the run: discovery, processing, check, upload. It travels as FileInfoV2
  // up to processing and as ProcessedFile from there on.
  auto [discovery_tx, discovery_rx] = util::make_channel<FileInfoV2>(kDiscoveryQueue);
  auto [check_tx, check_rx] = util::make_channel<ProcessedFile>(kCheckQueue);
  auto [upload_tx, upload_rx] = util::make_channel<ProcessedFile>(kUploadQueue);

  // Each queue end moves into its stage; the driver keeps none, so queues close as their
  // producers end.
  struct Stage {
    const char* name;
    std::future<std::string> done;
  };
  auto& pool = app.tasks();
  // Written by the discovery stage, read once its future has answered.
  auto discovery_failure = std::make_shared<std::optional<std::string>>();
  // Kept in pipeline order, which is also the order in which the ends are collected below.
  std::vector<Stage> stages;
  stages.push_back({"discovery", spawn_joinable(pool, "upload-discovery",
                                                [run, folder = params.folder, tx = std::move(discovery_tx),
                                                 discovery_failure]() mutable {
                                                  *discovery_failure = discovery_stage(run, folder, std::move(tx));
                                                })});
  stages.push_back(
      {"processing", spawn_joinable(pool, "upload-processing",
                                    [run, rx = std::move(discovery_rx), tx = std::move(check_tx)]() mutable {
                                      processing_stage(run, std::move(rx), std::move(tx));
                                    })});
  stages.push_back(
      {"check", spawn_joinable(pool, "upload-check",
                               [run, rx = std::move(check_rx), tx = std::move(upload_tx)]() mutable {
                                 check_stage(run, std::move(rx), std::move(tx));
                               })});
  stages.push_back(
      {"upload", spawn_joinable(pool, "upload-upload", [run, rx = std::move(upload_rx)]() mutable {
         upload_stage(run, std::move(rx));
       })});

  std::optional<std::string> failure;
  // Each stage is waited for even after one has failed, so nothing is still counting when the
  // totals are read. If several fail, the last in pipeline order gives the returned text, while
  // the log has them all.
  for (auto& s : stages) {
    if (auto text = s.done.get(); !text.empty()) {
      failure = fmt::format("Pipeline stage '{}' panicked: {}", s.name, text);
      core::log::error(kPipelineLog, "{}", *failure);
    }
  }
  // A stage that threw takes precedence over an unreadable folder. Reading the shared value is
  // sound here because the discovery future has already answered.
  if (*discovery_failure && !failure) failure = **discovery_failure;
  core::log::info(kPipelineLog, "Streaming pipeline stages finished — finalizing session");

  // With the stages over, these numbers are final; the session takes them as 32-bit values.
  const auto uploaded = static_cast<std::uint32_t>(run->counters.uploaded.load());
  const auto skipped = static_cast<std::uint32_t>(run->counters.skipped.load());
  const auto failed = static_cast<std::uint32_t>(run->counters.failed.load());
  const auto total = static_cast<std::uint32_t>(run->counters.total.load());
  op.count_files(total, uploaded, failed, skipped);
  // Doubled braces are fmt's escape for single ones: a run of 42 seconds gives
  // {"duration_seconds": 42}.
  op.session().metadata = fmt::format("{{\"duration_seconds\": {}}}", op.now() - start);
  if (auto r = op.finish({.succeeded = uploaded, .failed = failed, .stage_failed = failure.has_value()}); !r)
    core::log::warn(kPipelineLog, "Failed to update operation session: {}", r.error());
  else
    core::log::info(kPipelineLog,
                    "Operation session finalized: status={}, uploaded={}, skipped={}, failed={}",
                    records::display_name(*r), uploaded, skipped, failed);

  // Only a failed stage or an unreadable folder makes the result an error. Single files that
  // failed show in the session's counts, and the call still succeeds.
  if (failure) return std::unexpected(*failure);
  return {};
}

// Brings the database up to date with the bucket when asked to, then runs the pipeline, whose
// duplicate check reads that database. The sync has to be complete first, or files already in the
// bucket could be taken for new ones.
std::expected<void, std::string> upload_folder(services::operation::OperationRun& run,
                                               const RunParams& params, bool check_duplicates) {
  const core::App& app = run.app();
  // The sync's client keeps the transport's few retries of transient failures; the
  // pipeline's client makes one attempt per request, its retries being the pipeline's own.
  // A cancel abandons the requests in flight of both.
  services::r2::ClientOptions options;
  options.cancel = run.cancel_flag();
  auto client = services::r2::create_r2_client(params.config, options);
  if (check_duplicates) {
    core::log::info(kCommandLog, "Phase 1: Syncing remote metadata (ETags + custom metadata)...");
    // Trimmed like object keys, so the listing covers exactly the keys this upload writes.
    std::string prefix = services::r2::sync_prefix(params.event_id, params.config.folder);
    // Adapts the run's database to the KnownHashStore interface through which the sync records
    // hashes.
    DatabaseHashStore hashes(run.db());
    auto objects =
        services::r2::sync_remote_metadata(client, params.config.bucket, prefix, params.event_id, hashes);
    // Returning here means the pipeline never starts, so no file is uploaded and
    // run_upload_pipeline opens no session.
    if (!objects)
      return std::unexpected(
          fmt::format("Failed to sync remote metadata: {}. Cannot proceed without complete remote state.",
                      objects.error().to_string()));
    core::log::info(kCommandLog, "Remote sync: Found {} items in R2", objects->size());
    for (auto& o : *objects) {
      // The strings are moved out of the listed objects, which are not used again. The empty
      // argument is the local path, unknown for a remote object until is_duplicate meets a
      // matching file.
      auto record = records::FileMetadata::create(params.event_id, std::move(o.key), std::move(o.md5_hash),
                                                  {}, o.size, std::move(o.local_filename), "",
                                                  std::move(o.last_modified), app.now_unix());
      // One row that cannot be stored is logged and the rest still go in; unlike a failed listing
      // it does not stop the upload.
      if (auto stored = run.db().insert_file_metadata(record); !stored)
        core::log::warn(kCommandLog, "Failed to insert metadata during sync: {}", stored.error().message);
    }
    core::log::info(kCommandLog, "Remote metadata sync completed successfully");
  } else {
    // Only the look at the bucket is left out. The check stage still runs and compares with what
    // the database already holds.
    core::log::info(kCommandLog, "Phase 1: Skipping remote metadata sync (duplicate check not requested)");
  }

  core::log::info(kCommandLog, "Phase 2: Starting streaming upload pipeline...");
  // Copying the options carries the cancel flag over to the second client.
  services::r2::ClientOptions single = options;
  single.max_attempts = 1;
  return run_upload_pipeline(run, params, services::r2::Client(params.config, single));
}

}  // namespace services::upload
