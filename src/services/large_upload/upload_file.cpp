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
#include "services/r2/retry.hpp"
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

// What the file at `path` is now against `was`, the stamp its upload began with: the same
// file, another version of it (another size or modification time: the stored parts are not
// its parts), or not to be read as the same file now. The last is a card pulled or its reader
// gone (stat fails) or the file found on another device or inode at the same size and time
// (a card mounted again): the stored parts may well be the file's, so its upload is kept.
struct StampCheck {
  enum class Kind { Same, Changed, Unreadable } kind = Kind::Same;
  std::string text;  // why, for Changed and Unreadable
};

StampCheck check_stamp(const std::string& path, const util::FileStamp& was, std::string_view reading) {
  auto now = regular_file_stamp(path);
  if (!now) return {StampCheck::Kind::Unreadable, fmt::format("{} {}: {}", reading, path, now.error())};
  if (now->size != was.size || now->mtime_ns != was.mtime_ns)
    return {StampCheck::Kind::Changed, changed_text(path, was, *now)};
  if (*now != was)
    return {StampCheck::Kind::Unreadable, fmt::format("file mounted again or replaced during upload: {}", path)};
  return {};
}

// Why a stored session is not taken up for a file that changed since its upload began.
std::string changed_since_text(const std::string& path, std::int64_t was, std::uint64_t now) {
  if (static_cast<std::uint64_t>(was) == now)
    return fmt::format("file changed since its upload began: {}", path);
  return fmt::format("file changed since its upload began: {} (was {} bytes, now {} bytes)", path, was, now);
}

// The sessions being uploaded in this process, for a discard that must not pull an upload
// from under its running parts.
std::mutex running_mutex;
std::set<std::string> running_sessions;  // guarded by running_mutex

struct Running {
  std::string id;
  explicit Running(std::string session) : id(std::move(session)) {
    std::lock_guard lock(running_mutex);
    running_sessions.insert(id);
  }
  ~Running() {
    std::lock_guard lock(running_mutex);
    running_sessions.erase(id);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
};

// Whether a failed request may succeed when sent again: a time-out, a failed dispatch (a
// reset), an answer cut off or unreadable, HTTP 5xx and throttling.
bool transient(const r2::Error& e) { return e.kind == r2::Error::Kind::Response || r2::retryable(e); }

// The store no longer has the multipart upload (aborted elsewhere, or expired by a rule).
bool upload_gone(const r2::Error& e) { return e.kind == r2::Error::Kind::Service && e.code == "NoSuchUpload"; }

// Sends a request of the upload again after transient failures, up to `retries` times,
// with the parts' waits through `sleep`. Answers the last attempt's result.
template <class Send>
auto retrying(const std::function<void(std::chrono::milliseconds)>& sleep, std::uint32_t retries,
              std::string_view what, Send&& send) {
  for (std::uint32_t attempt = 0;; ++attempt) {
    auto r = send();
    if (r || !transient(r.error()) || attempt >= retries) return r;
    auto wait = retry_wait(attempt);
    core::log::warn(kLog, "{} failed (attempt {}/{}): {}. Retrying in {}ms", what, attempt + 1, retries,
                    r.error().to_string(), wait.count());
    sleep(wait);
  }
}

template <class Send>
auto with_retries(const Env& env, std::uint32_t retries, std::string_view what, Send&& send) {
  return retrying(env.sleep, retries, what, std::forward<Send>(send));
}

// ETags compared as the store writes them, with or without their quotes.
std::string_view bare_etag(std::string_view e) {
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') return e.substr(1, e.size() - 2);
  return e;
}

// Across runs a file is the same file when its path (the session's key), size and
// modification time match: a card reader or USB disk plugged in again gets new inode (vfat,
// exFAT) or device numbers (FUSE, another block device). Within a run the whole stamp holds.
bool same_file_across_runs(const std::optional<std::string>& stored, const util::FileStamp& now) {
  if (!stored) return false;
  auto cut = stored->find(':');
  auto second = cut == std::string::npos ? cut : stored->find(':', cut + 1);
  if (second == std::string::npos) return false;
  return std::string_view(*stored).substr(second + 1) == fmt::format("{}:{}", now.size, now.mtime_ns);
}

bool resumable_for(const records::ResumableMultipartSession& s, const util::FileStamp& now) {
  return same_file_across_runs(s.file_stamp, now) &&
         layout_fits(static_cast<std::int64_t>(now.size), s.chunk_size, s.total_parts);
}

// A session recorded for a CreateMultipartUpload that never answered (the process ended
// meanwhile): a file with bytes whose session holds no upload id. (An empty file is put
// whole and never has one.)
bool create_unanswered(const records::ResumableMultipartSession& s) {
  return s.upload_id.empty() && s.file_size > 0;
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

struct PartResult {
  enum class Kind { Done, Stopped, Failed } kind = Kind::Done;
  std::string text;
  // What the failure leaves: the stored parts are still good (the store or the network
  // failed, or the file cannot be read now), or the store no longer has the upload.
  bool keep = false;
  bool gone = false;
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
  std::map<std::int32_t, PartResult> failures;  // guarded by mutex; by part number

  bool flagged() const { return env->run->cancelled() || env->run->paused(); }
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
    // send (and record) a part that is not the file's. One that cannot be read now (a card
    // pulled) fails the run but keeps the parts stored so far.
    if (auto check = check_stamp(path, run.stamp, "Failed to open file"); check.kind != StampCheck::Kind::Same)
      return {PartResult::Kind::Failed, std::move(check.text), check.kind == StampCheck::Kind::Unreadable};

    auto r = env.client.upload_part(
        env.bucket, lay.key, lay.upload_id, part_number,
        r2::FileRange{path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length)});
    if (r && r->etag) {
      etag = std::move(r->etag);
      break;
    }
    // A success without an ETag is an answer whose head was cut short: sent again.
    r2::Error error;
    if (r) {
      error.kind = r2::Error::Kind::Response;
      error.message = "the answer carried no ETag";
    } else {
      error = r.error();
    }
    // A cancel abandons the request in flight; the run ends without the retry wait.
    if (env.run->cancelled()) return {PartResult::Kind::Failed, "Upload cancelled during retry"};
    if (upload_gone(error))
      return {PartResult::Kind::Failed,
              fmt::format("Part {} failed: {}", part_number, error.to_string()), false, true};
    if (attempt < run.retry_attempts) {
      auto wait = retry_wait(static_cast<std::uint32_t>(std::min<std::uint64_t>(attempt, 4)));
      core::log::warn(kLog, "Part {} upload failed (attempt {}/{}): {}. Retrying in {}ms", part_number,
                      attempt + 1, run.retry_attempts, error.to_string(), wait.count());
      env.sleep(wait);
      continue;
    }
    if (r) return {PartResult::Kind::Failed, fmt::format("No ETag returned for part {}", part_number), true};
    return {PartResult::Kind::Failed,
            fmt::format("Part {} failed after {} retries: {}", part_number, run.retry_attempts,
                        error.to_string()),
            true};
  }

  if (auto rec = env.db.record_uploaded_part(lay.session_id, part_number, *etag, length); !rec)
    return {PartResult::Kind::Failed,
            fmt::format("Failed to persist part {}: {}", part_number, rec.error().message), true};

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
      r = {PartResult::Kind::Failed, fmt::format("Task panicked: {}", e.what()), true};
    }
    if (r.kind == PartResult::Kind::Stopped) break;
    if (r.kind == PartResult::Kind::Failed) {
      std::lock_guard lock(run->mutex);
      run->failures.emplace(part, std::move(r));
      run->stop.store(true);
      break;
    }
  }
}

// Runs the pending parts with at most `parallel` tasks and waits for every task to end.
// Answers the lowest-numbered failed part, or nothing; a part that found the upload gone
// marks the answer gone whichever part it was.
std::optional<PartResult> run_parts(const std::shared_ptr<PartRun>& run, std::uint64_t parallel) {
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
  PartResult first = run->failures.begin()->second;
  for (const auto& [n, f] : run->failures)
    if (f.gone) first.gone = true, first.keep = false;
  return first;
}

// Aborts the upload at the store, whatever the cancel flag says, retrying as every request
// of the upload does.
std::expected<void, r2::Error> release_upload(const Env& env, const std::string& key,
                                              const std::string& upload_id) {
  return abort_upload(env.client.ignoring_cancel(), env.bucket, key, upload_id, env.retry_attempts,
                      env.sleep);
}

// Every status change goes through here; a database failure ends the call with its text.
std::optional<FileOutcome> set_status(const Env& env, const Layout& lay, const char* status,
                                      std::optional<std::string> message = std::nullopt) {
  auto r = env.db.update_multipart_session_status(lay.session_id, status, message);
  if (!r) return FileOutcome::failed(r.error().message);
  return std::nullopt;
}

// How send_file ended: an outcome, or the store no longer has the upload and the file starts
// a new one.
struct Ending {
  FileOutcome out;
  bool restart = false;
};

FileOutcome end_paused(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress) {
  core::log::info(kLog, "Upload paused for {}", job.file_name);
  if (auto f = set_status(env, lay, "paused")) return *f;
  auto bytes = env.db.get_uploaded_bytes(lay.session_id);
  if (!bytes) return FileOutcome::failed(bytes.error().message);
  progress.send(0, *bytes, 0.0, "paused");
  return FileOutcome::paused();
}

// A failure. With `keep` the stored parts are still the file's and the store still has them
// (the store or the network failed, after every retry): the session stays "active" with the
// failure as its error, listed and resumed by the next start, so a night's progress is not
// thrown away over a network outage or a card pulled. Otherwise (the file changed) the parts
// are of no use: the upload is aborted at the store and the session ends "failed".
// The "failed" event is sent by upload_large_file for every failure, this one included.
FileOutcome end_failed(const Env& env, const Layout& lay, std::string text, bool keep) {
  if (keep) {
    if (auto f = set_status(env, lay, "active", text)) return *f;
    return FileOutcome::failed(std::move(text));
  }
  if (!lay.upload_id.empty()) (void)release_upload(env, lay.key, lay.upload_id);
  if (auto f = set_status(env, lay, "failed", text)) return *f;
  return FileOutcome::failed(std::move(text));
}

// The store no longer has the upload: the session ends for good, saying so, and the file
// starts anew.
Ending end_gone(const Env& env, const FileJob& job, const Layout& lay, const std::string& why) {
  std::string text = fmt::format("The store no longer has this multipart upload: {}", why);
  core::log::warn(kLog, "{}: {}; starting a new upload", job.file_name, text);
  if (auto f = set_status(env, lay, "failed", text)) return {*f};
  return {FileOutcome::failed(text), true};
}

// The cancel ending: the upload is released at the store (whatever the store answers), by
// requests that the set cancel flag does not stop.
FileOutcome end_cancelled(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress) {
  core::log::info(kLog, "Aborting multipart upload for {}", job.file_name);
  if (!lay.upload_id.empty()) (void)release_upload(env, lay.key, lay.upload_id);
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

// The parts the store holds against the recorded ones: a recorded part that the store lacks,
// or holds with another size or ETag (a part sent by two runs, one of them killed), is
// forgotten so that it is sent again. Answers how many were forgotten, or the listing's error.
std::expected<std::size_t, r2::Error> forget_parts_the_store_lacks(const Env& env, const Layout& lay,
                                                                  std::uint32_t retries) {
  auto listed = with_retries(env, retries, "ListParts",
                             [&] { return env.client.list_parts(env.bucket, lay.key, lay.upload_id); });
  if (!listed) return std::unexpected(listed.error());
  std::map<int, const r2::StoredPart*> at_store;
  for (const auto& p : *listed) at_store[p.part_number] = &p;
  auto recorded = env.db.get_uploaded_parts(lay.session_id);
  if (!recorded) {
    r2::Error e = r2::Error::construction(recorded.error().message);
    return std::unexpected(e);
  }
  std::size_t forgotten = 0;
  for (const auto& part : *recorded) {
    auto it = at_store.find(part.part_number);
    if (it != at_store.end() && it->second->size == part.size &&
        bare_etag(it->second->etag) == bare_etag(part.etag))
      continue;
    core::log::warn(kLog, "Part {} of {} is not at the store as recorded; sending it again", part.part_number,
                    lay.key);
    if (auto f = env.db.forget_uploaded_part(lay.session_id, part.part_number); !f)
      return std::unexpected(r2::Error::construction(f.error().message));
    ++forgotten;
  }
  return forgotten;
}

// Whether the recorded parts are exactly 1..total_parts, the parts a completion sends.
bool covers_every_part(const std::vector<records::UploadedPart>& parts, std::int32_t total_parts) {
  if (parts.size() != static_cast<std::size_t>(total_parts)) return false;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].part_number != static_cast<std::int32_t>(i + 1)) return false;
  return true;
}

// Whether the object under the upload's key is this upload completed: it has the file's size
// and the multipart ETag of the recorded parts. Another object of that size (another file's,
// or one whose store gives its ETag in another form) is not, nor is any object while the
// recorded parts do not make the whole file or their ETags are not MD5s. The error: the store
// (or the history) could not be asked.
std::expected<bool, r2::Error> holds_this_upload(const Env& env, const Layout& lay, std::int64_t file_size,
                                                 std::uint32_t retries) {
  auto parts = env.db.get_uploaded_parts(lay.session_id);
  if (!parts) return std::unexpected(r2::Error::construction(parts.error().message));
  if (!covers_every_part(*parts, lay.total_parts)) return false;
  std::vector<std::string> etags;
  etags.reserve(parts->size());
  for (const auto& p : *parts) etags.push_back(p.etag);
  auto expected = multipart_etag(etags);
  if (!expected) return false;
  const r2::Client settle = env.client.ignoring_cancel();
  auto head =
      with_retries(env, retries, "HeadObject", [&] { return settle.head_object(env.bucket, lay.key); });
  if (!head && head.error().status == 404) return false;
  if (!head) return std::unexpected(head.error());
  if (head->content_length != file_size) return false;
  if (head->etag && bare_etag(*head->etag) == *expected) return true;
  core::log::warn(kLog, "The object under {} has the file's size but the ETag {}, not this upload's {}",
                  lay.key, head->etag.value_or("(none)"), *expected);
  return false;
}

// A Complete whose outcome is unknown (no answer, a cut one, a 5xx, or NoSuchUpload for a
// retry of one the store had carried out) is settled by asking the store: the object of this
// upload under the key means completed; an upload still open keeps the failure (a later start
// completes it); neither means the upload is gone.
Ending settle_complete(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                       std::int64_t file_size, std::uint32_t retries, const r2::Error& error) {
  std::string text = fmt::format("Failed to complete multipart upload: {}", error.to_string());
  auto ours = holds_this_upload(env, lay, file_size, retries);
  if (ours && *ours) {
    core::log::info(kLog, "The store holds {} complete although its completion failed: {}", job.file_name,
                    error.to_string());
    return {end_completed(env, job, lay, progress, file_size)};
  }
  if (!ours) return {FileOutcome::failed(text)};
  const r2::Client settle = env.client.ignoring_cancel();
  auto open = with_retries(env, retries, "ListParts",
                           [&] { return settle.list_parts(env.bucket, lay.key, lay.upload_id); });
  if (!open && upload_gone(open.error()))
    return end_gone(env, job, lay, fmt::format("{}; the store has neither the object nor the upload", text));
  return {FileOutcome::failed(text)};
}

// The store no longer has the upload. A completion sent by an earlier run (killed while the
// store carried it out) or whose answer was lost may have made it the object under the key:
// the object of this upload completes the file with no part sent again. Otherwise the session
// ends as gone; while the store cannot be asked, it stays resumable with the failure.
Ending gone_or_completed(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                         std::int64_t file_size, std::uint32_t retries, const std::string& why) {
  auto ours = holds_this_upload(env, lay, file_size, retries);
  if (ours && *ours) {
    core::log::info(kLog, "The store holds {} completed from this upload's parts", job.file_name);
    return {end_completed(env, job, lay, progress, file_size)};
  }
  // A store that refuses to show the object (a key allowed to write but not to read, 403)
  // never will: the file starts anew as it did before this check, rather than failing at
  // every start. A store that cannot answer now keeps the session for a later start.
  const bool refused = !ours && ours.error().kind == r2::Error::Kind::Service && ours.error().status >= 400 &&
                       ours.error().status < 500;
  if (!ours && !refused)
    return {end_failed(env, lay,
                       fmt::format("The store no longer has this multipart upload ({}), and its object could "
                                   "not be checked: {}",
                                   why, ours.error().to_string()),
                       true)};
  if (refused)
    core::log::warn(kLog, "The object under {} could not be checked: {}", lay.key, ours.error().to_string());
  return end_gone(env, job, lay, why);
}

Ending complete(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                const util::FileStamp& stamp, std::uint32_t retries) {
  const auto file_size = static_cast<std::int64_t>(stamp.size);
  auto parts = env.db.get_uploaded_parts(lay.session_id);
  if (!parts) return {FileOutcome::failed(parts.error().message)};
  // The object would lack the byte ranges of missing parts: only exactly 1..total_parts
  // is completed. A gap comes from a flag cleared while parts were stopping; the upload
  // stays resumable.
  if (!covers_every_part(*parts, lay.total_parts)) {
    core::log::warn(kLog, "{} of {} parts of {} are stored; the upload is kept for resuming", parts->size(),
                    lay.total_parts, job.file_name);
    return {end_paused(env, job, lay, progress)};
  }
  // The parts were read from the file as it is, unless it changed meanwhile; a file that
  // cannot be read now (a card pulled while the last part was on its way) keeps its upload for
  // the next start.
  if (auto check = check_stamp(job.file_path, stamp, "Failed to get file metadata for");
      check.kind != StampCheck::Kind::Same)
    return {end_failed(env, lay, std::move(check.text), check.kind == StampCheck::Kind::Unreadable)};

  std::vector<r2::CompletedPart> list;
  list.reserve(parts->size());
  for (const auto& p : *parts) list.push_back({p.part_number, p.etag});
  // Once sent, the completion is the store's to decide: a cancel does not abandon it.
  const r2::Client settle = env.client.ignoring_cancel();
  auto done = with_retries(env, retries, "CompleteMultipartUpload", [&] {
    return settle.complete_multipart_upload(env.bucket, lay.key, lay.upload_id, list);
  });
  if (done) return {end_completed(env, job, lay, progress, file_size)};
  if (transient(done.error()) || upload_gone(done.error()))
    return settle_complete(env, job, lay, progress, file_size, retries, done.error());
  return {FileOutcome::failed(fmt::format("Failed to complete multipart upload: {}", done.error().to_string()))};
}

// An empty file: no store accepts a multipart upload without parts, so it is put whole.
FileOutcome put_empty(const Env& env, const FileJob& job, const Layout& lay, const Progress& progress,
                      std::uint32_t retries) {
  auto put = with_retries(env, retries, "PutObject",
                          [&] { return env.client.put_object_from_file(env.bucket, lay.key, job.file_path); });
  if (!put)
    return end_failed(env, lay, fmt::format("Failed to put empty file: {}", put.error().to_string()), false);
  return end_completed(env, job, lay, progress, 0);
}

}  // namespace

std::expected<void, r2::Error> release_stored_upload(const r2::Client& client, const std::string& bucket,
                                                     const std::string& key, const std::string& upload_id,
                                                     std::int64_t file_size, std::uint32_t retries,
                                                     const std::function<void(std::chrono::milliseconds)>& sleep) {
  if (!upload_id.empty()) return abort_upload(client, bucket, key, upload_id, retries, sleep);
  // Recorded before CreateMultipartUpload answered (the process ended meanwhile): what the
  // store made of it is open under the key.
  if (file_size > 0) return abort_open_under(client, bucket, key, {}, retries, sleep);
  return {};
}

bool release_refused(const r2::Error& e) {
  // 408 and 429 (a time-out, too many requests) and OperationAborted (409: another request on
  // the key is under way, try again) pass with time; the throttling and time-out codes that
  // come with other statuses are transient().
  return e.kind == r2::Error::Kind::Service && e.status >= 400 && e.status < 500 && e.status != 408 &&
         e.status != 429 && e.code != "OperationAborted" && !transient(e);
}

bool would_resume(const records::ResumableMultipartSession& s, const std::string& path) {
  auto now = regular_file_stamp(path);
  return now && resumable_for(s, *now);
}

bool is_running(const std::string& session_id) {
  std::lock_guard lock(running_mutex);
  return running_sessions.contains(session_id);
}

std::expected<void, r2::Error> abort_upload(const r2::Client& client, const std::string& bucket,
                                            const std::string& key, const std::string& upload_id,
                                            std::uint32_t retries,
                                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  // An abort that fails leaves the upload open at the store, billed and found by nothing.
  auto r = retrying(sleep, retries, "AbortMultipartUpload",
                    [&] { return client.abort_multipart_upload(bucket, key, upload_id); });
  if (r || r.error().code == "NoSuchUpload") return {};
  if (release_refused(r.error()))
    core::log::warn(kLog, "The store refused to abort multipart upload {} under {}; it may stay open there: {}",
                    upload_id, key, r.error().to_string());
  else
    core::log::warn(kLog, "Failed to abort multipart upload {}: {}", upload_id, r.error().to_string());
  return std::unexpected(r.error());
}

std::expected<void, r2::Error> abort_open_under(const r2::Client& client, const std::string& bucket,
                                                const std::string& key, const std::string& keep,
                                                std::uint32_t retries,
                                                const std::function<void(std::chrono::milliseconds)>& sleep) {
  auto open = retrying(sleep, retries, "ListMultipartUploads",
                       [&] { return client.list_multipart_uploads(bucket, key); });
  if (!open) {
    if (release_refused(open.error()))
      core::log::warn(kLog,
                      "The store refused to list the multipart uploads open under {}; any there stay open: {}",
                      key, open.error().to_string());
    else
      core::log::warn(kLog, "Failed to list multipart uploads of {}: {}", key, open.error().to_string());
    return std::unexpected(open.error());
  }
  std::expected<void, r2::Error> result;
  for (const auto& u : *open) {
    if (u.key != key || u.upload_id == keep) continue;
    auto a = abort_upload(client, bucket, u.key, u.upload_id, retries, sleep);
    if (!a && (result || (release_refused(result.error()) && !release_refused(a.error()))))
      result = std::unexpected(a.error());
  }
  return result;
}

namespace {

// Ends a stored session whose file changed: its upload is aborted at the store, then the
// session ends "failed" with `reason`. An abort that fails leaves the session's status as it
// was and answers the store's error; a database failure answers its text.
std::expected<void, std::string> end_changed_session(const Env& env, const records::ResumableMultipartSession& s,
                                                     const std::string& reason) {
  auto a = release_stored_upload(env.client.ignoring_cancel(), env.bucket, s.r2_key, s.upload_id, s.file_size,
                                 env.retry_attempts, env.sleep);
  if (!a) return std::unexpected(fmt::format("Failed to abort multipart upload: {}", a.error().to_string()));
  if (auto r = env.db.update_multipart_session_status(s.id, "failed", reason); !r)
    return std::unexpected(r.error().message);
  core::log::info(kLog, "Ended multipart upload session {}: {}", s.id, reason);
  return {};
}

// Aborts every upload open under `key` but `keep`. The key is this run's own, so each is one
// of ours: a CreateMultipartUpload whose answer was lost (a reset, a time-out, a cut or
// unreadable body) may still have created it, and nothing would ever abort it. Sent whatever
// the cancel flag says.
std::expected<void, r2::Error> abort_other_uploads(const Env& env, const std::string& key,
                                                   const std::string& keep = {}) {
  return abort_open_under(env.client.ignoring_cancel(), env.bucket, key, keep, env.retry_attempts, env.sleep);
}

// CreateMultipartUpload with retries. A failed attempt other than a refusal may have created
// an upload that is never answered: those are aborted, after a success as after a failure.
// `left_open`: such an attempt was made and the uploads under the key could not all be
// released for a reason that may pass, so the store may still hold one that no answer named
// and a later try may release it. A release the store refuses for good is not tried again.
std::expected<r2::CreateMultipartResult, r2::Error> create_upload(const Env& env, const std::string& key,
                                                                   std::uint32_t retries, bool& left_open) {
  bool unanswered = false;
  auto created = with_retries(env, retries, "CreateMultipartUpload", [&] {
    auto r = env.client.create_multipart_upload(env.bucket, key);
    if (!r && !(r.error().kind == r2::Error::Kind::Service && r.error().status >= 400 && r.error().status < 500) &&
        r.error().kind != r2::Error::Kind::Construction)
      unanswered = true;
    if (r && !r->upload_id) unanswered = true;
    return r;
  });
  if (unanswered) {
    auto released = abort_other_uploads(env, key, created && created->upload_id ? *created->upload_id : "");
    left_open = !released && !release_refused(released.error());
  }
  return created;
}

// `lay` and `file_size` are filled as they become known, for the failure event of the caller.
// `fresh`: the stored session is not looked for (it has just ended, gone at the store).
Ending send_file(const Env& env, const FileJob& job, const Tuning& tuning, Layout& lay, std::int64_t& file_size,
                 bool fresh) {
  const std::uint32_t retries = tuning.retry_attempts;
  auto stamp = regular_file_stamp(job.file_path);
  if (!stamp)
    return {FileOutcome::failed(
        fmt::format("Failed to get file metadata for {}: {}", job.file_path, stamp.error()))};
  file_size = static_cast<std::int64_t>(stamp->size);

  std::optional<records::ResumableMultipartSession> found;
  if (!fresh) {
    auto f = env.db.find_resumable_multipart_session(job.event_id, job.file_path);
    if (!f) return {FileOutcome::failed(f.error().message)};
    found = std::move(*f);
  }

  // The stored parts are the file's only while it is the file they were read from: the same
  // size and modification time. A file rewritten at the same size would otherwise be
  // completed from old and new parts.
  const std::string stamp_now = util::stamp_text(*stamp);
  std::set<std::int32_t> stored;
  bool resumed = false;
  std::optional<Running> running;
  if (found && resumable_for(*found, *stamp) && !create_unanswered(*found)) {
    const auto& s = *found;
    core::log::info(kLog, "Resuming existing session {} for {}", s.id, job.file_name);
    auto numbers = env.db.get_uploaded_part_numbers(s.id);
    if (!numbers) return {FileOutcome::failed(numbers.error().message)};
    stored = std::move(*numbers);
    core::log::info(kLog, "Already completed {} parts", stored.size());
    lay = {s.id, s.upload_id, s.r2_key, s.chunk_size, s.total_parts};
    running.emplace(lay.session_id);
    if (auto f = set_status(env, lay, "active")) return {*f};
    resumed = !lay.upload_id.empty();
  } else {
    if (found) {
      const auto& s = *found;
      if (create_unanswered(s) && resumable_for(s, *stamp)) {
        // The process ended before CreateMultipartUpload answered: what the store made of
        // it is open under the session's key. Its session is kept until that is released.
        core::log::warn(kLog, "The upload of {} ended while it was being created; releasing it under {}",
                        job.file_name, s.r2_key);
        // A store that refuses the release for good (a key that may upload but not list open
        // uploads) would refuse it at every start: the file is uploaded afresh, and what may
        // be left open under the key is in the log (abort_open_under).
        if (auto released = abort_other_uploads(env, s.r2_key); !released && !release_refused(released.error()))
          return {FileOutcome::failed(fmt::format("Failed to release the multipart uploads left under {}: {}",
                                                  s.r2_key, released.error().to_string()))};
      } else {
        // The stored parts belong to another version of the file.
        if (s.file_size != file_size)
          core::log::warn(
              kLog, "{} changed since its upload began ({} bytes then, {} bytes now); starting a new upload",
              job.file_name, s.file_size, file_size);
        else
          core::log::warn(kLog, "{} changed since its upload began; starting a new upload", job.file_name);
        // The file is uploaded anew whatever the store answers: an abort still refused after
        // every retry leaves the old upload open, and the new session's row takes the old
        // one's place (one row per event and path).
        (void)end_changed_session(env, s, changed_since_text(job.file_path, s.file_size, stamp->size));
      }
    }
    PartPlan plan = plan_parts(file_size, tuning.chunk_size_mb);
    for (const auto& w : plan.warnings) core::log::warn(kLog, "{}", w);
    core::log::info(kLog, "Creating new multipart upload for {} ({} bytes, {} parts)", job.file_name,
                    file_size, plan.total_parts);
    lay.session_id = util::uuid_v4();
    lay.key = job.object_key;
    lay.part_size = plan.part_size;
    lay.total_parts = plan.total_parts;
    // The session (its key) is recorded before CreateMultipartUpload is sent: a process that
    // ends before the answer leaves the key where a later start, or a discard, finds what the
    // store made of it.
    std::optional<std::string_view> op;
    if (job.operation_session_id) op = *job.operation_session_id;
    auto row =
        env.db.create_multipart_session(lay.session_id, job.event_id, job.file_path, lay.key, "", file_size,
                                        lay.part_size, lay.total_parts, op, job.file_name, stamp_now);
    if (!row) return {FileOutcome::failed(row.error().message)};
    running.emplace(lay.session_id);
    if (file_size > 0) {
      bool left_open = false;
      auto created = create_upload(env, job.object_key, retries, left_open);
      std::optional<FileOutcome> refused;
      if (!created && created.error().kind == r2::Error::Kind::Cancelled)
        refused = FileOutcome::cancelled();
      else if (!created)
        refused = FileOutcome::failed(
            fmt::format("Failed to create multipart upload: {}", created.error().to_string()));
      else if (!created->upload_id)
        refused = FileOutcome::failed("No upload_id returned from CreateMultipartUpload");
      if (refused && left_open) {
        // A lost answer may have made an upload that could not be released: the session
        // (its key, no upload id) stays, so that the next start or a discard releases it.
        if (auto f = set_status(env, lay, "active", refused->message)) return {*f};
        return {*refused};
      }
      if (refused) {
        // What a lost answer may have made is aborted by create_upload: nothing of this
        // session is left at the store, and so none in the history.
        if (auto d = env.db.delete_multipart_session(lay.session_id); !d)
          return {FileOutcome::failed(d.error().message)};
        lay.session_id.clear();
        return {*refused};
      }
      lay.upload_id = *created->upload_id;
      if (auto r = env.db.set_multipart_upload_id(lay.session_id, lay.upload_id); !r) {
        // The session cannot name the upload: it is released at the store now (and, should
        // that fail, found under the session's key when the session is met again).
        (void)release_upload(env, lay.key, lay.upload_id);
        return {FileOutcome::failed(r.error().message)};
      }
    }
  }

  Progress progress(env, job, lay, file_size);
  auto stored_bytes = env.db.get_uploaded_bytes(lay.session_id);
  if (!stored_bytes) return {FileOutcome::failed(stored_bytes.error().message)};
  progress.send(static_cast<std::int32_t>(stored.size()), *stored_bytes, 0.0, "uploading");

  // A resumed session's recorded parts are checked against the store's when it is taken up
  // and again before completion; those it lacks or holds otherwise are sent again (a few
  // rounds, since a killed run's request may still land while this one runs). The check
  // also finds an upload that the store no longer has.
  auto check_stored = [&]() -> std::optional<Ending> {
    auto forgotten = forget_parts_the_store_lacks(env, lay, retries);
    if (!forgotten && upload_gone(forgotten.error()))
      return gone_or_completed(env, job, lay, progress, file_size, retries, forgotten.error().to_string());
    if (!forgotten && forgotten.error().kind == r2::Error::Kind::Cancelled)
      return Ending{end_cancelled(env, job, lay, progress)};
    if (!forgotten)
      return Ending{end_failed(
          env, lay, fmt::format("Failed to list the stored parts: {}", forgotten.error().to_string()), true)};
    if (*forgotten == 0) return std::nullopt;
    auto numbers = env.db.get_uploaded_part_numbers(lay.session_id);
    if (!numbers) return Ending{FileOutcome::failed(numbers.error().message)};
    stored = std::move(*numbers);
    return std::nullopt;
  };
  if (resumed && file_size > 0) {
    const std::size_t before = stored.size();
    if (auto end = check_stored()) return std::move(*end);
    if (stored.size() != before) progress.send(static_cast<std::int32_t>(stored.size()), *stored_bytes, 0.0, "uploading");
  }
  for (int round = 0;; ++round) {
    auto run = std::make_shared<PartRun>();
    for (std::int32_t n = 1; n <= lay.total_parts; ++n)
      if (!stored.contains(n)) run->pending.push_back(n);

    std::optional<PartResult> failure;
    if (run->pending.empty()) {
      if (round == 0) core::log::info(kLog, "All parts already uploaded for {}", job.file_name);
    } else {
      auto bytes = env.db.get_uploaded_bytes(lay.session_id);
      if (!bytes) return {FileOutcome::failed(bytes.error().message)};
      run->env = &env;
      run->job = &job;
      run->layout = &lay;
      run->progress = &progress;
      run->file_size = file_size;
      run->stamp = *stamp;
      run->stored_bytes = *bytes;
      run->retry_attempts = retries;
      run->completed.store(static_cast<std::uint32_t>(stored.size()));
      failure = run_parts(run, tuning.parallel_parts);
    }

    if (env.run->cancelled()) return {end_cancelled(env, job, lay, progress)};
    if (env.run->paused()) return {end_paused(env, job, lay, progress)};
    if (failure && failure->gone)
      return gone_or_completed(env, job, lay, progress, file_size, retries, failure->text);
    if (failure && failure->keep) {
      // Some stores answer a part of an upload they no longer have with a bare 500: the
      // listing tells.
      auto open = env.client.ignoring_cancel().list_parts(env.bucket, lay.key, lay.upload_id);
      if (!open && upload_gone(open.error()))
        return gone_or_completed(env, job, lay, progress, file_size, retries, open.error().to_string());
    }
    if (failure) return {end_failed(env, lay, std::move(failure->text), failure->keep)};
    if (file_size == 0) return {put_empty(env, job, lay, progress, retries)};
    if (!resumed || round >= 3) break;
    const std::size_t before = stored.size();
    if (auto end = check_stored()) return std::move(*end);
    if (stored.size() == before) break;
  }
  return complete(env, job, lay, progress, *stamp, retries);
}

}  // namespace

// Every failure, also one before the file's multipart session exists (a file gone before its
// turn, a refused CreateMultipartUpload), reaches the page as a "failed" event with its text;
// without it the page would go on showing the file as queued. A session whose upload the store
// no longer has ends, and the file starts one new upload in the same call.
FileOutcome upload_large_file(const Env& env, const FileJob& job, const Tuning& tuning) {
  Layout lay;
  std::int64_t file_size = 0;
  Ending end = send_file(env, job, tuning, lay, file_size, false);
  if (end.restart) {
    lay = {};
    end = send_file(env, job, tuning, lay, file_size, true);
    if (end.restart) end.restart = false;  // gone again at once: reported as the failure it is
  }
  if (end.out.kind == FileOutcome::Kind::Failed)
    Progress(env, job, lay, file_size).send(0, 0, 0.0, "failed", end.out.message);
  return end.out;
}

}  // namespace services::large_upload
