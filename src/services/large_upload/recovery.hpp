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

// The store's side of the listing and the discard: the client, the bucket, and how often a
// transient failure is sent again (the settings' retry_attempts, with the parts' waits
// through `sleep`).
struct Store {
  const r2::Client& client;
  std::string bucket;
  std::uint32_t retry_attempts = 0;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The sessions a start would take up again (their files unchanged), newest updated first; a
// database failure answers its text. With `store`, a session whose file changed is ended on
// the way: its upload aborted, the session "failed" with the reason (end_changed_session; an
// abort the store refuses keeps it for the next listing). A session whose file cannot be read
// is kept as it is.
std::expected<std::vector<records::RecoverableSession>, std::string> list_recoverable_sessions(
    const db::Database& db, std::optional<std::string> event_id, const Store* store = nullptr);

// Aborts the stored upload `session_id` and marks its row "aborted". An id that names no
// unfinished session answers "Upload session not found: {id}" and changes nothing. An
// abort the store refuses (other than NoSuchUpload) answers "Failed to abort multipart
// upload: {}" and keeps the row, so the discard can be tried again. A session recorded for a
// CreateMultipartUpload that never answered (no upload id, a file with bytes) aborts every
// upload open under its key. A session being uploaded now is refused ("Upload session {id}
// is being uploaded: ...") and left alone.
std::expected<void, std::string> discard_session(const db::Database& db, const Store& store,
                                                 const std::string& session_id);

}  // namespace services::large_upload
