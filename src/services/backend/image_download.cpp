/*
 * Picks an event's unmarked images from the database, turns each into a job and runs the jobs on a
 * pool of workers. A job derives a target path from its link, fetches the file with retries, marks
 * the row and then counts the image, in that order, so a row is marked after its file has been
 * fetched. The workers share one counter for the progress cells, while failures travel back as
 * outcomes to the calling thread, which joins them into one answer. Two signals end work early:
 * the run's cancel flag, reported as a cancellation, and the pool's stop token, which ends a job
 * without a message.
 */
#include "services/backend/image_download.hpp"

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "records/history.hpp"
#include "services/backend/job_pool.hpp"
#include "util/temp_file.hpp"

namespace services::backend {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::download";

// Compares whole segments, so "a/.." is caught at its second segment while "a..b/c" passes.
bool has_dot_dot_segment(std::string_view name) {
  std::size_t start = 0;
  // A start equal to the size is still a valid position for substr and gives an empty last
  // segment; the step after it goes one past the size and ends the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

struct ImageJob {
  std::string uuid;
  std::string link;
};

struct JobOutcome {
  enum class Kind { Done, Failed, Cancelled, Abandoned } kind = Kind::Done;
  std::string text;
};

// What the jobs of one call share: the counter of images done, under its own lock.
struct CallState {
  // Guards `completed`. `total` needs no lock: it is set before the pool exists and is just read
  // by the jobs.
  std::mutex completed_mutex;
  std::uint32_t completed = 0;
  std::size_t total = 0;
};

// Runs on a pool worker, several at once for the same run and call, so both must outlive the pool.
// Failures are returned as outcomes, which leaves the other jobs running.
JobOutcome run_job(const DownloadRun& run, const std::filesystem::path& subfolder, CallState& call,
                   ImageJob& job, std::stop_token stop) {
  using K = JobOutcome::Kind;
  if (run.cancel->load()) return {K::Cancelled, "Download cancelled"};
  std::string name;
  // A raw file keeps the folders that follow the event: for event "e1", a link ending in
  // "/e1/cam2/a.jpg" gives "cam2/a.jpg". A link without the event falls back to its last segment.
  if (run.version == ImageVersion::Raw) {
    auto relative = relative_path_after_event(job.link, run.event_id);
    name = relative ? *relative : file_name_from_url(job.link);
  } else {
    name = file_name_from_url(job.link);
  }
  auto path = file_path_in(subfolder, name, job.link);
  if (!path) return {K::Failed, path.error()};

  auto fetched = download_image_with_retry(job.link, *path, run.cancel, run.sleep, stop, run.timeout);
  if (!fetched) {
    switch (fetched.error().kind) {
      case FetchFailure::Kind::Cancelled: return {K::Cancelled, fetched.error().message};
      case FetchFailure::Kind::Abandoned: return {K::Abandoned, {}};
      case FetchFailure::Kind::Failed: return {K::Failed, fetched.error().message};
    }
  }
  // A fetch that ends just after a cancel leaves its file, unmarked: the next call fetches
  // it again.
  if (run.cancel->load()) return {K::Cancelled, "Download cancelled"};
  // Checked before the database is touched, so a job already told to stop leaves its row unmarked.
  if (stop.stop_requested()) return {K::Abandoned, {}};

  const std::string local = path->string();
  auto marked = run.version == ImageVersion::Raw ? run.db.mark_raw_downloaded(job.uuid, local)
                                                 : run.db.mark_processed_downloaded(job.uuid, local);
  // The file stays on disk but the row stays unmarked and uncounted, so a later call selects the
  // image again.
  if (!marked) return {K::Failed, fmt::format("Failed to update database: {}", marked.error().message)};

  // Counter, then fraction, then downloaded, the counter held throughout.
  std::lock_guard counter(call.completed_mutex);
  // If the lock ended after the increment, a worker holding count 4 could write its cells after
  // one holding count 5, and the progress would step back.
  ++call.completed;
  run.progress.fraction->set(static_cast<float>(call.completed) / static_cast<float>(call.total));
  run.progress.downloaded->set(call.completed);
  return {K::Done, {}};
}

}  // namespace

// Nothing notifies this condition variable and the predicate is always false, so a spurious
// wake-up goes back to waiting. The wait ends when the delay is over or when the token, which
// wakes it by itself, is stopped.
void sleep_unless_stopped(std::chrono::milliseconds delay, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, delay, [] { return false; });
}

std::optional<std::string> relative_path_after_event(std::string_view link, std::string_view event_id) {
  // The slashes on both sides keep event "12" from matching inside "/123/".
  const std::string needle = fmt::format("/{}/", event_id);
  auto at = link.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  auto rest = link.substr(at + needle.size());
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::string file_name_from_url(std::string_view link) {
  auto slash = link.rfind('/');
  return std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
}

// Judges the name as text, before any path is built. The checks cover both separators and drive
// letters on every platform.
std::expected<std::filesystem::path, std::string> file_path_in(const std::filesystem::path& subfolder,
                                                               std::string_view name, std::string_view link) {
  // Joining an absolute path with operator/ would replace the subfolder instead of extending it.
  const bool rooted = !name.empty() && (name.front() == '/' || name.front() == '\\');
  // The cast is needed because isalpha is undefined for a negative char, which a byte of a
  // non-ASCII name can be.
  const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
  if (rooted || drive || name.find('\0') != std::string_view::npos || has_dot_dot_segment(name))
    return std::unexpected(fmt::format("The file name of {} would leave the download folder", link));
  return subfolder / std::filesystem::path(name);
}

std::expected<void, RequestError> download_image(const std::string& url, const std::filesystem::path& path,
                                                 std::stop_token stop, std::chrono::milliseconds timeout,
                                                 state::SharedFlag cancel) {
  // A raw name such as "cam2/a.jpg" needs its folder first. A folder that already exists is no
  // error, so jobs may share one.
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          RequestError{false, fmt::format("Failed to create directory: {}", ec.message())});
  }
  return fetch_to_file(url, path, timeout, std::move(stop), std::move(cancel));
}

std::expected<void, FetchFailure> download_image_with_retry(const std::string& url,
                                                            const std::filesystem::path& path,
                                                            const state::SharedFlag& cancel,
                                                            const Sleeper& sleep, std::stop_token stop,
                                                            std::chrono::milliseconds timeout) {
  using K = FetchFailure::Kind;
  // With three attempts, n runs 0, 1, 2: the waits after the first two failures are 1000 and 2000
  // ms, and the third failure returns before any wait.
  for (std::uint32_t n = 0;; ++n) {
    if (cancel->load()) return std::unexpected(FetchFailure{K::Cancelled, "Download cancelled"});
    auto attempt = download_image(url, path, stop, timeout, cancel);
    if (attempt) return {};
    // An abandoned request does not say which signal ended it, so the flag is read to tell them
    // apart. When both are set, the cancellation wins.
    if (attempt.error().abandoned && cancel->load())
      return std::unexpected(FetchFailure{K::Cancelled, "Download cancelled"});
    if (attempt.error().abandoned) return std::unexpected(FetchFailure{K::Abandoned, {}});
    const std::string& e = attempt.error().message;
    if (n + 1 >= kFetchAttempts)
      return std::unexpected(
          FetchFailure{K::Failed, fmt::format("Download failed after {} attempts: {}", kFetchAttempts, e)});
    core::log::error(kLog, "Download attempt {} failed for {}: {}, retrying...", n + 1, url, e);
    if (cancel->load()) return std::unexpected(FetchFailure{K::Cancelled, "Download cancelled"});
    sleep(std::chrono::milliseconds(1000u << n), stop);
    // The sleeper does not report why it returned, so the token is asked here. The cancel flag is
    // read at the top of the next round.
    if (stop.stop_requested()) return std::unexpected(FetchFailure{K::Abandoned, {}});
  }
}

std::expected<void, DownloadFailure> download_listed_images(const DownloadRun& run) {
  auto rows = run.db.get_download_images(run.event_id);
  if (!rows) return std::unexpected(DownloadFailure{false, "Failed to get images: " + rows.error().message});

  const bool raw = run.version == ImageVersion::Raw;
  std::vector<ImageJob> jobs;
  for (const auto& row : *rows) {
    // A row without a raw path has nothing to fetch in a raw run and is passed over without an
    // error.
    if (raw && row.raw_image_path && !row.raw_downloaded) jobs.push_back({row.uuid, *row.raw_image_path});
    if (!raw && !row.processed_downloaded) jobs.push_back({row.uuid, row.processed_image_link});
  }
  if (jobs.empty()) return {};

  const std::filesystem::path subfolder = run.destination / (raw ? "raw" : "processed");
  std::error_code ec;
  std::filesystem::create_directories(subfolder, ec);
  if (ec)
    return std::unexpected(DownloadFailure{false, "Failed to create destination folder: " + ec.message()});
  // Every file of this download lands in the subfolder or a folder below it (the raw files
  // keep their event's folders): the temporary files a killed earlier run left there go.
  if (auto n = util::remove_stale_temp_files_below(subfolder); n > 0)
    core::log::info(kLog, "Removed {} stale temporary files from {}", n, subfolder.string());

  run.progress.expected->set(static_cast<std::uint32_t>(jobs.size()));
  run.progress.downloaded->set(0);

  // Declared before the pool, whose jobs refer to it, so it is destroyed after the pool.
  CallState call;
  call.total = jobs.size();
  if (run.cancel->load()) return std::unexpected(DownloadFailure{true, "Download cancelled"});

  std::vector<std::string> failures;
  {
    // Three images ask for three workers, fifty for ten. The list is not empty here, so the number
    // is at least one.
    JobPool<ImageJob, JobOutcome> pool(std::min(kImagePermits, jobs.size()),
                                       [&](ImageJob& job, std::stop_token stop) {
                                         return run_job(run, subfolder, call, job, std::move(stop));
                                       });
    for (auto& job : jobs) pool.submit(std::move(job));
    // Outcomes arrive in completion order. A failed image is noted and the loop goes on; a
    // finished one needs nothing more, as its worker has already counted it.
    while (auto o = pool.next()) {
      if (o->kind == JobOutcome::Kind::Cancelled)
        return std::unexpected(DownloadFailure{true, "Download cancelled"});  // the pool abandons the rest
      if (o->kind == JobOutcome::Kind::Failed) failures.push_back(std::move(o->text));
    }
  }
  if (!failures.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? ", " : "") + failures[i];
    return std::unexpected(DownloadFailure{false, "Some downloads failed: " + joined});
  }
  // A run with failures has returned above, so its fraction stays where the jobs left it, such as
  // 0.75 after six of eight images.
  run.progress.fraction->set(1.0f);
  return {};
}

}  // namespace services::backend
