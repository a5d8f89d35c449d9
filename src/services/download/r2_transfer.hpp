#pragma once
// The object-store side of the image download: the client of one call, the listing of
// the key prefixes, the check of an existing local file and the transfer of one object
// into a local file. Log lines go to the target "lumenpost_lib::services::download_r2";
// credentials never reach a log line or an error text.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "services/r2/client.hpp"

namespace services::download::r2 {

inline constexpr std::string_view kTransferLog = "lumenpost_lib::services::download_r2";

// The client of one call: the three temporary credentials (the session token always sent
// as given), region "auto", path-style addressing, every request to `endpoint` (the
// object-store account's address). Never fails; an unusable endpoint or credential shows
// as the failure of the first request. Once `cancel` is set, every request in flight is
// abandoned and none is sent.
services::r2::Client create_download_client(const std::string& endpoint, const std::string& access_key_id,
                                            const std::string& secret_access_key,
                                            const std::string& session_token,
                                            const state::SharedFlag& cancel);

// Every key under each prefix, prefix by prefix in the given order and page by page,
// that names a supported image (duplicates kept). A failed page ends the listing with
// "Failed to list objects: {kind}".
std::expected<std::vector<std::string>, std::string> list_image_keys(const services::r2::Client& client,
                                                                     const std::string& bucket,
                                                                     const std::vector<std::string>& paths);

// Whether the file at `local` can be kept (true) or the object must be fetched (false).
// Without `verify_file_size` any existing entry is kept; with it, only one whose size
// equals the object's content length.
std::expected<bool, std::string> check_existing_file(const services::r2::Client& client,
                                                     const std::string& bucket, const std::string& key,
                                                     const std::filesystem::path& local,
                                                     bool verify_file_size);

struct TransferFailure {
  std::string text;      // the failure's message ("Failed to get object 'k': service error")
  bool stopped = false;  // the run stopped the transfer; `text` is empty
};

// Fetches the object into `local`: the body streams into a temporary file beside it,
// which is renamed onto `local` only once the whole body arrived and was written, so a
// failed or stopped transfer leaves `local` as it was. `stop` ends a running transfer at
// its next chunk.
std::expected<void, TransferFailure> download_object_to_file(const services::r2::Client& client,
                                                             const std::string& bucket,
                                                             const std::string& key,
                                                             const std::filesystem::path& local,
                                                             const std::stop_token& stop);

}  // namespace services::download::r2
