// The object-store download commands: download_images_from_r2 with its progress poll and
// its cancel. The work lives in services/download (r2_download.hpp); the bodies read the
// settings, log what the run is given (never the credentials) and hand typed values on.
#include <fmt/format.h>

#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "services/backend/deployment.hpp"
#include "services/download/r2_download.hpp"
#include "services/download/r2_rules.hpp"
#include "util/text.hpp"

namespace commands::r2_download {
namespace {

using describe::member;
namespace r2 = services::download::r2;
constexpr std::string_view kLog = r2::kCommandLog;

struct DownloadImagesFromR2Args {
  std::string eventId;
  std::string downloadType;
  std::string destinationFolder;
  std::string bucket;
  std::vector<std::string> paths;
  std::string accessKeyId;
  std::string secretAccessKey;
  std::string sessionToken;
};
constexpr auto describe_record(std::type_identity<DownloadImagesFromR2Args>) {
  using A = DownloadImagesFromR2Args;
  return describe::record(
      "DownloadImagesFromR2Args", member("eventId", &A::eventId), member("downloadType", &A::downloadType),
      member("destinationFolder", &A::destinationFolder, describe::Path{}), member("bucket", &A::bucket),
      member("paths", &A::paths, describe::Path{}), member("accessKeyId", &A::accessKeyId),
      member("secretAccessKey", &A::secretAccessKey), member("sessionToken", &A::sessionToken));
}

std::expected<r2::R2DownloadOutcome, std::string> download_images_from_r2(Context& c,
                                                                          DownloadImagesFromR2Args& a) {
  const core::App& app = c.app;
  r2::R2DownloadRequest request{
      std::move(a.downloadType), std::move(a.destinationFolder), std::move(a.bucket),      std::move(a.paths),
      std::move(a.accessKeyId),  std::move(a.secretAccessKey),   std::move(a.sessionToken)};
  core::log::info(kLog, "Starting R2 download: type={}, bucket={}, paths={}", request.download_type,
                  request.bucket, r2::quoted_list(request.paths));
  // The object-store account every download request goes to: a deployment value.
  auto endpoint = services::backend::load_deployment_value("download_account_endpoint");
  if (!endpoint) return std::unexpected(endpoint.error());
  auto config = settings::load(app, settings::kDownload);
  if (!config) return std::unexpected(config.error());
  core::log::info(
      kLog, "Using download settings: max_concurrent={}, skip_existing={}, verify_size={}, retry_attempts={}",
      config->max_concurrent_downloads, config->skip_existing_files, config->verify_file_size,
      config->retry_attempts);
  return r2::run_r2_download(request, *config, *app.state<state::DownloadProgress>(),
                             app.state<state::DownloadCancelFlag>()->flag, *endpoint);
}

// Answers [fraction, downloaded, expected]: a tuple, so raw JSON.
Answer get_download_progress(Context& c, NoArgs&) {
  const auto& progress = *c.app.state<state::DownloadProgress>();
  // The fraction as its shortest 32-bit text reads (0.1, not 0.10000000149011612).
  double fraction = util::shortest_float_as_double(progress.fraction->get());
  std::uint32_t downloaded = progress.downloaded->get();
  std::uint32_t expected = progress.expected->get();
  return Json::array({fraction, downloaded, expected});
}

void cancel_download(Context& c, NoArgs&) {
  state::set_cancel_flag(c.app.state<state::DownloadCancelFlag>()->flag);
  const auto& progress = *c.app.state<state::DownloadProgress>();
  {
    // All three cells at once, taken in their order and released in reverse.
    std::lock_guard fraction(progress.fraction->mutex());
    std::lock_guard downloaded(progress.downloaded->mutex());
    std::lock_guard expected(progress.expected->mutex());
    progress.fraction->unsafe_value() = 0.0f;
    progress.downloaded->unsafe_value() = 0;
    progress.expected->unsafe_value() = 0;
  }
  core::log::info(kLog, "Download cancelled by user");
}

}  // namespace

void register_commands(Registry& r) {
  r.add("cancel_download", RunMode::Task, cancel_download);
  r.add("download_images_from_r2", RunMode::Task, download_images_from_r2);
  r.add("get_download_progress", RunMode::Task, get_download_progress);
}

}  // namespace commands::r2_download
