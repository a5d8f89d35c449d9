#include "records/download.hpp"

#include "util/json_read.hpp"

namespace records {
namespace {

template <class T>
std::expected<T, std::string> read_reply(std::string_view text) {
  // A server's reply may echo the request (its API key, a password): no error quotes it.
  json_read::ValuesUnquoted hidden;
  auto value = json_read::parse_unique(text);
  if (!value) return std::unexpected(value.error());
  // Replies are objects; the array form that records also accept is not a reply.
  if (!value->is_object()) return std::unexpected(json_read::invalid_type(*value, "a map"));
  return describe::read_record<T>(*value);
}

}  // namespace

DownloadImage download_image_from(const ImageData& image, std::string_view event_id, std::int64_t now) {
  DownloadImage row;
  row.uuid = image.uuid;
  row.event_id = std::string(event_id);
  row.processed_image_link = image.processed_image_link;
  row.raw_image_path = image.raw_image_path;
  row.timestamp = now;
  return row;
}

std::expected<ImagesResponse, std::string> read_images_response(std::string_view text) {
  return read_reply<ImagesResponse>(text);
}

std::expected<AuthResponse, std::string> read_auth_response(std::string_view text) {
  return read_reply<AuthResponse>(text);
}

}  // namespace records
