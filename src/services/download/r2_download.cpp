#include "services/download/r2_download.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/log.hpp"
#include "services/download/r2_rules.hpp"
#include "services/download/r2_transfer.hpp"
#include "util/posix.hpp"
#include "util/temp_file.hpp"

namespace services::download::r2 {
namespace {

namespace fs = std::filesystem;

// More workers than this would only add threads: beyond it the store, not the count of
// open requests, bounds the speed.
constexpr std::size_t kMaxWorkers = 256;

// How one object's work ended. Cancelled and Stopped are outcomes of their own, never
// recognised from an error text: a key may well contain the word "cancelled".
struct Outcome {
  enum class Kind { Done, Failed, Cancelled, Stopped } kind = Kind::Done;
  std::string error;  // for Failed
};

struct Run {
  const R2DownloadRequest& request;
  const records::DownloadConfig& settings;
  const state::DownloadProgress& progress;
  const state::SharedFlag& cancel;
  services::r2::Client client;
  fs::path destination;
  std::vector<std::string> keys;

  std::atomic<std::size_t> next{0};       // the next key to take
  std::atomic<std::uint32_t> skipped{0};  // kept because a usable file existed
  std::mutex completed_mutex;             // guards completed; taken before the progress cells
  std::size_t completed = 0;              // downloaded or kept

  std::mutex outcome_mutex;  // guards errors and cancelled
  std::vector<std::string> errors;
  bool cancelled = false;
  std::stop_source stop;  // requested once the run ends early

  std::map<fs::path, std::mutex> path_locks;  // one per local path, made before the workers

  Run(const R2DownloadRequest& r, const records::DownloadConfig& s, const state::DownloadProgress& p,
      const state::SharedFlag& c, services::r2::Client cl)
      : request(r), settings(s), progress(p), cancel(c), client(std::move(cl)) {}

  bool cancel_set() const { return cancel->load(std::memory_order_seq_cst); }

  // One more object finished: the run's count under its lock, and inside it the fraction
  // cell and then the downloaded cell, each taken and released in turn.
  void finished_one(const std::string& line, const std::string& name) {
    std::lock_guard lock(completed_mutex);
    ++completed;
    float fraction = static_cast<float>(completed) / static_cast<float>(keys.size());
    progress.fraction->set(fraction);
    progress.downloaded->set(static_cast<std::uint32_t>(completed));
    core::log::debug(kCommandLog, fmt::runtime(line), name);
  }

  void report(Outcome outcome) {
    std::lock_guard lock(outcome_mutex);
    // Once the run ends early, what its dropped work reports no longer counts.
    if (stop.stop_requested()) return;
    switch (outcome.kind) {
      case Outcome::Kind::Done:
      case Outcome::Kind::Stopped: return;
      case Outcome::Kind::Cancelled:
        cancelled = true;
        stop.request_stop();
        return;
      case Outcome::Kind::Failed:
        core::log::error(kCommandLog, "Download error: {}", outcome.error);
        errors.push_back(std::move(outcome.error));
        return;
    }
  }
};

// Waits `ms` milliseconds unless the run stops first; false when it stopped.
bool wait_unless_stopped(std::uint64_t ms, const std::stop_token& stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, std::chrono::milliseconds(ms), [] { return false; });
  return !stop.stop_requested();
}

Outcome download_object_with_retry(Run& run, const std::string& key) {
  const auto& s = run.settings;
  auto stop = run.stop.get_token();
  auto name = local_file_name(key);
  if (!name)
    return {
        Outcome::Kind::Failed,
        fmt::format("Failed to download {}: its file name would lie outside the destination folder", key)};
  fs::path local = run.destination / *name;
  std::lock_guard path_lock(run.path_locks.at(local));
  if (stop.stop_requested()) return {Outcome::Kind::Stopped, {}};

  if (s.skip_existing_files) {
    auto keep = check_existing_file(run.client, run.request.bucket, key, local, s.verify_file_size);
    if (!keep && run.cancel_set()) return {Outcome::Kind::Cancelled, {}};
    if (!keep) {
      core::log::warn(kCommandLog, "Error checking file existence for {}: {}", *name, keep.error());
    } else if (*keep) {
      run.skipped.fetch_add(1);
      run.finished_one("Skipped existing file: {}", *name);
      return {};
    } else {
      core::log::debug(kCommandLog, "Will download: {}", *name);
    }
  }

  std::optional<std::string> last_error;
  for (std::uint32_t attempt = 0; attempt < s.retry_attempts;) {
    if (run.cancel_set()) return {Outcome::Kind::Cancelled, {}};
    if (stop.stop_requested()) return {Outcome::Kind::Stopped, {}};
    auto done = download_object_to_file(run.client, run.request.bucket, key, local, stop);
    if (done) {
      run.finished_one("Successfully downloaded: {}", *name);
      return {};
    }
    if (done.error().stopped) return {Outcome::Kind::Stopped, {}};
    if (run.cancel_set()) return {Outcome::Kind::Cancelled, {}};  // the request was abandoned
    last_error = done.error().text;
    ++attempt;
    if (attempt < s.retry_attempts) {
      std::uint64_t delay = retry_delay_ms(s.retry_delay_ms, attempt);
      core::log::warn(kCommandLog, "Download attempt {} failed for {}, retrying in {}ms", attempt, *name,
                      delay);
      if (!wait_unless_stopped(delay, stop)) return {Outcome::Kind::Stopped, {}};
    }
  }
  return {Outcome::Kind::Failed, fmt::format("Failed to download {} after {} attempts: {}", key,
                                             s.retry_attempts, last_error.value_or("Unknown error"))};
}

// Removes temporary files that a killed earlier run left in the destination folder.
void remove_stale_temp_files(const fs::path& folder) {
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) util::remove_stale_temp_files(dir.get());
}

}  // namespace

std::expected<R2DownloadOutcome, std::string> run_r2_download(const R2DownloadRequest& request,
                                                              const records::DownloadConfig& settings,
                                                              const state::DownloadProgress& progress,
                                                              const state::SharedFlag& cancel,
                                                              const std::string& endpoint) {
  state::reset_cancel_flag(cancel);
  progress.fraction->set(0.0f);
  progress.downloaded->set(0);
  progress.expected->set(0);

  Run run(request, settings, progress, cancel,
          create_download_client(endpoint, request.access_key_id, request.secret_access_key,
                                 request.session_token, cancel));
  auto keys = list_image_keys(run.client, request.bucket, request.paths);
  if (!keys && run.cancel_set()) {
    core::log::info(kCommandLog, "Download cancelled by user");
    return std::unexpected("Download cancelled");
  }
  if (!keys) return std::unexpected(keys.error());
  run.keys = std::move(*keys);
  core::log::info(kTransferLog, "Found {} image files", run.keys.size());
  if (run.keys.empty()) return std::unexpected("No images found in the specified paths");
  core::log::info(kCommandLog, "Found {} images to download", run.keys.size());
  progress.expected->set(static_cast<std::uint32_t>(run.keys.size()));

  run.destination = request.destination_folder / subfolder_for(request.download_type);
  std::error_code ec;
  fs::create_directories(run.destination, ec);
  if (ec)
    return std::unexpected(
        fmt::format("Failed to create destination folder: {}", util::os_error_text(ec.value())));
  remove_stale_temp_files(run.destination);

  for (const auto& key : run.keys)
    if (auto name = local_file_name(key)) run.path_locks.try_emplace(run.destination / *name);

  // Every object's work begins by looking at the flag; a cancel that came during the
  // listing ends the run before any transfer.
  if (run.cancel_set()) {
    core::log::info(kCommandLog, "Download cancelled by user");
    return std::unexpected("Download cancelled");
  }

  std::size_t permits = std::max<std::uint64_t>(settings.max_concurrent_downloads, 1);
  std::size_t workers = std::min({permits, run.keys.size(), kMaxWorkers});
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
      threads.emplace_back([&run] {
        for (;;) {
          if (run.stop.stop_requested()) return;
          std::size_t k = run.next.fetch_add(1);
          if (k >= run.keys.size()) return;
          run.report(download_object_with_retry(run, run.keys[k]));
        }
      });
  }

  if (run.cancelled) {
    core::log::info(kCommandLog, "Download cancelled by user");
    return std::unexpected("Download cancelled");
  }
  progress.fraction->set(1.0f);
  std::size_t skipped = run.skipped.load();
  core::log::info(kCommandLog, "Download completed: {} downloaded, {} skipped, {} errors",
                  run.completed - skipped, skipped, run.errors.size());
  if (!run.errors.empty()) return std::unexpected(failure_summary(run.errors));
  return R2DownloadOutcome{static_cast<std::uint32_t>(run.completed - skipped),
                           static_cast<std::uint32_t>(skipped)};
}

}  // namespace services::download::r2
