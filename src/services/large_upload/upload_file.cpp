#include "services/large_upload/upload_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "records/large_upload.hpp"
#include "services/large_upload/plan.hpp"
#include "util/regular_file.hpp"
#include "util/uuid.hpp"

namespace services::large_upload {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::multipart_upload";

// The multipart upload a file is sent under.
struct Layout {
  std::string session_id;
  std::string upload_id;
  std::string key;
  std::int64_t part_size = 0;
  std::int32_t total_parts = 0;
};

// The file's stamp now, or the text of why it cannot be read as a regular file.
std::expected<util::FileStamp, std::string> regular_file_stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  return util::file_stamp(st);
}

// Why a file whose stamp moved from `was` to `now` is not uploaded on: the sizes when they
// differ, otherwise the file was replaced or rewritten in place.
std::string changed_text(const std::string& path, const util::FileStamp& was, const util::FileStamp& now) {
  if (was.size == now.size) return fmt::format("file changed during upload: {}", path);
  return fmt::format("file changed during upload: {} (was {} bytes, now {} bytes)", path, was.size, now.size);
}

class Progress {
 public:
  Progress(const Env& env, const FileJob& job, const Layout& layout, std::int64_t file_size)
      : env_(env), job_(job), layout_(layout), file_size_(file_size) {}
  void send(std::int32_t part_number, std::int64_t bytes, double speed, const char* status,
            std::optional<std::string> error = std::nullopt) const {
    records::LargeUploadProgress p{
        layout_.session_id, job_.file_path, job_.file_name, part_number,     layout_.total_parts, bytes,
        file_size_,         speed,          status,         std::move(error)};
    (void)env_.run->emit(kFileProgressEvent, p);
  }

 private:
  const Env& env_;
  const FileJob& job_;
  const Layout& layout_;
  std::int64_t file_size_;
};

// The part tasks of one file and what they share. Lives until the last task ends; the file's
// call waits for that before it returns.
struct PartRun {
  const Env* env = nullptr;
  const FileJob* job = nullptr;
  const Layout* layout = nullptr;
  const Progress* progress = nullptr;
  std::int64_t file_size = 0;
  util::FileStamp stamp;  // of the file when its upload began
  std::int64_t stored_bytes = 0;
  std::uint32_t retry_attempts = 0;
  std::chrono::steady_clock::time_point start;
  std::vector<std::int32_t> pending;  // ascending

  std::atomic<std::uint32_t> completed{0};  // finished parts, stored ones included
  std::atomic<std::uint64_t> run_bytes{0};  // bytes finished by this call's parts
  std::atomic<bool> stop{false};            // a part failed: the others end

  std::mutex mutex;
  std::condition_variable ended;
  std::size_t next = 0;                          // guarded by mutex
  std::size_t running = 0;                       // guarded by mutex
  std::map<std::int32_t, std::string> failures;  // guarded by mutex; by part number

  bool flagged() const { return env->run->cancelled() || env->run->paused(); }
};

struct PartResult {
  enum class Kind { Done, Stopped, Failed } kind = Kind::Done;
  std::string text;
};

PartResult upload_part(PartRun& run, std::int32_t part_number) {
  const Env& env = *run.env;
  const Layout& lay = *run.layout;
  const std::string& path = run.job->file_path;
  const std::int64_t offset = static_cast<std::int64_t>(part_number - 1) * lay.part_size;
  const std::int64_t length = std::min(lay.part_size, run.file_size - offset);

  std::optional<std::string> etag;
  for (std::uint64_t attempt = 0;; ++attempt) {
    if (env.run->cancelled()) return {PartResult::Kind::Failed, "Upload cancelled during retry"};
    if (run.stop.load()) return {PartResult::Kind::Stopped, {}};
    // The body streams from the file; a file that changed since the upload began would
    // send (and record) a part that is not the file's.
    auto now = regular_file_stamp(path);
    if (!now) return {PartResult::Kind::Failed, fmt::format("Failed to open file {}: {}", path, now.error())};
    if (*now != run.stamp) return {PartResult::Kind::Failed, changed_text(path, run.stamp, *now)};

    auto r = env.client.upload_part(
        env.bucket, lay.key, lay.upload_id, part_number,
        r2::FileRange{path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)});
    if (r) {
      if (!r->etag)
        return {PartResult::Kind::Failed, fmt::format("No ETag returned for part {}", part_number)};
      etag = std::move(r->etag);
      break;
    }
    // A cancel abandons the request in flight; the run ends without the retry wait.
    if (env.run->cancelled()) return {PartResult::Kind::Failed, "Upload cancelled during retry"};
    if (attempt < run.retry_attempts) {
      auto wait = retry_wait(static_cast<std::uint32_t>(std::min<std::uint64_t>(attempt, 4)));
      core::log::warn(kLog, "Part {} upload failed (attempt {}/{}): {}. Retrying in {}ms", part_number,
                      attempt + 1, run.retry_attempts, r.error().to_string(), wait.count());
      env.sleep(wait);
      continue;
    }
    return {PartResult::Kind::Failed, fmt::format("Part {} failed after {} retries: {}", part_number,
                                                  run.retry_attempts, r.error().to_string())};
  }

  if (auto rec = env.db.record_uploaded_part(lay.session_id, part_number, *etag, length); !rec)
    return {PartResult::Kind::Failed,
            fmt::format("Failed to persist part {}: {}", part_number, rec.error().message)};

  const std::uint32_t done = run.completed.fetch_add(1) + 1;
  const std::uint64_t bytes =
      run.run_bytes.fetch_add(static_cast<std::uint64_t>(length)) + static_cast<std::uint64_t>(length);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - run.start).count();
  const double speed = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0.0;
  run.progress->send(static_cast<std::int32_t>(done), run.stored_bytes + static_cast<std::int64_t>(bytes),
                     speed, "uploading");
  return {};
}

// One worker: takes the next pending part number until none is left, a flag is set or a
// part failed.
void part_worker(const std::shared_ptr<PartRun>& run) {
  for (;;) {
    if (run->flagged() || run->stop.load()) break;
    std::int32_t part = 0;
    {
      std::lock_guard lock(run->mutex);
      if (run->next >= run->pending.size()) break;
      part = run->pending[run->next++];
    }
    PartResult r;
    try {
      r = upload_part(*run, part);
    } catch (const std::exception& e) {
      r = {PartResult::Kind::Failed, fmt::format("Task panicked: {}", e.what())};
    }
    if (r.kind == PartResult::Kind::Stopped) break;
    if (r.kind == PartResult::Kind::Failed) {
      std::lock_guard lock(run->mutex);
      run->failures.emplace(part, std::move(r.text));
      run->stop.store(true);
      break;
    }
  }
}

// Runs the pending parts with at most `parallel` tasks and waits for every task to end.
// Answers the text of the lowest-numbered failed part, or nothing.
std::optional<std::string> run_parts(const std::shared_ptr<PartRun>& run, std::uint64_t parallel) {
  const std::size_t workers = static_cast<std::size_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(parallel, 1), run->pending.size()));
  run->start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < workers; ++i) {
    if (run->flagged()) break;
    {
      std::lock_guard lock(run->mutex);
      ++run->running;
    }
    run->env->pool->spawn("large_upload_part", [run] {
      part_worker(run);
      std::lock_guard lock(run->mutex);
      --run->running;
      run->ended.notify_all();
    });
  }
  std::unique_lock lock(run->mutex);
  run->ended.wait(lock, [&] { return run->running == 0; });
  if (run->failures.empty()) return std::nullopt;
  return run->failures.begin()->second;
}

// Every status change goes through here; a database failure ends the call with its text.
std::optional<FileOutcome> set_status(const Env& env, const Layout& lay, const char* status,
                                      std::optional<std::string> message = std::nullopt) {
  auto r = env.db.update_multipart_session_status(lay.session_id, status, message);
  if (!r) return FileOutcome::failed(r.error().message);
  return std::nullopt;
}

FileOutcome end_paused(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress) {
  core::log::info(kLog, "Upload paused for {}", job.file_name);
  if (auto f = set_status(env, lay, "paused")) return *f;
  auto bytes = env.db.get_uploaded_bytes(lay.session_id);
  if (!bytes) return FileOutcome::failed(bytes.error().message);
  progress.send(0, *bytes, 0.0, "paused");
  return FileOutcome::paused();
}

// The "failed" event is sent by upload_large_file for every failure, this one included.
FileOutcome end_failed(const Env& env, const Layout& lay, const Progress&, std::string text) {
  if (auto f = set_status(env, lay, "failed", text)) return *f;
  return FileOutcome::failed(std::move(text));
}

// The cancel ending: the upload is released at the store (whatever the store answers).
FileOutcome end_cancelled(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress) {
  core::log::info(kLog, "Aborting multipart upload for {}", job.file_name);
  if (!lay.upload_id.empty()) (void)abort_upload(env.client, env.bucket, lay.key, lay.upload_id);
  if (auto f = set_status(env, lay, "aborted")) return *f;
  progress.send(0, 0, 0.0, "cancelled");
  return FileOutcome::cancelled();
}

FileOutcome end_completed(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                          std::int64_t file_size) {
  if (auto f = set_status(env, lay, "completed")) return *f;
  progress.send(lay.total_parts, file_size, 0.0, "completed");
  core::log::info(kLog, "✅ Successfully uploaded {} ({} bytes)", job.file_name, file_size);
  return FileOutcome::completed();
}

FileOutcome complete(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                     const util::FileStamp& stamp) {
  const auto file_size = static_cast<std::int64_t>(stamp.size);
  auto parts = env.db.get_uploaded_parts(lay.session_id);
  if (!parts) return FileOutcome::failed(parts.error().message);
  // The object would lack the byte ranges of missing parts: only exactly 1..total_parts
  // is completed. A gap comes from a flag cleared while parts were stopping; the upload
  // stays resumable.
  bool exact = parts->size() == static_cast<std::size_t>(lay.total_parts);
  for (std::size_t i = 0; exact && i < parts->size(); ++i)
    exact = (*parts)[i].part_number == static_cast<std::int32_t>(i + 1);
  if (!exact) {
    core::log::warn(kLog, "{} of {} parts of {} are stored; the upload is kept for resuming", parts->size(),
                    lay.total_parts, job.file_name);
    return end_paused(env, job, lay, progress);
  }
  auto now = regular_file_stamp(job.file_path);
  if (!now)
    return end_failed(env, lay, progress,
                      fmt::format("Failed to get file metadata for {}: {}", job.file_path, now.error()));
  if (*now != stamp) return end_failed(env, lay, progress, changed_text(job.file_path, stamp, *now));

  std::vector<r2::CompletedPart> list;
  list.reserve(parts->size());
  for (const auto& p : *parts) list.push_back({p.part_number, p.etag});
  auto done = env.client.complete_multipart_upload(env.bucket, lay.key, lay.upload_id, list);
  if (!done && done.error().kind == r2::Error::Kind::Cancelled) return end_cancelled(env, job, lay, progress);
  if (!done)
    return FileOutcome::failed(
        fmt::format("Failed to complete multipart upload: {}", done.error().to_string()));
  return end_completed(env, job, lay, progress, file_size);
}

// An empty file: no store accepts a multipart upload without parts, so it is put whole.
FileOutcome put_empty(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress) {
  auto put = env.client.put_object_from_file(env.bucket, lay.key, job.file_path);
  if (!put)
    return end_failed(env, lay, progress,
                      fmt::format("Failed to put empty file: {}", put.error().to_string()));
  return end_completed(env, job, lay, progress, 0);
}

}  // namespace

std::expected<void, r2::Error> abort_upload(const r2::Client& client, const std::string& bucket,
                                            const std::string& key, const std::string& upload_id) {
  auto r = client.abort_multipart_upload(bucket, key, upload_id);
  if (r || r.error().code == "NoSuchUpload") return {};
  core::log::warn(kLog, "Failed to abort multipart upload {}: {}", upload_id, r.error().to_string());
  return std::unexpected(r.error());
}

namespace {

// A CreateMultipartUpload whose answer was lost (a reset, a time-out, a cut or unreadable
// body) may still have created the upload at the store, where nothing would ever abort it.
// The key is this run's own, so every upload open under it is one of ours: each is aborted.
void abort_unanswered_creates(const Env& env, const std::string& key) {
  auto open = env.client.list_multipart_uploads(env.bucket, key);
  if (!open) {
    core::log::warn(kLog, "Failed to list multipart uploads of {}: {}", key, open.error().to_string());
    return;
  }
  for (const auto& u : *open)
    if (u.key == key) (void)abort_upload(env.client, env.bucket, u.key, u.upload_id);
}

// `lay` and `file_size` are filled as they become known, for the failure event of the caller.
FileOutcome send_file(const Env& env, const FileJob& job, const Tuning& tuning, Layout& lay,
                      std::int64_t& file_size) {
  auto stamp = regular_file_stamp(job.file_path);
  if (!stamp)
    return FileOutcome::failed(
        fmt::format("Failed to get file metadata for {}: {}", job.file_path, stamp.error()));
  file_size = static_cast<std::int64_t>(stamp->size);

  auto found = env.db.find_resumable_multipart_session(job.event_id, job.file_path);
  if (!found) return FileOutcome::failed(found.error().message);

  // The stored parts are the file's only while it is the file they were read from: the same
  // stamp (device, inode, size, modification time). A file rewritten at the same size would
  // otherwise be completed from old and new parts.
  const std::string stamp_now = util::stamp_text(*stamp);
  std::set<std::int32_t> stored;
  if (*found && (*found)->file_stamp == stamp_now &&
      layout_fits(file_size, (*found)->chunk_size, (*found)->total_parts)) {
    const auto& s = **found;
    core::log::info(kLog, "Resuming existing session {} for {}", s.id, job.file_name);
    auto numbers = env.db.get_uploaded_part_numbers(s.id);
    if (!numbers) return FileOutcome::failed(numbers.error().message);
    stored = std::move(*numbers);
    core::log::info(kLog, "Already completed {} parts", stored.size());
    lay = {s.id, s.upload_id, s.r2_key, s.chunk_size, s.total_parts};
    if (auto f = set_status(env, lay, "active")) return *f;
  } else {
    if (*found) {
      // The stored parts belong to another version of the file.
      const auto& s = **found;
      if (s.file_size != file_size)
        core::log::warn(
            kLog, "{} changed since its upload began ({} bytes then, {} bytes now); starting a new upload",
            job.file_name, s.file_size, file_size);
      else
        core::log::warn(kLog, "{} changed since its upload began; starting a new upload", job.file_name);
      if (!s.upload_id.empty()) (void)abort_upload(env.client, env.bucket, s.r2_key, s.upload_id);
    }
    PartPlan plan = plan_parts(file_size, tuning.chunk_size_mb);
    for (const auto& w : plan.warnings) core::log::warn(kLog, "{}", w);
    core::log::info(kLog, "Creating new multipart upload for {} ({} bytes, {} parts)", job.file_name,
                    file_size, plan.total_parts);
    lay.key = job.object_key;
    lay.part_size = plan.part_size;
    lay.total_parts = plan.total_parts;
    if (file_size > 0) {
      auto created = env.client.create_multipart_upload(env.bucket, job.object_key);
      if (!created) {
        if (created.error().kind != r2::Error::Kind::Service &&
            created.error().kind != r2::Error::Kind::Construction)
          abort_unanswered_creates(env, job.object_key);
        return FileOutcome::failed(
            fmt::format("Failed to create multipart upload: {}", created.error().to_string()));
      }
      if (!created->upload_id) {
        abort_unanswered_creates(env, job.object_key);
        return FileOutcome::failed("No upload_id returned from CreateMultipartUpload");
      }
      lay.upload_id = *created->upload_id;
    }
    lay.session_id = util::uuid_v4();
    std::optional<std::string_view> op;
    if (job.operation_session_id) op = *job.operation_session_id;
    auto row = env.db.create_multipart_session(lay.session_id, job.event_id, job.file_path, lay.key,
                                               lay.upload_id, file_size, lay.part_size, lay.total_parts, op,
                                               job.file_name, stamp_now);
    if (!row) {
      // Nothing would ever find this upload again: release it at the store.
      if (!lay.upload_id.empty()) (void)abort_upload(env.client, env.bucket, lay.key, lay.upload_id);
      return FileOutcome::failed(row.error().message);
    }
  }

  Progress progress(env, job, lay, file_size);
  auto stored_bytes = env.db.get_uploaded_bytes(lay.session_id);
  if (!stored_bytes) return FileOutcome::failed(stored_bytes.error().message);
  progress.send(static_cast<std::int32_t>(stored.size()), *stored_bytes, 0.0, "uploading");

  auto run = std::make_shared<PartRun>();
  for (std::int32_t n = 1; n <= lay.total_parts; ++n)
    if (!stored.contains(n)) run->pending.push_back(n);

  std::optional<std::string> first_error;
  if (run->pending.empty()) {
    core::log::info(kLog, "All parts already uploaded for {}", job.file_name);
  } else {
    run->env = &env;
    run->job = &job;
    run->layout = &lay;
    run->progress = &progress;
    run->file_size = file_size;
    run->stamp = *stamp;
    run->stored_bytes = *stored_bytes;
    run->retry_attempts = tuning.retry_attempts;
    run->completed.store(static_cast<std::uint32_t>(stored.size()));
    first_error = run_parts(run, tuning.parallel_parts);
  }

  if (env.run->cancelled()) return end_cancelled(env, job, lay, progress);
  if (env.run->paused()) return end_paused(env, job, lay, progress);
  if (first_error) return end_failed(env, lay, progress, std::move(*first_error));
  if (file_size == 0) return put_empty(env, job, lay, progress);
  return complete(env, job, lay, progress, *stamp);
}

}  // namespace

// Every failure, also one before the file's multipart session exists (a file gone before its
// turn, a refused CreateMultipartUpload), reaches the page as a "failed" event with its text;
// without it the page would go on showing the file as queued.
FileOutcome upload_large_file(const Env& env, const FileJob& job, const Tuning& tuning) {
  Layout lay;
  std::int64_t file_size = 0;
  FileOutcome out = send_file(env, job, tuning, lay, file_size);
  if (out.kind == FileOutcome::Kind::Failed)
    Progress(env, job, lay, file_size).send(0, 0, 0.0, "failed", out.message);
  return out;
}

}  // namespace services::large_upload
