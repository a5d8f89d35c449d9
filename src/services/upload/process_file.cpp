// Per-file processing of the upload pipeline, the progress event and the small rules the
// stages share.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/log.hpp"
#include "services/exif/digest.hpp"
#include "services/file/object_key.hpp"
#include "services/r2/sync.hpp"
#include "services/upload/run.hpp"
#include "util/md5.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace services::upload {
namespace {

// Small enough that a piece is still in the cache for the second digest.
constexpr std::size_t kReadPiece = 256 * 1024;

std::string open_error_text(const util::OpenError& e) {
  return e.error != 0 ? util::os_error_text(e.error) : e.message();
}

// Reads the regular file at `path` in pieces of kReadPiece, handing each piece to `sink`. Gives
// the file's stamp when it did not change while it was read.
template <class Sink>
std::expected<std::optional<util::FileStamp>, std::string> read_pieces(const std::string& path, Sink&& sink) {
  auto file = util::open_regular_file(path);
  if (!file) return std::unexpected(open_error_text(file.error()));
  // One buffer per thread: the processing workers read one file after another.
  static thread_local std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kReadPiece);
  for (;;) {
    ssize_t n = ::read(file->fd.get(), buffer.get(), kReadPiece);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_error_text(errno));
    }
    if (n == 0) break;
    sink(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
  }
  if (auto after = util::file_stamp(file->fd.get()); !after || *after != file->stamp) return std::nullopt;
  return file->stamp;
}

std::string hex_text(const unsigned char* bytes, unsigned len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned k = 0; k < len; ++k) {
    out.push_back(kDigits[bytes[k] >> 4]);
    out.push_back(kDigits[bytes[k] & 0x0F]);
  }
  return out;
}

}  // namespace

// --- progress ---------------------------------------------------------------------------

float progress_percent(std::uint32_t uploaded, std::uint32_t skipped, std::uint32_t failed,
                       std::uint32_t total) {
  if (total == 0) return 0.0F;
  std::uint32_t done = uploaded + skipped + failed;  // wraps, as the counters are cut to 32 bits
  return static_cast<float>(done) / static_cast<float>(total) * 100.0F;
}

UploadPipelineProgress pipeline_progress(const PipelineCounters& c, std::optional<std::string> current_file,
                                         std::string_view stage) {
  auto cut = [](const std::atomic<std::uint64_t>& v) { return static_cast<std::uint32_t>(v.load()); };
  UploadPipelineProgress out{0.0,
                             cut(c.discovered),
                             cut(c.processed),
                             cut(c.checked),
                             cut(c.uploaded),
                             cut(c.skipped),
                             cut(c.failed),
                             cut(c.total),
                             std::move(current_file),
                             std::string(stage)};
  float p = progress_percent(out.uploaded, out.skipped, out.failed, out.total);
  // The shortest text that reads back as the same float, as a double: the JSON writer then
  // prints that text (with ".0" on whole values) instead of the float's double expansion.
  out.progress =
      std::isfinite(p) ? util::shortest_float_as_double(p) : std::numeric_limits<double>::quiet_NaN();
  return out;
}

Json progress_payload(const PipelineCounters& c, std::optional<std::string> current_file,
                      std::string_view stage) {
  return to_json(pipeline_progress(c, std::move(current_file), stage));
}

void emit_pipeline_progress(const services::operation::OperationRun& run, const PipelineCounters& counters,
                            std::optional<std::string> current_file, std::string_view stage) {
  auto sent = run.emit(kProgressEvent, pipeline_progress(counters, std::move(current_file), stage));
  if (!sent) core::log::error(kPipelineLog, "Failed to emit pipeline progress event: {}", sent.error());
}

// --- per-file rules ---------------------------------------------------------------------

std::expected<FileDigests, std::string> read_file_digests(const std::string& path, bool with_sha256) {
  util::Md5 md5;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(with_sha256 ? EVP_MD_CTX_new() : nullptr,
                                                              EVP_MD_CTX_free);
  if (sha && EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) sha.reset();
  // Each piece goes through both digests while it is still in the cache.
  auto stamp = read_pieces(path, [&](std::string_view piece) {
    md5.update(piece);
    if (sha) EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
  });
  if (!stamp) return std::unexpected(stamp.error());
  FileDigests out;
  out.md5 = md5.hex();
  out.stamp = *stamp;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (sha && *stamp && EVP_DigestFinal_ex(sha.get(), digest, &len) == 1)
    out.sha256 = services::r2::KnownDigest{**stamp, hex_text(digest, len)};
  return out;
}

std::vector<std::string> collect_exif_hashes(const std::map<std::string, std::string>& entries) {
  return services::r2::hash_values(entries);
}

std::vector<std::string> collect_record_hashes(const ProcessedFile& record) {
  std::vector<std::string> out;
  out.reserve(1 + record.exif_hashes.size());
  out.push_back(record.md5_hash);
  out.insert(out.end(), record.exif_hashes.begin(), record.exif_hashes.end());
  return out;
}

std::string debug_entries(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : entries) {
    if (!first) out += ", ";
    first = false;
    util::append_debug_quoted(out, k);
    out += ": ";
    util::append_debug_quoted(out, v);
  }
  out += "}";
  return out;
}

ProcessedFile build_processed_file(records::FileInfoV2 entry, FileDigests digests,
                                   const std::string& event_id, const std::string& folder) {
  std::map<std::string, std::string> entries;
  try {
    auto exif = services::exif::read_exif_metadata(entry.absolute_path);
    if (exif.has_entries) {
      core::log::info(kCommandLog, "Extracted metadata from {}: {}", entry.file_name,
                      debug_entries(exif.entries));
    } else {
      core::log::info(kCommandLog, "No metadata found in {}", entry.file_name);
    }
    entries = std::move(exif.entries);
  } catch (const std::exception& e) {
    core::log::warn(kCommandLog, "Failed to extract metadata from {}: {}", entry.file_name, e.what());
    entries.clear();
  }

  ProcessedFile out;
  out.exif_hashes = collect_exif_hashes(entries);
  out.object_key = services::file::build_object_key(event_id, folder, entry.relative_path);
  out.file_path = std::move(entry.absolute_path);
  out.relative_path = std::move(entry.relative_path);
  out.file_name = std::move(entry.file_name);
  out.size = entry.size;
  out.md5_hash = std::move(digests.md5);
  out.read_stamp = digests.stamp;
  out.exif_metadata = std::move(entries);
  out.body_digest = std::move(digests.sha256);
  return out;
}

// --- shared helpers ---------------------------------------------------------------------

void Run::record(const records::OperationFile& file) const {
  if (auto r = op.record(file); !r)
    core::log::warn(kPipelineLog, "Failed to insert operation file record: {}", r.error());
}

void console_line(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// --- the per-file processing task -------------------------------------------------------

void process_file(const Run& run, records::FileInfoV2 entry, util::Sender<ProcessedFile>& check_queue) {
  if (run.cancelled()) return;
  std::string name = entry.file_name;
  std::string path = entry.absolute_path;

  // Readability pass: the file must read to its end; nothing of it is kept but its digests,
  // taken in the same pass.
  auto digests = read_file_digests(path, run.client.signs_file_bodies());
  if (!digests) {
    core::log::error(kPipelineLog, "Failed to process file: {}", digests.error());
    run.counters.failed.fetch_add(1);
    run.record(
        records::OperationFile::failed(run.session_id, name, path, digests.error(), std::nullopt, run.now()));
    return;
  }

  auto record = build_processed_file(std::move(entry), std::move(*digests), run.event_id, run.folder);
  run.counters.processed.fetch_add(1);
  run.progress(record.file_name, "processing");
  // A closed check queue (the check stage stopped) drops the record silently.
  (void)check_queue.send(std::move(record));
}

}  // namespace services::upload
