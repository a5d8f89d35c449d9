// One photo through compress_file: the output path, the digest, the adaptive quality on a
// real 6 MiB phone photo, the counters, and the per-file failures (outside paths, the
// source as its own output, unreadable sources, cancellation).
#include <gtest/gtest.h>

#include "photos.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/jpeg.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"
#include "util/md5.hpp"

namespace fs = std::filesystem;
using namespace services::compression;
using namespace testsupport;

namespace {

// The tests call compress_file directly, so nothing is queued: result_rx and input_tx are
// destroyed when this returns, and only the ends moved into the pool live on. Each call gets a
// fresh cancel flag and fresh counters, which is why the tests can expect exact counts per
// context.
CompressionWorkerContext make_context(const fs::path& out, PipelineSettings settings) {
  auto [result_tx, result_rx] = util::make_channel<CompressedFileResult>(kResultQueueCapacity);
  auto [input_tx, input_rx] = util::make_channel<FileInfoV2>(kInputQueueCapacity);
  settings.threads = 1;
  auto ctx = build_compression_pool(std::move(result_tx), std::move(input_rx), out.string(), settings,
                                    state::new_shared_flag(), RunCounters{});
  EXPECT_TRUE(ctx);
  return std::move(*ctx);
}

// The file name comes from the file on disk, not from the relative path, so the two can differ.
// fs::file_size throws if the file does not exist, so a missing source needs its FileInfoV2
// written by hand.
FileInfoV2 info(const fs::path& file, const std::string& relative) {
  return {file.string(), relative, file.filename().string(), fs::file_size(file)};
}

std::string md5sum(const fs::path& file) {
  auto out = run_command("md5sum " + shell_quote(file.string())).out;
  // md5sum prints 32 hex digits, then the file name; only the digits are kept.
  return out.substr(0, 32);
}

}  // namespace

TEST(CompressFile, RealPhotoGetsSizeBandQualityMetadataAndDigest) {
  const fs::path photos = sample_photos();
  if (photos.empty()) GTEST_SKIP() << "sample photos could not be fetched";
  const fs::path src = photos / "phone/IMG_20191224_234846.jpg";  // 6,266,853 bytes
  // The expected drop from 80 to 76 depends on the photo's size, so a replaced sample outside 5 to
  // 15 MiB stops here instead of failing later on quality.
  ASSERT_GT(fs::file_size(src), 5u * 1048576);
  ASSERT_LT(fs::file_size(src), 15u * 1048576);
  ScratchDir out;

  for (bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    auto ctx = make_context(out.path() / (progressive ? "p" : "b"),
                            {.jpeg_quality = 80, .keep_metadata = true, .progressive = progressive});
    BatchTimes times;
    core::log::Capture logs;
    // The relative path ends in IMG.jpg while the source has a longer name: output_path must
    // follow the first and file_name the second.
    auto r = compress_file(ctx, times, info(src, "Event1/day2/IMG.jpg"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->input_path, src.string());
    EXPECT_EQ(r->output_path, (out.path() / (progressive ? "p" : "b") / "Event1/day2/IMG.jpg").string());
    EXPECT_EQ(r->md5_hash, md5sum(src));
    EXPECT_EQ(r->original_size, fs::file_size(src));
    // The output carries the digest from its first write; the size recorded is the
    // encoder's output without it, as the history has always had it.
    EXPECT_EQ(r->digest, DigestState::Written);
    EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(r->output_path)).out,
              "md5_raw=" + md5sum(src));
    const fs::path bare = out.path() / (progressive ? "bare-p.jpg" : "bare-b.jpg");
    // A reference encode with the lowered quality given directly. Quality, progressive mode and
    // metadata must all match what compress_file used, or the exact size comparison below fails.
    ASSERT_TRUE(compress_jpeg(src, bare, {.quality = 76, .progressive = progressive, .keep_metadata = true}));
    EXPECT_EQ(r->compressed_size, fs::file_size(bare));
    EXPECT_LT(r->compressed_size, r->original_size);
    EXPECT_EQ(r->file_name, "IMG_20191224_234846.jpg");
    // 6,266,853 / 1,048,576 is about 5.98, which is logged as 6.0MB.
    EXPECT_TRUE(logs.contains(core::log::Level::Debug,
                              "⚡ Adaptive quality: 6.0MB file using quality 76 instead of 80"));

    EXPECT_EQ(identify("%Q", r->output_path), "76");
    EXPECT_EQ(identify("%[interlace]", r->output_path), progressive ? "JPEG" : "None");
    EXPECT_EQ(exiftool_tag("Model", r->output_path), exiftool_tag("Model", src));
    EXPECT_EQ(exiftool_tag("Orientation", r->output_path), exiftool_tag("Orientation", src));
    // Without this, the Model comparison above would also pass with two empty strings.
    EXPECT_FALSE(exiftool_tag("Model", src).empty());

    // The output already carries this digest; embedding it again must leave one unchanged value in
    // UserComment and keep the camera tags.
    ASSERT_TRUE(services::exif::embed_md5_in_exif(r->output_path, r->md5_hash));
    EXPECT_EQ(run_command("exiftool -b -UserComment " + shell_quote(r->output_path)).out,
              "md5_raw=" + md5sum(src));
    EXPECT_EQ(exiftool_tag("Model", r->output_path), exiftool_tag("Model", src));

    EXPECT_EQ(times.take().size(), 1u);
    EXPECT_EQ(ctx.counters.completed_count->load(), 1u);
    EXPECT_EQ(ctx.counters.failed_count->load(), 0u);
    EXPECT_EQ(ctx.counters.original_bytes_total->load(), r->original_size);
    EXPECT_EQ(ctx.counters.compressed_bytes_total->load(), r->compressed_size);
  }
}

TEST(CompressFile, FailuresAreCountedLoggedAndTouchNothing) {
  ScratchDir dir;
  fs::create_directories(dir / "scan/Event");
  const fs::path src = dir / "scan/Event/a.jpg";
  convert_image("-size 320x240 -seed 3 plasma:fractal -quality 95", src);
  const std::string before = md5sum(src);
  // Serves two cases: an output folder that cannot be created, and a readable source that is not a
  // JPEG.
  write_file_bytes(dir / "blocker", "a file where a folder is needed");
  // The link's path differs from the source's, so comparing path strings would not reveal that
  // writing there hits the source.
  fs::create_symlink(src, dir / "scan/Event/link.jpg");

  struct Case {
    std::string name;
    fs::path output_folder;
    FileInfoV2 file;
    // A fragment to look for in the log, not the whole message; the absolute path case stops at
    // the slash because the scratch folder varies.
    std::string error;
  };
  // In the first row, out/Event/../../escape.jpg resolves to escape.jpg beside out, the place
  // checked after the loop.
  const Case cases[] = {
      {"escaping path", dir / "out", info(src, "Event/../../escape.jpg"),
       "invalid relative path: Event/../../escape.jpg"},
      {"absolute path", dir / "out", info(src, (dir / "abs.jpg").string()), "invalid relative path: /"},
      {"dot component", dir / "out", info(src, "./Event/a.jpg"), "invalid relative path: ./Event/a.jpg"},
      {"output is the source", dir / "scan", info(src, "Event/a.jpg"), "is the source file itself"},
      {"output is a link to the source", dir / "scan", info(src, "Event/link.jpg"),
       "is the source file itself"},
      {"parent is a file", dir / "blocker", info(src, "Event/a.jpg"), "Failed to create output directory: "},
      {"missing source",
       dir / "out",
       {(dir / "gone.jpg").string(), "Event/gone.jpg", "gone.jpg", 1},
       "Failed to get file metadata: No such file or directory"},
      {"source is a folder",
       dir / "out",
       {(dir / "scan").string(), "Event/dir.jpg", "dir.jpg", 1},
       "Failed to open file: Is a directory"},
      {"not a JPEG",
       dir / "out",
       {(dir / "blocker").string(), "Event/b.jpg", "b.jpg", 1},
       "Compression failed: not JPEG content"},
  };
  std::uint32_t failures = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context per case keeps the expected counts at 1 instead of adding up.
    auto ctx = make_context(c.output_folder, {.jpeg_quality = 80});
    BatchTimes times;
    core::log::Capture logs;
    EXPECT_FALSE(compress_file(ctx, times, c.file));
    EXPECT_TRUE(
        logs.contains(core::log::Level::Error, "⚡ STAGE 2: Failed to compress " + c.file.file_name + ": "));
    // The reason may be in any captured record, so all are searched.
    bool found = false;
    for (auto& rec : logs.records()) found |= rec.message.find(c.error) != std::string::npos;
    EXPECT_TRUE(found) << "expected an error containing: " << c.error;
    EXPECT_EQ(ctx.counters.failed_count->load(), 1u);
    // A failed file still counts as completed, but adds nothing to the byte totals.
    EXPECT_EQ(ctx.counters.completed_count->load(), 1u);
    EXPECT_EQ(ctx.counters.original_bytes_total->load(), 0u);
    EXPECT_TRUE(times.take().empty());
    ++failures;
  }
  EXPECT_EQ(failures, std::size(cases));
  EXPECT_EQ(md5sum(src), before) << "the source photo is untouched";
  EXPECT_FALSE(fs::exists(dir / "escape.jpg"));
  EXPECT_FALSE(fs::exists(dir / "out/Event/b.jpg"));
  // The exact list also catches a temporary file left beside the source.
  EXPECT_EQ(list_names(dir / "scan/Event"), (std::vector<std::string>{"a.jpg", "link.jpg"}));
}

TEST(CompressFile, QualityAbove100FailsAndCancelSkipsWithoutCounting) {
  ScratchDir dir;
  const fs::path src = dir / "a.jpg";
  convert_image("-size 64x64 xc:teal -quality 95", src);

  auto ctx = make_context(dir / "out", {.jpeg_quality = 101});
  BatchTimes times;
  core::log::Capture logs;
  EXPECT_FALSE(compress_file(ctx, times, info(src, "s/a.jpg")));
  // The message quotes 101, so the value was neither clamped nor adapted on the way.
  EXPECT_TRUE(logs.contains("Compression failed: quality 101 is above the maximum of 100 (code 1001)"));
  EXPECT_EQ(ctx.counters.failed_count->load(), 1u);
  EXPECT_FALSE(fs::exists(dir / "out/s/a.jpg"));

  auto cancelled = make_context(dir / "out2", {.jpeg_quality = 80});
  // Set before the call, so the file is skipped from the start; a failure would have raised both
  // counters to 1.
  cancelled.cancel_flag->store(true);
  EXPECT_FALSE(compress_file(cancelled, times, info(src, "s/a.jpg")));
  EXPECT_EQ(cancelled.counters.completed_count->load(), 0u);
  EXPECT_EQ(cancelled.counters.failed_count->load(), 0u);
  // Even the output root is absent, so neither building the context nor the skipped call may
  // create it.
  EXPECT_FALSE(fs::exists(dir / "out2"));
}
