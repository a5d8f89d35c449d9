#pragma once
// One local file into the bucket as a multipart upload, kept resumable in the history
// database (multipart_upload_sessions and multipart_upload_parts).
//
// A stored "active" or "paused" session of the same event and local path is taken up again
// when the file still has the size and modification time stored with it (device and inode
// change when a card or disk is mounted again, so they count only within a run) and the
// stored layout fits it. Its recorded parts are checked against the store's (ListParts) when
// it is taken up and before completion, and a part the store lacks or holds otherwise is sent
// again. A file that changed (also at the same size) is not mixed with its old parts: the old
// upload is aborted and its session ends "failed" with the reason before a new one starts
// (a missing file keeps its session). The stamp is checked before each part and before
// completion: another size or modification time ends the session as above, while a file that
// cannot be found or read then (a card pulled, its reader gone, a read error) or that is found
// on another device or inode (a card mounted again) fails this run and keeps its session and
// upload: the next start with the card back sends only the missing parts. A session whose
// upload the store no longer has asks the store for the object under its key first: the
// object of this upload (a Complete that a killed run sent was carried out) completes the
// file with no part sent. Otherwise the session ends
// ("failed", saying so) and the file starts one new upload in the same call.
//
// A new upload's session is recorded, with its key and no upload id yet, before
// CreateMultipartUpload is sent; the id is stored once the store answers. A session left
// without an id by a process that ended meanwhile is released when it is met again: every
// upload open under its key is aborted (ListMultipartUploads) and the file starts anew. A
// Create that fails leaves no session, unless an attempt went unanswered and what it may have
// made could not be released for a reason that may pass: the session then stays "active"
// without an upload id, to be released in the same way. A release the store refuses for good
// (release_refused) does not hold a file back: what it may leave open is logged and the file
// goes on.
//
// Parts run as tasks on the task pool, at most `parallel_parts` at a time, in ascending part
// order. The first part failure stops the file's other parts; every part task has ended
// before the file's ending is decided, so no task of this file runs beside the next one.
// Every request (Create, each part, Complete, Abort, the listings) is sent again after a
// transient failure, `retry_attempts` times, waiting 1, 3, 10, then 30 s through the
// environment's sleeper. A failure that leaves the stored parts good (the store or the network
// failed, the file cannot be read now) keeps the session "active" and resumable; one that
// makes them useless (the file changed) aborts the upload and ends the session "failed".
//
// Once sent, Complete is not abandoned on a cancel: the store's answer decides, and an
// answer that never comes, is cut off or is a 5xx is settled by asking the store. The object
// under the key is this upload completed only when it has the file's size and the multipart
// ETag of the recorded parts (MD5 of their binary MD5s, "-", the part count); an object of
// another ETag, another file's or one from a store that forms its ETags otherwise, is not.
//
// Completion is sent only when the stored parts are exactly 1..total_parts; otherwise (a
// flag was cleared again while parts were stopping) the file ends as paused and stays
// resumable. An empty file is put with PutObject.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/event.hpp"
#include "core/state.hpp"
#include "core/task_pool.hpp"
#include "records/large_upload.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "services/r2/client.hpp"
#include "util/json.hpp"

namespace services::large_upload {

inline constexpr core::Event<records::LargeUploadProgress> kFileProgressEvent{"large-upload-progress"};

// What an upload works with; shared by the command's queue and every part task.
struct Env {
  r2::Client client;  // built with one attempt per request: the upload retries on its own waits
  std::string bucket;
  db::Database db;
  // The queue's run: its cancel and pause flags (LargeUploadCancelFlag, LargeUploadPauseFlag)
  // and its events to the page, whose failed sends are dropped.
  const operation::OperationRun* run = nullptr;
  core::TaskPool* pool = nullptr;
  std::function<void(std::chrono::milliseconds)> sleep;
  // The settings' retry_attempts, for the requests that release an upload at the store
  // (AbortMultipartUpload and the listing of open uploads), which the endings send.
  std::uint32_t retry_attempts = 0;
};

struct Tuning {
  std::optional<std::uint64_t> chunk_size_mb;  // none or 0: by file size
  std::uint64_t parallel_parts = 4;            // 0 runs with 1
  std::uint32_t retry_attempts = 4;            // retries after the first attempt of a part
};

struct FileJob {
  std::string event_id;
  std::string file_path;
  std::string object_key;  // for a new upload; a resumed one keeps its stored key
  std::string file_name;
  std::optional<std::string> operation_session_id;
};

// How one file ended. Paused and cancelled are endings of their own, never read from a text.
struct FileOutcome {
  enum class Kind { Completed, Paused, Cancelled, Failed } kind = Kind::Failed;
  std::string message;  // "Upload paused", "Upload cancelled" or the failure's text
  static FileOutcome completed() { return {Kind::Completed, {}}; }
  static FileOutcome paused() { return {Kind::Paused, "Upload paused"}; }
  static FileOutcome cancelled() { return {Kind::Cancelled, "Upload cancelled"}; }
  static FileOutcome failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

FileOutcome upload_large_file(const Env& env, const FileJob& job, const Tuning& tuning);

// Whether a start would take up the stored session `s` for the file at `path` as the file is
// now: a regular file with the stored size and modification time, and a layout that fits it.
bool would_resume(const records::ResumableMultipartSession& s, const std::string& path);

// Whether the session `session_id` is being uploaded by a call of upload_large_file in this
// process now.
bool is_running(const std::string& session_id);

// AbortMultipartUpload, where 2xx and NoSuchUpload both mean the upload is gone; a transient
// failure is sent again `retries` times with the parts' waits through `sleep`. A failure that
// remains is logged at warn (a refusal with the key it may leave open) and answered.
std::expected<void, r2::Error> abort_upload(const r2::Client& client, const std::string& bucket,
                                            const std::string& key, const std::string& upload_id,
                                            std::uint32_t retries,
                                            const std::function<void(std::chrono::milliseconds)>& sleep);

// Aborts every upload open under `key` but the one named `keep` (ListMultipartUploads, then
// abort_upload for each), with the same retries. The error: the uploads could not be listed,
// or an abort that failed (the others are still tried): the first that may pass, else the
// first refusal, so that a refusal answers only when nothing may pass.
std::expected<void, r2::Error> abort_open_under(const r2::Client& client, const std::string& bucket,
                                                const std::string& key, const std::string& keep,
                                                std::uint32_t retries,
                                                const std::function<void(std::chrono::milliseconds)>& sleep);

// Releases what the store holds of a stored session: its upload (abort_upload), or for a
// session recorded for a CreateMultipartUpload that never answered (no upload id, a file with
// bytes) every upload open under its key (abort_open_under). A session of an empty file holds
// nothing. Answers the failure that remains.
std::expected<void, r2::Error> release_stored_upload(const r2::Client& client, const std::string& bucket,
                                                     const std::string& key, const std::string& upload_id,
                                                     std::int64_t file_size, std::uint32_t retries,
                                                     const std::function<void(std::chrono::milliseconds)>& sleep);

// Whether the store refused a release for good: a 4xx answer other than throttling (a key that
// may upload but not list or abort, a bucket that went). Sending it again would not help, so
// such a refusal is final: what may be left open is logged and the caller goes on. Failures
// that may pass (5xx, throttling, the network) are not refusals.
bool release_refused(const r2::Error& e);

}  // namespace services::large_upload
