#pragma once
// The object-store image download of one call, from the cancel-flag reset to the answer:
// list the prefixes, make the destination subfolder, work the keys with at most
// `max_concurrent_downloads` at once, and sum up the outcome.
//
// Threads: the call runs on the caller's thread and starts at most
// max(1, max_concurrent_downloads) worker threads (never one per object), each of which
// takes the next key in list order; the threads end before the call answers. Work on one
// local path is serialised: two keys that land on the same file never write it at once.
//
// Progress: the shared cells move as each object is finished (downloaded, or kept because
// a usable file existed): fraction := finished / keys, downloaded := finished. The run's
// finished count is locked, and inside it the fraction cell, then the downloaded cell,
// one after the other; the expected cell is written alone.
//
// Cancellation: the shared flag is read at the start of the transfers and when each
// attempt starts, and every request in flight (listing, HeadObject, GetObject) watches it
// and is abandoned within about a second. A worker that sees it ends the run: the command
// answers "Download cancelled", running transfers stop at their next chunk, and no file
// under its final name is partial (bodies land in temporary files renamed into place when
// whole).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "core/state.hpp"
#include "records/describe.hpp"
#include "records/settings.hpp"

namespace services::download::r2 {

inline constexpr std::string_view kCommandLog = "lumenpost_lib::commands::download";

struct R2DownloadRequest {
  std::string download_type;  // "raw" selects the subfolder "raw", anything else "processed"
  std::filesystem::path destination_folder;
  std::string bucket;
  std::vector<std::string> paths;  // key prefixes, listed in this order
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;
};

// What a finished download did: objects fetched, and objects kept because a usable file
// existed already. The progress cells count both as downloaded.
struct R2DownloadOutcome {
  std::uint32_t downloaded = 0;
  std::uint32_t skipped = 0;
  bool operator==(const R2DownloadOutcome&) const = default;
};
constexpr auto describe_record(std::type_identity<R2DownloadOutcome>) {
  using R = R2DownloadOutcome;
  using describe::member;
  return describe::record("R2DownloadOutcome", member("downloaded", &R::downloaded),
                          member("skipped", &R::skipped));
}

// Runs the download with the settings already read. `endpoint` is the object-store
// account's address that every request goes to. Answers the outcome on success, or the
// failure text the command answers.
std::expected<R2DownloadOutcome, std::string> run_r2_download(const R2DownloadRequest& request,
                                                              const records::DownloadConfig& settings,
                                                              const state::DownloadProgress& progress,
                                                              const state::SharedFlag& cancel,
                                                              const std::string& endpoint);

}  // namespace services::download::r2
