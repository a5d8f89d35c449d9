#pragma once
// The backend's image list of an event, fetched page by page into the history table
// download_images.
//
// The first page (offset 0) is fetched alone; then up to 10 further pages are kept queued,
// 5 of them requesting at a time, with offsets 300, 600, ... until a page comes back empty.
// Pages after the first that fail are logged and skipped; after 10 failures in a row no
// more pages are queued (a backend that fails every later page would otherwise be asked
// forever), and the sync ends with what it has. The offset never wraps past 2^32 - 300.
//
// Log target: lumenpost_lib::commands::download. The API key is sent as a header and is
// never part of a text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/state.hpp"
#include "records/download.hpp"
#include "records/history.hpp"
#include "services/backend/client.hpp"
#include "services/backend/deployment.hpp"
#include "services/db/database.hpp"

namespace services::backend {

inline constexpr std::uint32_t kPageSize = 300;
inline constexpr std::size_t kQueuedPages = 10;
inline constexpr std::size_t kPagePermits = 5;
inline constexpr unsigned kMaxFailedPagesInARow = 10;

// Where page requests go. The base is API_BASE_URL (read afresh for every request) when it
// is set and valid UTF-8, else the default; it is joined verbatim, without adding a "/".
struct ImageListApi {
  std::string default_base_url;
  std::string api_key;
  std::chrono::milliseconds timeout = kApiTimeout;
};

// The API settings of a deployment, or the reason the client cannot be built.
std::expected<ImageListApi, std::string> image_list_api(
    const std::expected<Deployment, std::string>& deployment);

// One page request: the page's images, or "Failed to build HTTP client: {}", "Failed to
// send request: {}", "HTTP error: {status}", "Failed to parse JSON response: {}".
std::expected<std::vector<records::ImageData>, RequestError> fetch_images_batch(
    const std::expected<ImageListApi, std::string>& api, std::string_view event_id, std::uint32_t limit,
    std::uint32_t offset, std::stop_token stop = {});

struct SyncRun {
  db::Database db;
  std::string event_id;
  std::expected<ImageListApi, std::string> api;
  state::DownloadProgress progress;
  state::SharedFlag cancel;
  std::function<std::int64_t()> now;  // Unix seconds, the rows' timestamp
};

struct SyncFailure {
  bool cancelled = false;  // the cancel flag was seen while pages were being queued
  std::string message;     // otherwise the answer's text
};

// Replaces the event's rows with the backend's list and answers the rows stored, the first
// page's in reply order, then each later page's in the order the pages completed. Writes
// the progress cells as pages arrive (fraction, downloaded, expected, locked together in
// that order). Failures: "Failed to clear existing images: {}", "Failed to fetch initial
// images: {}", "Failed to insert image: {}", or a cancellation.
std::expected<std::vector<records::DownloadImage>, SyncFailure> sync_image_list(const SyncRun& run);

}  // namespace services::backend
