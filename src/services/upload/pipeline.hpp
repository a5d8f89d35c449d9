#pragma once
// Folder upload to the object store: the optional remote metadata sync (Phase 1) and the
// four-stage streaming pipeline (Phase 2) of one `upload_files` call.
//
//   discovery --(100 FileInfoV2)--> processing (10 at a time: readability, MD5, EXIF, key)
//     --(50 ProcessedFile)--> check (one at a time: known for the event?)
//     --(50 ProcessedFile)--> upload (max_concurrent_uploads at a time: PutObject, retries)
//
// Each stage is one task on the application's pool; processing and upload each run a fixed
// set of worker tasks (10, and max_concurrent_uploads) that take records from an unbounded
// list the stage fills as fast as its queue delivers, so the stages stream and no thread
// sits waiting for a permit per file. Every step moves the run's counters and sends
// "upload-pipeline-progress" through the run object. Per-file failures are logged, counted
// and recorded in the run's operation session; none stops the run. The cancel flag is tested once per item by
// every stage and worker, and before every attempt and every back-off slice of an upload.
//
// Memory: no file is ever held whole. The readability pass and the digest pass read in
// 64 KiB pieces, the PUT body streams from disk and is read afresh for every attempt.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.hpp"
#include "core/event.hpp"
#include "core/state.hpp"
#include "records/describe.hpp"
#include "records/discovery.hpp"
#include "records/settings.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "services/r2/client.hpp"
#include "services/r2/config.hpp"
#include "util/regular_file.hpp"

namespace services::upload {

// The payload of "upload-pipeline-progress": the run's counters, cut to 32 bits, with the
// file and the stage that moved them.
struct UploadPipelineProgress {
  double progress = 0.0;  // per cent of finished files; see pipeline_progress
  std::uint32_t discovered = 0;
  std::uint32_t processed = 0;
  std::uint32_t checked = 0;
  std::uint32_t uploaded = 0;
  std::uint32_t skipped = 0;
  std::uint32_t failed = 0;
  std::uint32_t total = 0;
  std::optional<std::string> current_file;
  std::string stage;
};
constexpr auto describe_record(std::type_identity<UploadPipelineProgress>) {
  using R = UploadPipelineProgress;
  using describe::member;
  return describe::record("UploadPipelineProgress", member("progress", &R::progress, describe::Finite{}),
                          member("discovered", &R::discovered), member("processed", &R::processed),
                          member("checked", &R::checked), member("uploaded", &R::uploaded),
                          member("skipped", &R::skipped), member("failed", &R::failed),
                          member("total", &R::total), member("current_file", &R::current_file),
                          member("stage", &R::stage));
}
using describe::to_json;

inline constexpr core::Event<UploadPipelineProgress> kProgressEvent{"upload-pipeline-progress"};
inline constexpr std::size_t kDiscoveryQueue = 100;
inline constexpr std::size_t kCheckQueue = 50;
inline constexpr std::size_t kUploadQueue = 50;
inline constexpr std::size_t kProcessingWorkers = 10;
// Upload workers are threads of the shared pool; a stored concurrency above this is cut.
inline constexpr std::size_t kMaxUploadWorkers = 256;
// The longest back-off between two attempts of one file.
inline constexpr std::uint64_t kMaxRetryDelayMs = 10ULL * 60 * 1000;
inline constexpr const char* kDuplicateReason = "File already exists on server (duplicate detected)";

// The seven counters of one run. Each moves on its own (no lock); `total` is stored once.
struct PipelineCounters {
  std::atomic<std::uint64_t> discovered{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> uploaded{0};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> total{0};
};

// One processed photo on its way from processing through the check to the upload.
struct ProcessedFile {
  std::string file_path;  // absolute
  std::string relative_path;
  std::string file_name;
  std::uint64_t size = 0;  // as discovery measured it
  std::string md5_hash;    // 32 lower-case hex digits
  // The file as the checksum pass read it; absent when it changed during that pass. The
  // upload sends the file only while it still matches, so md5_hash describes what is sent.
  std::optional<util::FileStamp> read_stamp;
  std::vector<std::string> exif_hashes;
  std::string object_key;
  std::map<std::string, std::string> exif_metadata;
  // The SHA-256 of the bytes the processing pass read, for signing the first PUT without
  // reading the file once more; absent when the store takes unsigned bodies.
  std::optional<services::r2::KnownDigest> body_digest;
};

// --- progress ---------------------------------------------------------------------------

// Percentage of finished files (uploaded + skipped + failed, 32-bit wrapping) of `total`, in
// single precision; 0 when total is 0.
float progress_percent(std::uint32_t uploaded, std::uint32_t skipped, std::uint32_t failed,
                       std::uint32_t total);
// The event payload: progress (shortest single-precision form, ".0" on whole values),
// the seven counters cut to 32 bits, current_file (or null) and stage, in that order.
UploadPipelineProgress pipeline_progress(const PipelineCounters& counters,
                                         std::optional<std::string> current_file, std::string_view stage);
// Its JSON, as the page receives it.
Json progress_payload(const PipelineCounters& counters, std::optional<std::string> current_file,
                      std::string_view stage);
// Sends the payload; a failed send is logged and otherwise ignored.
void emit_pipeline_progress(const services::operation::OperationRun& run, const PipelineCounters& counters,
                            std::optional<std::string> current_file, std::string_view stage);

// --- per-file rules ---------------------------------------------------------------------

// What the one pass over a file's bytes gives: its MD5, the file's stamp when it did not
// change during the pass, and, when asked for, its SHA-256 with that stamp.
struct FileDigests {
  std::string md5;  // 32 lower-case hex digits
  std::optional<util::FileStamp> stamp;
  std::optional<services::r2::KnownDigest> sha256;
};

// Reads the whole file in 64 KiB pieces, keeping nothing of it but its digests; or the
// system's error text ("No such file or directory (os error 2)"). The SHA-256 is left out
// when the file changed while it was read.
std::expected<FileDigests, std::string> read_file_digests(const std::string& path, bool with_sha256);
// The values of the entries whose lower-cased name contains "hash" or "md5", in map order.
std::vector<std::string> collect_exif_hashes(const std::map<std::string, std::string>& entries);
// The record's md5_hash, then every exif_hashes value.
std::vector<std::string> collect_record_hashes(const ProcessedFile& record);
// The record of one discovered file whose bytes gave `digests`: EXIF entries (with their
// log lines) and object key.
ProcessedFile build_processed_file(records::FileInfoV2 entry, FileDigests digests,
                                   const std::string& event_id, const std::string& folder);
// The entries in debug form: {"k": "v", ...} with backslash escapes.
std::string debug_entries(const std::map<std::string, std::string>& entries);

// retry_delay_ms * 2^(failed_attempts - 1), saturating, at most kMaxRetryDelayMs.
std::uint64_t backoff_delay_ms(std::uint64_t retry_delay_ms, std::uint32_t failed_attempts);

// --- the run ----------------------------------------------------------------------------

struct RunParams {
  std::string folder;  // the folder to upload, as the page gave it
  services::r2::R2Config config;
  std::string event_id;
  records::UploadConfig settings;
};

// Phase 2: opens and finishes the run's operation session around the four stages.
// Err: the text of the last stage that failed ("Pipeline stage '{}' panicked: {}"); the
// session is finished first. `client` should make one attempt per request: retries are
// the pipeline's own.
std::expected<void, std::string> run_upload_pipeline(services::operation::OperationRun& run,
                                                     const RunParams& params,
                                                     const services::r2::Client& client);

// Phase 1 (when `check_duplicates`) and Phase 2 of one upload_files call, after the command
// read its settings, its R2Config and made the run (its database and cancel flag).
// Err: the command's answer text.
std::expected<void, std::string> upload_folder(services::operation::OperationRun& run,
                                               const RunParams& params, bool check_duplicates);

}  // namespace services::upload
