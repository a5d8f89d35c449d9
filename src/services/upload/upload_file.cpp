// Per-file upload of the upload pipeline: one PutObject per attempt, retried with a doubling
// back-off slept in slices of at most 100 ms so that a cancel request is seen quickly.
#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "services/upload/run.hpp"
#include "util/regular_file.hpp"

namespace services::upload {
namespace {

constexpr std::uint64_t kSliceMs = 100;

constexpr const char* kChangedText = "File changed since its checksum was computed";

// A failed attempt: its text, and whether another attempt can go differently.
struct AttemptFailure {
  std::string text;
  bool retry = true;
};

std::string utc_text(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf.data();
}

// One attempt: the file streams from disk as the body, its EXIF entries as user metadata.
// The console lines before the request go out in one write. A file that is no longer the
// one the checksum pass read is not sent: its record would name a digest the stored object
// does not have, and a later copy of the old bytes would be skipped as already uploaded.
std::expected<void, AttemptFailure> put_file_object(const services::r2::Client& client,
                                                    const std::string& bucket, const ProcessedFile& record,
                                                    const services::r2::KnownDigest* digest) {
  const std::string& path = record.file_path;
  const std::string& key = record.object_key;
  const auto& entries = record.exif_metadata;
  std::string lines = fmt::format("Starting upload for file: {}\n", path);
  auto file = util::open_regular_file(path);
  if (!file) {
    const auto& e = file.error();
    std::string text = e.error != 0 ? util::os_error_text(e.error) : e.message();
    fmt::format_to(std::back_inserter(lines), "Error reading file {}: {}", path, text);
    console_line(lines);
    return std::unexpected(AttemptFailure{text});
  }
  if (!record.read_stamp || file->stamp != *record.read_stamp) {
    fmt::format_to(std::back_inserter(lines), "Error reading file {}: {}", path, kChangedText);
    console_line(lines);
    return std::unexpected(AttemptFailure{kChangedText, false});
  }
  fmt::format_to(std::back_inserter(lines), "File size: {} bytes\n", file->size);
  fmt::format_to(std::back_inserter(lines), "Target key in bucket: {}\n", key);
  fmt::format_to(std::back_inserter(lines), "Extracted metadata: {}", debug_entries(entries));
  for (const auto& [name, value] : entries)
    fmt::format_to(std::back_inserter(lines), "\nAdding metadata: {} = {}", name, value);
  console_line(lines);
  // The body is read through the descriptor opened here; the path is not opened again.
  auto put = client.put_object_from_open_file(bucket, key, file->fd.get(), entries, digest);
  // A write during the send can leave a mix of old and new bytes in the store, which an
  // unsigned body (over TLS) does not reveal: the file must still be the one that was read.
  const auto after = util::file_stamp(file->fd.get());
  const bool steady = after && *after == *record.read_stamp;
  file->fd.close();
  if (!put) {
    std::string text = put.error().to_string();
    console_line(fmt::format("Upload error for {}: {}", key, text));
    return std::unexpected(AttemptFailure{fmt::format("Upload failed: {}", text)});
  }
  if (!steady) {
    console_line(fmt::format("Error reading file {}: {}", path, kChangedText));
    return std::unexpected(AttemptFailure{kChangedText, false});
  }
  console_line(fmt::format("Successfully uploaded: {}", key));
  return {};
}

std::expected<void, std::string> upload_with_retry(const Run& run, const ProcessedFile& record) {
  // Entries the store cannot take fail the same way on every attempt: refuse them at once.
  if (auto ok = services::r2::check_user_metadata(record.exif_metadata); !ok)
    return std::unexpected(
        fmt::format("EXIF metadata cannot be sent as object metadata: {}", ok.error().message));

  const std::uint32_t attempts = run.settings.retry_attempts == 0 ? 1 : run.settings.retry_attempts;
  std::uint32_t failures = 0;
  for (;;) {
    if (run.cancelled()) return std::unexpected(std::string("Upload cancelled during retry"));
    // The first attempt signs with the digest of the processing pass (the client checks the
    // file is unchanged); a retry hashes the file afresh, so a digest gone stale through a
    // change too quick for the file's stamp to show costs one attempt, never a wrong body.
    const services::r2::KnownDigest* digest =
        failures == 0 && record.body_digest ? &*record.body_digest : nullptr;
    auto put = put_file_object(run.client, run.bucket, record, digest);
    if (put) return {};
    // A cancel abandons the request in flight: the run ends without another attempt.
    if (run.cancelled()) return std::unexpected(std::string("Upload cancelled during retry"));
    if (!put.error().retry) return std::unexpected(std::move(put.error().text));
    ++failures;
    if (failures >= attempts)
      return std::unexpected(fmt::format("Upload failed after {} attempts: {}", attempts, put.error().text));
    std::uint64_t delay = backoff_delay_ms(run.settings.retry_delay_ms, failures);
    core::log::warn(kPipelineLog, "Upload attempt {} failed for {}, retrying in {}ms: {}", failures,
                    record.file_name, delay, put.error().text);
    for (std::uint64_t elapsed = 0; elapsed < delay;) {
      if (run.cancelled()) return std::unexpected(std::string("Upload cancelled during retry delay"));
      std::uint64_t slice = std::min(kSliceMs, delay - elapsed);
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      elapsed += slice;
    }
  }
}

records::FileMetadata build_uploaded_file_metadata(const Run& run, const ProcessedFile& record) {
  std::error_code ec;
  auto length = std::filesystem::file_size(record.file_path, ec);
  std::int64_t size = ec ? 0 : static_cast<std::int64_t>(length);
  std::int64_t now = run.now();
  auto m =
      records::FileMetadata::create(run.event_id, record.object_key, record.md5_hash, record.exif_metadata,
                                    size, record.file_name, record.file_path, utc_text(now), now);
  m.synced = true;
  return m;
}

}  // namespace

std::uint64_t backoff_delay_ms(std::uint64_t retry_delay_ms, std::uint32_t failed_attempts) {
  if (retry_delay_ms == 0) return 0;
  std::uint32_t shift = failed_attempts == 0 ? 0 : failed_attempts - 1;
  if (retry_delay_ms >= kMaxRetryDelayMs || shift >= 63) return kMaxRetryDelayMs;
  if (retry_delay_ms > (kMaxRetryDelayMs >> shift)) return kMaxRetryDelayMs;
  return std::min(retry_delay_ms << shift, kMaxRetryDelayMs);
}

void upload_file(Run& run, ProcessedFile record) {
  if (run.cancelled()) return;
  run.progress(record.file_name, "uploading");
  auto uploaded = upload_with_retry(run, record);
  if (uploaded) {
    // The three rows of an uploaded file go in one commit; each still succeeds or fails alone.
    auto rows = run.db.record_uploaded_file(
        build_uploaded_file_metadata(run, record), run.event_id, collect_record_hashes(record),
        records::OperationFile::success(run.session_id, record.file_name, record.file_path, record.size,
                                        record.size, run.now()));
    if (!rows.file_metadata)
      core::log::warn(kPipelineLog, "Failed to store metadata: {}", rows.file_metadata.error().message);
    if (!rows.hashes)
      core::log::warn(kPipelineLog, "Failed to store hash metadata: {}", rows.hashes.error().message);
    run.counters.uploaded.fetch_add(1);
    core::log::info(kPipelineLog, "Successfully uploaded: {}", record.file_name);
    if (!rows.operation_file)
      core::log::warn(kPipelineLog, "Failed to insert operation file record: {}",
                      rows.operation_file.error().message);
  } else {
    core::log::error(kPipelineLog, "Failed to upload {}: {}", record.file_name, uploaded.error());
    run.counters.failed.fetch_add(1);
    run.record(records::OperationFile::failed(run.session_id, record.file_name, record.file_path,
                                              uploaded.error(), record.size, run.now()));
  }
  run.progress(std::nullopt, "uploading");
}

}  // namespace services::upload
