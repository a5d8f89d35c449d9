#pragma once
// Unfinished multipart uploads ("active" or "paused" rows): listing them with how much of
// each is stored, and discarding one (abort at the store, then mark the row "aborted").
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "records/large_upload.hpp"
#include "services/db/database.hpp"
#include "services/r2/client.hpp"

namespace services::large_upload {

// The store's side of the discard: the client, the bucket, and how often a transient failure
// is sent again (the settings' retry_attempts, with the parts' waits through `sleep`).
struct Store {
  const r2::Client& client;
  std::string bucket;
  std::uint32_t retry_attempts = 0;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The sessions a start would take up again (their files as they were), newest updated first;
// a database failure answers its text. The listing only reads: it sends nothing to the store
// and changes no session. A session whose file differs now or cannot be read (another card
// at the same mount point, a card not plugged in) is left out and listed again once its own
// file is back; its upload is released only when the user acts on that path: a start of
// another file there, or a discard by its id.
std::expected<std::vector<records::RecoverableSession>, std::string> list_recoverable_sessions(
    const db::Database& db, std::optional<std::string> event_id);

// Aborts the stored upload `session_id` and marks its row "aborted". An id that names no
// unfinished session answers "Upload session not found: {id}" and changes nothing. A session
// recorded for a CreateMultipartUpload that never answered (no upload id, a file with bytes)
// aborts every upload open under its key. An abort (or listing) that fails for a reason that
// may pass (5xx, throttling, the network) answers "Failed to abort multipart upload: {}" and
// keeps the row, so the discard can be tried again; one the store refuses for good
// (release_refused) is logged with what may stay open, and the row is marked "aborted". A
// session being uploaded now is refused ("Upload session {id} is being uploaded: ...") and
// left alone.
std::expected<void, std::string> discard_session(const db::Database& db, const Store& store,
                                                 const std::string& session_id);

}  // namespace services::large_upload
