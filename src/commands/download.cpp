// The image download commands: declared with their arguments, their bodies not built yet.
#include "commands/registry.hpp"

namespace commands::download {
namespace {

using describe::member;

struct EventArgs {
  std::string eventId;
};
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

}  // namespace

void register_commands(Registry& r) {
  r.declare<AuthenticateDownloadArgs>("authenticate_download", RunMode::Task);
  r.declare<NoArgs>("cancel_download", RunMode::Task);
  r.declare<DownloadImagesFromR2Args>("download_images_from_r2", RunMode::Task);
  r.declare<EventArgs>("download_processed_images", RunMode::Task);
  r.declare<EventArgs>("download_raw_images", RunMode::Task);
  r.declare<EventArgs>("get_download_images", RunMode::Task);
  r.declare<NoArgs>("get_download_progress", RunMode::Task);
  r.declare<NoArgs>("select_download_folder", RunMode::Task);
  r.declare<EventArgs>("sync_download_images", RunMode::Task);
}

}  // namespace commands::download
