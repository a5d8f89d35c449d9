#include "services/large_upload/recovery.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "services/large_upload/upload_file.hpp"

namespace services::large_upload {
namespace {
constexpr std::string_view kLog = "lumenpost_lib::commands::large_upload";
}

std::expected<std::vector<records::RecoverableSession>, std::string> list_recoverable_sessions(
    const db::Database& db, std::optional<std::string> event_id) {
  std::optional<std::string_view> event;
  if (event_id) event = *event_id;
  auto rows = db.get_recoverable_multipart_sessions(event);
  if (!rows) return std::unexpected(rows.error().message);
  std::vector<records::RecoverableSession> out;
  out.reserve(rows->size());
  for (const auto& s : *rows) {
    // Exactly the sessions a start would take up: one whose file changed would be started
    // afresh, and one whose file is not there cannot be started, so neither is offered (the
    // latter is again once its file is back). A session being uploaded now is listed.
    auto stored = db.find_resumable_multipart_session(s.event_id, s.local_path);
    if (!stored) return std::unexpected(stored.error().message);
    if (!*stored) continue;
    if (!is_running(s.id) && !would_resume(**stored, s.local_path)) continue;
    auto bytes = db.get_uploaded_bytes(s.id);
    if (!bytes) return std::unexpected(bytes.error().message);
    auto numbers = db.get_uploaded_part_numbers(s.id);
    if (!numbers) return std::unexpected(numbers.error().message);
    double progress =
        s.file_size > 0 ? static_cast<double>(*bytes) / static_cast<double>(s.file_size) * 100.0 : 0.0;
    out.push_back({s.id, s.event_id, s.local_path, s.r2_key, s.file_name, s.file_size, *bytes,
                   static_cast<std::int32_t>(numbers->size()), s.total_parts, s.status, progress});
  }
  return out;
}

std::expected<void, std::string> discard_session(const db::Database& db, const Store& store,
                                                 const std::string& session_id) {
  auto rows = db.get_recoverable_multipart_sessions(std::nullopt);
  if (!rows) return std::unexpected(rows.error().message);
  const records::MultipartSession* found = nullptr;
  for (const auto& s : *rows)
    if (s.id == session_id) found = &s;
  // A finished row (completed, failed, aborted) or an unknown id: nothing to discard, and a
  // completed upload is never marked aborted.
  if (!found) return std::unexpected(fmt::format("Upload session not found: {}", session_id));
  // Aborting it under its running parts would fail them with a technical text: the upload is
  // stopped first, by Cancel or Pause.
  if (is_running(session_id))
    return std::unexpected(
        fmt::format("Upload session {} is being uploaded: cancel or pause it before discarding it", session_id));
  auto released = release_stored_upload(store.client, store.bucket, found->r2_key, found->upload_id,
                                        found->file_size, store.retry_attempts, store.sleep);
  // A store that refuses the release for good would refuse every later discard too: the
  // session is discarded, and what may stay open at the store is in the log.
  if (!released && !release_refused(released.error()))
    return std::unexpected(fmt::format("Failed to abort multipart upload: {}", released.error().to_string()));
  if (auto r = db.update_multipart_session_status(session_id, "aborted", std::nullopt); !r)
    return std::unexpected(r.error().message);
  core::log::info(kLog, "Discarded multipart upload session {}", session_id);
  return {};
}

}  // namespace services::large_upload
