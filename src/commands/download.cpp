// The download commands of the backend's image list: the list sync and its stored form,
// the download sign-in, the downloads of listed raw and processed images, and the choice of
// their destination folder. The work lives in services/backend; each body here takes its
// arguments and shared state, calls it, and words the answer.
#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/registry.hpp"
#include "core/state.hpp"
#include "records/download.hpp"
#include "services/backend/deployment.hpp"
#include "services/backend/download_auth.hpp"
#include "services/backend/image_download.hpp"
#include "services/backend/image_list.hpp"

namespace commands::download {
namespace {

using describe::member;
namespace backend = services::backend;

struct EventArgs {
  std::string eventId;
};
// Found through the record type when the command's arguments are described; a command taking only
// an event id can reuse it, as four of them here do.
constexpr auto describe_record(std::type_identity<EventArgs>) {
  return describe::record("EventArgs", member("eventId", &EventArgs::eventId));
}

struct AuthenticateDownloadArgs {
  std::string eventId;
  std::string password;
};
constexpr auto describe_record(std::type_identity<AuthenticateDownloadArgs>) {
  using A = AuthenticateDownloadArgs;
  return describe::record("AuthenticateDownloadArgs", member("eventId", &A::eventId),
                          member("password", &A::password));
}

using ImageInfos = std::vector<records::DownloadImageInfo>;

// Keeps the order of the rows. Both the sync and the stored list answer through it, so the page
// receives the same shape from either.
ImageInfos image_infos(const std::vector<records::DownloadImage>& rows) {
  ImageInfos out;
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(records::DownloadImageInfo::of(row));
  return out;
}

std::expected<ImageInfos, std::string> sync_download_images(Context& c, EventArgs& a) {
  auto cancel = c.app.state<state::DownloadCancelFlag>()->flag;
  // Clears a cancel request left by an earlier run, which would otherwise still be set when this
  // one starts. It comes before the database is opened, so a cancel arriving during the opening is
  // kept.
  state::reset_cancel_flag(cancel);
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  const core::App& app = c.app;
  // The run lives only within this call. The database handle, the cancel flag and the application
  // behind the clock are all in place before it and remain until it has ended.
  backend::SyncRun run{*db,
                       a.eventId,
                       backend::image_list_api(backend::load_deployment()),
                       *c.app.state<state::DownloadProgress>(),
                       cancel,
                       [&app] { return app.now_unix(); }};
  auto rows = backend::sync_image_list(run);
  // A cancelled sync is also an error for the page, but with a fixed text that sets it apart from
  // a real failure, whose own message is passed on.
  if (!rows)
    return std::unexpected(rows.error().cancelled ? std::string("Sync cancelled") : rows.error().message);
  return image_infos(*rows);
}

// Reads the stored rows only: it contacts no backend and leaves the cancel flag and the progress
// state alone.
std::expected<ImageInfos, std::string> get_download_images(Context& c, EventArgs& a) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto rows = db->get_download_images(a.eventId);
  if (!rows) return std::unexpected(fmt::format("Failed to get images: {}", rows.error().message));
  return image_infos(*rows);
}

// Has three outcomes: true for an accepted password, false for a refused one, and an error text
// when the check or a step around it could not be done. A refusal is therefore not an error.
std::expected<bool, std::string> authenticate_download(Context& c, AuthenticateDownloadArgs& a) {
  auto deployment = backend::load_deployment();
  // The token recorded after an accepted password: without it the password is not sent.
  auto token = deployment ? deployment->get("download_auth_token")
                          : std::expected<std::string, std::string>(std::unexpect, deployment.error());
  if (!token)
    return std::unexpected(
        fmt::format("Authentication failed: Failed to build HTTP client: {}", token.error()));
  auto accepted = backend::check_download_password(deployment, a.eventId, a.password);
  if (!accepted) return std::unexpected(fmt::format("Authentication failed: {}", accepted.error()));
  if (!*accepted) return false;
  // Reached only after the password was accepted; a refused one has returned above and leaves the
  // recorded token as it was.
  c.app.state<state::DownloadState>()->set_auth_token(std::move(*token));
  // The history database is opened (created when missing) and closed again at once.
  if (auto db = commands::open_db(c.app); !db) return std::unexpected(db.error());
  return true;
}

// The shared body of the raw and processed downloads, which differ only in the version passed on.
// It uses the same cancel flag and progress state as the sync.
std::expected<void, std::string> download_listed(Context& c, const EventArgs& a,
                                                 backend::ImageVersion version) {
  auto cancel = c.app.state<state::DownloadCancelFlag>()->flag;
  state::reset_cancel_flag(cancel);
  // The folder comes from shared state, not from the arguments, so select_download_folder must
  // have succeeded earlier. It is checked before the database is opened, so a missing choice is
  // the error reported first.
  auto folder = c.app.state<state::DownloadState>()->get_destination_folder();
  if (!folder) return std::unexpected(std::string("No destination folder selected"));
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  backend::DownloadRun run{.version = version,
                           .event_id = a.eventId,
                           .destination = *folder,
                           .db = *db,
                           .progress = *c.app.state<state::DownloadProgress>(),
                           .cancel = cancel};
  auto done = backend::download_listed_images(run);
  if (!done)
    return std::unexpected(done.error().cancelled ? std::string("Download cancelled") : done.error().message);
  return {};
}

std::expected<void, std::string> download_raw_images(Context& c, EventArgs& a) {
  return download_listed(c, a, backend::ImageVersion::Raw);
}
std::expected<void, std::string> download_processed_images(Context& c, EventArgs& a) {
  return download_listed(c, a, backend::ImageVersion::Processed);
}

std::expected<std::string, std::string> select_download_folder(Context& c, NoArgs&) {
  core::Dialogs* dialogs = c.app.dialogs();
  // Without a dialog host the picker can give no answer at all.
  if (!dialogs) return std::unexpected(std::string("Dialog error: channel closed"));
  auto picked = dialogs->pick_folder("");
  // A dismissed picker and an empty path are treated alike. Returning here leaves a folder chosen
  // earlier in force.
  if (!picked || picked->empty()) return std::unexpected(std::string("No folder selected"));
  // Recorded for the later download commands; the page gets the path as well, but does not send it
  // back with them.
  c.app.state<state::DownloadState>()->set_destination_folder(*picked);
  return *picked;
}

}  // namespace

// All of these run as tasks because they wait on the network, the disk or the user, which would
// otherwise block the thread that delivers the call.
void register_commands(Registry& r) {
  r.add("authenticate_download", RunMode::Task, authenticate_download);
  r.add("download_processed_images", RunMode::Task, download_processed_images);
  r.add("download_raw_images", RunMode::Task, download_raw_images);
  r.add("get_download_images", RunMode::Task, get_download_images);
  r.add("select_download_folder", RunMode::Task, select_download_folder);
  r.add("sync_download_images", RunMode::Task, sync_download_images);
}

}  // namespace commands::download
