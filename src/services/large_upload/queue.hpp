#pragma once
// The queue of one start_large_upload call: its files one after another (files never
// overlap), recorded as one "large_upload" operation session with a row per file that
// completed or failed, and "large-upload-overall" events before the first file, after each
// file and at the end.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "records/discovery.hpp"
#include "records/large_upload.hpp"
#include "services/large_upload/upload_file.hpp"

namespace services::large_upload {

inline constexpr core::Event<records::LargeUploadOverallProgress> kOverallEvent{"large-upload-overall"};

struct QueueJob {
  std::string event_id;
  std::string folder;       // the R2Config's folder, part of every object key
  std::string config_text;  // the settings in use, stored with the operation session
  std::vector<records::UploadFileEntry> files;
};

// "{event}/{folder}/large-uploads/{operation session id}/{relative path}", the relative
// path unchanged.
std::string large_object_key(const std::string& event_id, const std::string& folder,
                             const std::string& operation_session_id, const std::string& relative_path);

// The object keys of one start's files, given their relative paths in queue order. The first
// file of a key keeps it; a later file whose key is taken gets " (2)", " (3)", ... before the
// extension of its last path segment ("DCIM/MVI_0001 (2).MP4"), the lowest number whose key
// no file of the start has.
std::vector<std::string> object_keys(const std::string& event_id, const std::string& folder,
                                     const std::string& operation_session_id,
                                     const std::vector<std::string>& relative_paths);

// Runs the queue in `run`'s session; a path queued more than once is uploaded (and counted)
// once, at its first place; `env.run` is `run`. Answers the database error's text
// when the operation session cannot be stored (before any event) or finally written (after
// the final event). A paused queue leaves its session running with the counts so far.
std::expected<void, std::string> run_queue(operation::OperationRun& run, const Env& env, const QueueJob& job,
                                           const Tuning& tuning);

}  // namespace services::large_upload
