/*
 * Takes one photo from source to compressed output and keeps the run's counters, timings and
 * failure records in step. compress_file checks for cancellation, then hands over to run_steps,
 * which settles the output path, digests the source, picks a quality, encodes, and measures the
 * result. A failed step returns its text in std::expected, so compress_file has a single place to
 * log, record and count it. The order in run_steps matters: the path checks come before a
 * directory is created, and the digest must exist before encoding because the encoder embeds it.
 */
#include "services/compression/compress_file.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "services/compression/jpeg.hpp"
#include "services/compression/log_target.hpp"
#include "core/log.hpp"
#include "util/md5.hpp"
#include "util/posix.hpp"
#include "util/regular_file.hpp"
#include "util/temp_file.hpp"

namespace services::compression {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kDigestChunk = 65536;

// Divides by 1024 * 1024, so the figures logged as MB are mebibytes, the same unit
// adaptive_quality compares against.
double mebibytes(std::uint64_t bytes) { return static_cast<double>(bytes) / 1048576.0; }

struct Compressed {
  CompressedFileResult result;
  std::chrono::steady_clock::duration elapsed;
};

// Steps of one file after the cancel check; an error is the text for the failure line.
// `lead`: the file its batch waits for.
std::expected<Compressed, std::string> run_steps(const CompressionWorkerContext& ctx, bool lead,
                                                 const FileInfoV2& file,
                                                 std::chrono::steady_clock::time_point start) {
  auto out = output_path_for(ctx.output_folder, file.relative_path);
  if (!out) return std::unexpected(out.error());
  const std::string output_path = out->string();

  // Never replace the photo being read: the same path, or another name for the same file.
  std::error_code same_ec;
  // An error from the comparison does not fail the file: a missing source is reported by the stat
  // below.
  if (fs::equivalent(file.absolute_path, *out, same_ec) && !same_ec)
    return std::unexpected(
        fmt::format("output file {} is the source file itself; choose another output folder", output_path));

  std::error_code ec;
  fs::create_directories(out->parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("Failed to create output directory: {}", ec.message()));

  struct stat st {};
  if (::stat(file.absolute_path.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Failed to get file metadata: {}", util::errno_text(errno)));
  const auto original_size = static_cast<std::uint64_t>(st.st_size);

  // Only a regular file is read: a FIFO or a device named by the record (or put in the
  // photo's place since discovery) fails here instead of blocking or reading without end.
  auto source = util::open_regular_file(file.absolute_path);
  if (!source) return std::unexpected(fmt::format("Failed to open file: {}", source.error().message()));
  util::Md5 md5;
  std::vector<std::byte> buffer(kDigestChunk);
  for (;;) {
    ssize_t got = ::read(source->fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("Failed to read file: {}", util::errno_text(errno)));
    }
    // Zero is the end of the file. An empty source gets this far with the digest of no bytes and
    // is refused by compress_jpeg.
    if (got == 0) break;
    md5.update(std::span(buffer.data(), static_cast<std::size_t>(got)));
  }
  std::string md5_hash = md5.hex();

  const AdaptiveQuality q = adaptive_quality(ctx.settings.jpeg_quality, original_size);
  if (q.lowered)
    core::log::debug(kLog, "⚡ Adaptive quality: {:.1f}MB file using quality {} instead of {}",
                     mebibytes(original_size), q.quality, ctx.settings.jpeg_quality);
  // The digest goes into the output's EXIF segment as the encoder writes it, so stage 3
  // neither reads the output back nor writes it a second time.
  const JpegParams params{.quality = q.quality,
                          .progressive = ctx.settings.progressive,
                          .keep_metadata = ctx.settings.keep_metadata,
                          .digest_md5 = md5_hash,
                          .helpers = ctx.pool.get(),
                          .urgent = lead,
                          .memory = ctx.memory.get(),
                          .source_budget = ctx.source_budget.get()};

  auto done = compress_jpeg(file.absolute_path, output_path, params);
  if (!done) return std::unexpected(fmt::format("Compression failed: {}", done.error().diagnostic()));

  struct stat out_st {};
  if (::stat(output_path.c_str(), &out_st) != 0)
    return std::unexpected(
        fmt::format("Failed to get compressed file metadata: {}", util::errno_text(errno)));

  // The size recorded is the encoder's output without the comment, as it has always been
  // measured before the comment was added.
  const auto size = static_cast<std::uint64_t>(out_st.st_size);
  // added_bytes is the growth of the EXIF payload: an output of 500,120 bytes with 120 added is
  // recorded as 500,000. The comparison keeps the unsigned subtraction from wrapping if the file
  // is smaller than that.
  return Compressed{
      .result = {.input_path = file.absolute_path,
                 .output_path = output_path,
                 .md5_hash = std::move(md5_hash),
                 .original_size = original_size,
                 .compressed_size = size >= done->added_bytes ? size - done->added_bytes : size,
                 .file_name = file.file_name,
                 .digest = done->written   ? DigestState::Written
                           : done->refused ? DigestState::Refused
                                           : DigestState::Pending,
                 .digest_refusal = done->refused ? done->refused->message : std::string()},
      .elapsed = ctx.now() - start,
  };
}

}  // namespace

AdaptiveQuality adaptive_quality(std::uint32_t setting, std::uint64_t original_size) {
  const double m = mebibytes(original_size);
  // The bounds are exclusive: exactly 5 MiB already gets 0.95. A setting of 85 on a 20 MiB file
  // gives 85 * 0.90 = 76.5, which the cast below cuts to 76.
  const double factor = m < 5.0 ? 1.0 : m < 15.0 ? 0.95 : m < 30.0 ? 0.90 : m < 50.0 ? 0.85 : 0.80;
  // Kept within the range of uint32_t because converting a double outside it is undefined
  // behaviour.
  const double scaled = std::clamp(static_cast<double>(setting) * factor, 0.0,
                                   static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  std::uint32_t q = static_cast<std::uint32_t>(scaled);  // truncates toward zero
  // A setting of 72 on a 40 MiB file scales to 61 and is raised to 70. A setting of 60 is raised
  // to 70 too, but std::min then returns 60 and lowered stays false.
  if (q < 71) q = 70;
  return {std::min(setting, q), setting > q};
}

std::expected<fs::path, std::string> output_path_for(const std::string& output_folder,
                                                     const std::string& relative_path) {
  const fs::path rel(relative_path);
  // A trailing slash leaves no filename, so "a/b/" is refused. A root must be refused because
  // joining with an absolute path would discard output_folder.
  bool ok = !relative_path.empty() && !rel.has_root_path() && rel.has_filename();
  for (const auto& part : rel) {
    // Refused wherever it stands, even in "a/../b.jpg", which would resolve inside the folder.
    if (part == "." || part == "..") ok = false;
  }
  if (!ok) return std::unexpected(fmt::format("invalid relative path: {}", relative_path));
  return fs::path(output_folder) / rel;
}

std::optional<CompressedFileResult> compress_file(const CompressionWorkerContext& ctx, BatchTimes& times,
                                                  const FileInfoV2& file) {
  // The flag is read just once here: a file that has started is carried through to its result.
  if (ctx.cancel_flag->load()) return std::nullopt;
  const auto start = ctx.now();

  std::expected<Compressed, std::string> done;
  // An exception becomes an ordinary failure, so the file is still logged, recorded and counted.
  try {
    done = run_steps(ctx, times.leads(file), file, start);
  } catch (const std::exception& e) {
    done = std::unexpected(fmt::format("unexpected error: {}", e.what()));
  }
  if (!done) {
    core::log::error(kLog, "⚡ STAGE 2: Failed to compress {}: {}", file.file_name, done.error());
    // Without a run there is no session to record in. A record that cannot be stored is only
    // warned about, and the file counts as failed all the same.
    if (ctx.run)
      if (auto stored = ctx.run->record(records::OperationFile::failed(ctx.run->session_id(), file.file_name,
                                                                       file.absolute_path, done.error(),
                                                                       file.size, ctx.run->now()));
          !stored)
        core::log::warn(kLog, "⚡ STAGE 2: Failed to record the failure of {}: {}", file.file_name,
                        stored.error());
    // completed_count includes failures: it counts files finished with, not files that succeeded.
    ctx.counters.failed_count->fetch_add(1);
    ctx.counters.completed_count->fetch_add(1);
    return std::nullopt;
  }

  const auto elapsed = done->elapsed;
  times.push(
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  const double elapsed_s = std::chrono::duration<double>(elapsed).count();
  if (elapsed_s > 5.0)
    core::log::warn(kLog, "⚡ STAGE 2: Slow compression: {} took {:.2f}s ({:.1f}MB)", file.file_name,
                    elapsed_s, mebibytes(done->result.original_size));
  ctx.counters.original_bytes_total->fetch_add(done->result.original_size);
  ctx.counters.compressed_bytes_total->fetch_add(done->result.compressed_size);
  ctx.counters.completed_count->fetch_add(1);
  return std::move(done->result);
}

}  // namespace services::compression
