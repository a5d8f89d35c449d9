/*
 * Rebuilds an event's image list in the database from a paged API and returns the collected rows.
 * The old rows are cleared first, then the first page is fetched and stored on the calling thread,
 * and if it holds images the later pages go to a pool. Each worker fetches and inserts its own
 * page, while the calling thread alone gathers the returned rows, writes the progress and decides
 * when to stop asking. A queueing loop keeps the pool filled until the list ends, and a draining
 * loop then takes in the pages still under way.
 */
#include "services/backend/image_list.hpp"

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/log.hpp"
#include "services/backend/job_pool.hpp"
#include "services/backend/url.hpp"
#include "util/utf8.hpp"

namespace services::backend {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::download";

std::string base_url(const ImageListApi& api) {
  const char* env = std::getenv("API_BASE_URL");
  if (env && util::is_valid_utf8(env)) return env;
  return api.default_base_url;
}

// The three cells are held together, taken in the order fraction, downloaded, expected.
void write_progress(const state::DownloadProgress& p, std::size_t n, std::size_t expected) {
  // All three locks are held so that a reader taking them too cannot see the fraction of one
  // update beside the counts of another.
  std::scoped_lock lock(p.fraction->mutex(), p.downloaded->mutex(), p.expected->mutex());
  // `expected` must not be zero; the callers write progress after at least one row has been
  // collected.
  p.fraction->unsafe_value() = static_cast<float>(n) / static_cast<float>(expected);
  p.downloaded->unsafe_value() = static_cast<std::uint32_t>(n);  // modulo 2^32
  p.expected->unsafe_value() = static_cast<std::uint32_t>(expected);
}

// `rows` belongs to Rows and `text` to Failed. Rows with an empty list is how a worker reports a
// page past the end.
struct PageOutcome {
  enum class Kind { Rows, Failed, Abandoned } kind = Kind::Rows;
  std::vector<records::DownloadImage> rows;
  std::string text;
};

// Stores a page's images in order; the first failed insert ends it (rows before it stay).
std::optional<std::string> store_rows(const SyncRun& run, const std::vector<records::ImageData>& images,
                                      std::vector<records::DownloadImage>& out) {
  for (const auto& image : images) {
    // Later pages are stored by several workers at once, so `now` must bear concurrent calls. It
    // is asked for every row, so one page may carry different timestamps.
    auto row = records::download_image_from(image, run.event_id, run.now());
    if (auto ok = run.db.insert_download_image(row); !ok)
      return fmt::format("Failed to insert image: {}", ok.error().message);
    // The row is moved away here, so this has to follow the insert.
    out.push_back(std::move(row));
  }
  return std::nullopt;
}

// One queued page: fetched and stored while it holds one of the pool's workers.
PageOutcome sync_page(const SyncRun& run, std::uint32_t offset, std::stop_token stop) {
  PageOutcome o;
  auto images = fetch_images_batch(run.api, run.event_id, kPageSize, offset, stop);
  if (!images) {
    if (images.error().abandoned) return {PageOutcome::Kind::Abandoned, {}, {}};
    return {PageOutcome::Kind::Failed,
            {},
            fmt::format("Failed to fetch images at offset {}: {}", offset, images.error().message)};
  }
  // The last look at the token: a page stopped by now inserts nothing, while one that passes is
  // stored without further checks.
  if (stop.stop_requested()) return {PageOutcome::Kind::Abandoned, {}, {}};
  if (auto failed = store_rows(run, *images, o.rows)) return {PageOutcome::Kind::Failed, {}, *failed};
  return o;
}

}  // namespace

std::expected<ImageListApi, std::string> image_list_api(
    const std::expected<Deployment, std::string>& deployment) {
  if (!deployment) return std::unexpected(deployment.error());
  auto base = deployment->get("image_api_default_base_url");
  if (!base) return std::unexpected(base.error());
  auto key = deployment->get("download_api_key");
  if (!key) return std::unexpected(key.error());
  return ImageListApi{std::move(*base), std::move(*key), kApiTimeout};
}

std::expected<std::vector<records::ImageData>, RequestError> fetch_images_batch(
    const std::expected<ImageListApi, std::string>& api, std::string_view event_id, std::uint32_t limit,
    std::uint32_t offset, std::stop_token stop) {
  // Settings that could not be read are carried in `api` and come to light here, at the first
  // request.
  if (!api) return std::unexpected(RequestError{false, "Failed to build HTTP client: " + api.error()});
  ApiCall call;
  // The base is followed directly by "api/v1", so it has to end in a slash itself.
  call.url = fmt::format("{}api/v1/processed-raw/images-to-download/{}?limit={}&offset={}", base_url(*api),
                         encode_path_segment(event_id), limit, offset);
  call.headers = {{"X-API-Key", api->api_key}};
  // Listed so that the key can be scrubbed from error texts, as is done for the parse error below.
  call.secrets = {api->api_key};
  call.timeout = api->timeout;
  call.stop = std::move(stop);
  auto body = call_api(call);
  if (!body) return std::unexpected(body.error());
  auto reply = records::read_images_response(*body);
  if (!reply)
    return std::unexpected(
        RequestError{false, "Failed to parse JSON response: " + scrubbed(call, reply.error())});
  return std::move(reply->all_images_data);
}

std::expected<std::vector<records::DownloadImage>, SyncFailure> sync_image_list(const SyncRun& run) {
  if (auto cleared = run.db.clear_download_images(run.event_id); !cleared)
    return std::unexpected(SyncFailure{false, "Failed to clear existing images: " + cleared.error().message});

  // Runs without a stop token and before the cancel flag is first read, so a cancel during this
  // request is noticed in the queueing loop.
  auto first = fetch_images_batch(run.api, run.event_id, kPageSize, 0);
  if (!first)
    return std::unexpected(SyncFailure{false, "Failed to fetch initial images: " + first.error().message});
  std::vector<records::DownloadImage> collected;
  if (auto failed = store_rows(run, *first, collected)) return std::unexpected(SyncFailure{false, *failed});
  if (collected.empty()) return collected;
  // The full length is unknown, so one more page is assumed: 300 rows show as 300 of 600, then 600
  // of 900, and the fraction stays below 1.
  write_progress(run.progress, collected.size(), collected.size() + kPageSize);

  JobPool<std::uint32_t, PageOutcome> pages(
      kPagePermits,
      [&run](std::uint32_t& offset, std::stop_token stop) { return sync_page(run, offset, stop); });
  auto log_failed = [](const PageOutcome& o) { core::log::error(kLog, "Error fetching batch: {}", o.text); };

  // Wider than the 32-bit offset sent, so the addition below can pass the limit and be noticed.
  // The last offset queued is 4294967100; the next, 4294967400, ends the loop.
  std::uint64_t next_offset = kPageSize;
  bool more_pages = true;
  unsigned failed_in_a_row = 0;
  while (more_pages) {
    if (run.cancel->load()) return std::unexpected(SyncFailure{true, "Sync cancelled"});
    pages.submit(static_cast<std::uint32_t>(next_offset));
    next_offset += kPageSize;
    if (next_offset > std::numeric_limits<std::uint32_t>::max()) break;  // the offset would wrap
    // Offsets 300 to 3000 are queued before the first outcome is taken; from then on each outcome
    // taken makes room for one more page.
    if (pages.outstanding() < kQueuedPages) continue;

    PageOutcome o = *pages.next();
    switch (o.kind) {
      case PageOutcome::Kind::Rows:
        // Failures are counted in completion order, and a page that succeeds starts the count
        // again.
        failed_in_a_row = 0;
        // A short page does not end the list, only an empty one does. Pages queued earlier may
        // still bring rows, which the draining loop collects.
        if (o.rows.empty()) {
          more_pages = false;
          break;
        }
        for (auto& r : o.rows) collected.push_back(std::move(r));
        write_progress(run.progress, collected.size(), collected.size() + kPageSize);
        break;
      case PageOutcome::Kind::Failed:
        log_failed(o);
        if (++failed_in_a_row >= kMaxFailedPagesInARow) {
          core::log::error(kLog, "Stopping the image list sync after {} failed pages in a row",
                           failed_in_a_row);
          more_pages = false;
        }
        break;
      case PageOutcome::Kind::Abandoned: break;  // not while the pool lives
    }
  }

  // The cancel flag is not read here, so a cancel that comes this late still ends in a normal
  // answer. Failed pages are logged but no longer counted.
  while (auto o = pages.next()) {
    if (o->kind == PageOutcome::Kind::Failed) {
      log_failed(*o);
    } else if (o->kind == PageOutcome::Kind::Rows && !o->rows.empty()) {
      for (auto& r : o->rows) collected.push_back(std::move(r));
      // No further page will be requested, so one extra row is enough to hold the fraction just
      // short of 1, for example 900 of 901.
      write_progress(run.progress, collected.size(), collected.size() + 1);
    }
  }
  // Equal counts bring the fraction to exactly 1, also when the last pages were empty or failed.
  write_progress(run.progress, collected.size(), collected.size());
  return collected;
}

}  // namespace services::backend
