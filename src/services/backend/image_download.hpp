#pragma once
// Downloads of an event's listed images (the rows of download_images) over plain HTTP GET
// into a subfolder of the chosen destination folder: "raw" for the raw files, "processed"
// for the processed ones. At most 10 images are in work at once; each is fetched with up
// to 3 attempts, marked in its row once fetched, and counted in the progress cells. A row
// once marked is not fetched again.
//
// Every file lands inside its subfolder: a name that is absolute, carries a drive, holds a
// NUL or has a ".." segment (with "/" or "\" as separator) is not fetched. Fetches write a
// temporary file beside the target and rename it into place (see client.hpp); those that a
// killed run left anywhere in the subfolder are removed before the fetches begin.
//
// Log target: lumenpost_lib::commands::download.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/state.hpp"
#include "services/backend/client.hpp"
#include "services/db/database.hpp"

namespace services::backend {

inline constexpr std::size_t kImagePermits = 10;
inline constexpr std::uint32_t kFetchAttempts = 3;

// Waits `delay` unless `stop` is stopped first. The default waits on a timer; tests record.
using Sleeper = std::function<void(std::chrono::milliseconds delay, std::stop_token stop)>;
void sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop);

// The text after the first "/" + event id + "/" in the link, when there is one and it is
// not empty.
std::optional<std::string> relative_path_after_event(std::string_view link, std::string_view event_id);
// The text after the last "/" of the link (the whole link when it holds none).
std::string file_name_from_url(std::string_view link);

// The file path of a name inside `subfolder`, or, for a name that would leave it, "The
// file name of {link} would leave the download folder". An empty name gives the subfolder
// itself (whose fetch then fails).
std::expected<std::filesystem::path, std::string> file_path_in(const std::filesystem::path& subfolder,
                                                               std::string_view name, std::string_view link);

// One attempt: creates the parent folders ("Failed to create directory: {}"), then
// fetch_to_file with the 30-second limit, abandoned on a stop or once `cancel` is set.
std::expected<void, RequestError> download_image(const std::string& url, const std::filesystem::path& path,
                                                 std::stop_token stop = {},
                                                 std::chrono::milliseconds timeout = kImageTimeout,
                                                 state::SharedFlag cancel = {});

struct FetchFailure {
  enum class Kind { Cancelled, Failed, Abandoned } kind = Kind::Failed;
  std::string message;  // "Download cancelled", "Download failed after 3 attempts: {}"
};

// Up to 3 attempts with waits of 1000 ms and 2000 ms after the first and second failure.
// The cancel flag is read before each attempt and after each failed one (the wait itself
// runs out), and the request in flight watches it; the failures of the first two attempts are logged at error
// level as "Download attempt {} failed for {}: {}, retrying...".
std::expected<void, FetchFailure> download_image_with_retry(
    const std::string& url, const std::filesystem::path& path, const state::SharedFlag& cancel,
    const Sleeper& sleep, std::stop_token stop = {}, std::chrono::milliseconds timeout = kImageTimeout);

enum class ImageVersion { Raw, Processed };

struct DownloadRun {
  ImageVersion version = ImageVersion::Processed;
  std::string event_id;
  std::filesystem::path destination;
  db::Database db;
  state::DownloadProgress progress;
  state::SharedFlag cancel;
  Sleeper sleep = sleep_unless_stopped;
  std::chrono::milliseconds timeout = kImageTimeout;
};

struct DownloadFailure {
  bool cancelled = false;
  // "Failed to get images: {}", "Failed to create destination folder: {}", or "Some
  // downloads failed: {}" with the image errors in completion order joined by ", ".
  std::string message;
};

// Fetches the event's rows still to take, in the order the database gives them. Nothing to
// take answers at once (no folder created, no progress written). A cancellation answers at
// its first sign without waiting for the other images, which are abandoned.
std::expected<void, DownloadFailure> download_listed_images(const DownloadRun& run);

}  // namespace services::backend
