#pragma once
// The records of the backend's download APIs: the image list's page reply and its images,
// the answer form of a stored image, and the download-password reply. Replies are read
// strictly: members in any order, unknown members skipped, a repeated member refused.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/describe.hpp"
#include "records/history.hpp"
#include "util/json.hpp"

namespace records {

// One image of a page of the image list.
struct ImageData {
  std::string uuid;
  std::string processed_image_link;
  std::optional<std::string> raw_image_path;  // absent or null: the image has no raw file
};
constexpr auto describe_record(std::type_identity<ImageData>) {
  using R = ImageData;
  return describe::record("ImageData", member("uuid", &R::uuid),
                          member("processed_image_link", &R::processed_image_link),
                          absent_ok("raw_image_path", &R::raw_image_path));
}

// One page of the image list. `event_id` is checked (an unsigned 32-bit number) and not used.
struct ImagesResponse {
  std::uint32_t event_id = 0;
  std::vector<ImageData> all_images_data;
};
constexpr auto describe_record(std::type_identity<ImagesResponse>) {
  using R = ImagesResponse;
  return describe::record("ImagesResponse", member("event_id", &R::event_id),
                          member("all_images_data", &R::all_images_data));
}

// A stored image as the download commands answer it.
struct DownloadImageInfo {
  std::string uuid;
  std::string processed_image_link;
  std::optional<std::string> raw_image_path;
  bool processed_downloaded = false;
  bool raw_downloaded = false;

  static DownloadImageInfo of(const DownloadImage& row) {
    return {row.uuid, row.processed_image_link, row.raw_image_path, row.processed_downloaded,
            row.raw_downloaded};
  }
};
constexpr auto describe_record(std::type_identity<DownloadImageInfo>) {
  using R = DownloadImageInfo;
  return describe::record(
      "DownloadImageInfo", member("uuid", &R::uuid), member("processed_image_link", &R::processed_image_link),
      member("raw_image_path", &R::raw_image_path), member("processed_downloaded", &R::processed_downloaded),
      member("raw_downloaded", &R::raw_downloaded));
}

// The admin API's answer to a download password. `errors` and `messages` are checked and
// not used (their texts are never shown).
struct AuthResponse {
  bool success = false;
  std::optional<std::vector<std::string>> errors;
  std::optional<std::vector<std::string>> messages;
};
constexpr auto describe_record(std::type_identity<AuthResponse>) {
  using R = AuthResponse;
  return describe::record("AuthResponse", member("success", &R::success), absent_ok("errors", &R::errors),
                          absent_ok("messages", &R::messages));
}

// The new row of an image of the list: not downloaded, no local paths, made at `now`.
DownloadImage download_image_from(const ImageData& image, std::string_view event_id, std::int64_t now);

// Reads reply text: malformed JSON, a repeated member anywhere, a missing or mistyped
// member give the reader's text.
std::expected<ImagesResponse, std::string> read_images_response(std::string_view text);
std::expected<AuthResponse, std::string> read_auth_response(std::string_view text);

}  // namespace records
