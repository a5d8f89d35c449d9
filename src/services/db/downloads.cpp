// download_images: an event's image list as the backend last gave it, with what of each
// image is on disk.
#include "services/db/database.hpp"
#include "services/db/database_internal.hpp"

namespace services::db {

// A row that clashes with `img` on a unique key is replaced whole, not merged: both downloaded
// flags and both local paths end up as `img` has them. A caller that refreshes a known image must
// carry over what it wants to keep.
Result<void> Database::insert_download_image(const records::DownloadImage& img) const {
  std::lock_guard lock(shared_->mutex);
  // Cached: a sync inserts a whole list one image at a time.
  auto st = shared_->cached(
      "INSERT OR REPLACE INTO download_images (uuid, event_id, processed_image_link, raw_image_path, "
      "processed_downloaded, raw_downloaded, local_processed_path, local_raw_path, timestamp) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return std::unexpected(st.error());
  // Values are bound by position in the record's declared member order, so the column list above
  // has to follow that order.
  CORVANE_DB_TRY(bind_record(*st, img));
  return st->run();
}

// The rows come in no promised order, as the query has no ORDER BY; an event without images
// answers an empty list.
Result<std::vector<records::DownloadImage>> Database::get_download_images(std::string_view event_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "SELECT uuid, event_id, processed_image_link, raw_image_path, processed_downloaded, "
                    "raw_downloaded, local_processed_path, local_raw_path, timestamp "
                    "FROM download_images WHERE event_id = ?");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, event_id));
  return all_rows<records::DownloadImage>(*st);
}

// Flag and path change in one statement, so neither is ever stored without the other. A uuid that
// matches no row is no error.
Result<void> Database::mark_raw_downloaded(std::string_view uuid, std::string_view local_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st =
      Stmt::prepare(shared_->conn.get(),
                    "UPDATE download_images SET raw_downloaded = 1, local_raw_path = ?1 WHERE uuid = ?2");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(local_path, uuid));
  return st->run();
}

// Touches only the processed pair of columns; the raw flag and path stay as they were.
Result<void> Database::mark_processed_downloaded(std::string_view uuid, std::string_view local_path) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(
      shared_->conn.get(),
      "UPDATE download_images SET processed_downloaded = 1, local_processed_path = ?1 WHERE uuid = ?2");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind_all(local_path, uuid));
  return st->run();
}

// Removes rows only: files already saved under the local paths stay on disk.
Result<void> Database::clear_download_images(std::string_view event_id) const {
  std::lock_guard lock(shared_->mutex);
  auto st = Stmt::prepare(shared_->conn.get(), "DELETE FROM download_images WHERE event_id = ?");
  if (!st) return std::unexpected(st.error());
  CORVANE_DB_TRY(st->bind(1, event_id));
  return st->run();
}

}  // namespace services::db
