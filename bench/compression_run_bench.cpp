// Whole compression runs on real photos: files per second of a first run, of a second run
// that skips every file, the share of a run spent outside compressing, the time per file of
// the digest write alone, and the time to skip 10,000 files already compressed. Prints
// figures; never fails on time.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/dispatcher.hpp"
#include "photos.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/dedup.hpp"
#include "services/compression/worker.hpp"
#include "services/compression/worker_pool.hpp"
#include "services/compression/metadata_writer.hpp"
#include "services/compression/pipeline.hpp"
#include "services/exif/digest.hpp"
#include "core/log.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

commands::Answer call(commands::Dispatcher& d, const std::string& name, const Json& args) {
  std::promise<commands::Answer> p;
  commands::Call c{name, args.dump(), [&](commands::Answer a) { p.set_value(std::move(a)); }};
  d.invoke_handler(c);
  return p.get_future().get();
}

}  // namespace

int main() {
  core::log::set_console(core::log::Console::Off);
  auto photos = testsupport::sample_photos();
  if (photos.empty()) {
    std::puts("no sample photos");
    return 0;
  }
  testing_support::TempDir home;
  fs::path in = home.path() / "shoot";
  fs::create_directories(in);
  int n = 0;
  for (int copy = 0; n < 64; ++copy)
    for (const char* kind : {"phone", "camera"})
      for (const auto& e : fs::directory_iterator(photos / kind))
        if (n < 64) fs::copy_file(e.path(), in / fmt::format("{:03}_{}", n++, e.path().filename().string()));

  core::App app;
  app.set_data_dir(home.path() / "data");
  app.states().manage_defaults();
  commands::Dispatcher d(app);
  Json discovery = *call(d, "discover_files", {{"directory", in.string()}});
  fs::path out = home.path() / "out";

  auto t1 = Clock::now();
  auto first =
      call(d, "compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  double run1 = since(t1);
  auto t2 = Clock::now();
  call(d, "compress_folder_fast", {{"fileDiscovery", discovery}, {"outputFolder", out.string()}});
  double run2 = since(t2);

  // The compression alone: the same files through stage 2's per-file work, no database,
  // no EXIF, no clean-up.
  auto config = *call(d, "load_compression_settings", Json::object());
  services::compression::WorkerPool pool(config["max_concurrent_compression"].get<std::size_t>(),
                                         [](std::size_t i) { return fmt::format("bench-{}", i); });
  auto files = discovery["files"];
  auto [rtx, rrx] = util::make_channel<services::compression::CompressedFileResult>(1);
  auto [itx, irx] = util::make_channel<services::compression::FileInfoV2>(1);
  services::compression::PipelineSettings settings{0, config["jpeg_quality"].get<std::uint32_t>(), true,
                                                   false};
  auto ctx = services::compression::build_compression_pool(std::move(rtx), std::move(irx),
                                                           (home.path() / "bare").string(), settings,
                                                           state::new_shared_flag(), {});
  // The files run on the pool above alone: no idle thread of the context's pool helps them.
  ctx->pool.reset();
  auto t3 = Clock::now();
  pool.run_all(files.size(), [&](std::size_t i) {
    services::compression::BatchTimes times;
    auto f = files[i];
    services::compression::compress_file(*ctx, times,
                                         {f["absolute_path"], f["relative_path"], f["file_name"], f["size"]});
  });
  double bare = since(t3);

  // The digest write alone, one file at a time, on the outputs of the compression above
  // (metadata kept, no comment yet).
  std::size_t digests = 0, digest_failures = 0;
  auto t5 = Clock::now();
  for (const auto& e : fs::recursive_directory_iterator(home.path() / "bare")) {
    if (!e.is_regular_file()) continue;
    ++digests;
    if (!services::exif::embed_md5_in_exif(e.path().string(), "d41d8cd98f00b204e9800998ecf8427e"))
      ++digest_failures;
  }
  double digest_time = since(t5);

  // Skipping 10,000 files already compressed: stage 1 alone against the history.
  auto db = *commands::open_db(app);
  std::vector<services::compression::CompressedFileResult> done;
  std::vector<services::compression::FileInfoV2> listed;
  for (int i = 0; i < 10000; ++i) {
    std::string path = fmt::format("/photos/{:05}.jpg", i);
    done.push_back({path, fmt::format("/out/{:05}.jpg", i), fmt::format("{:032x}", i), 1000, 500, ""});
    listed.push_back({path, "photos/x.jpg", "x.jpg", 1000});
  }
  db.insert_compression_metadata_batch(services::compression::build_metadata_entries(done, 0));
  auto [tx, rx] = util::make_channel<services::compression::FileInfoV2>(5000);
  auto t4 = Clock::now();
  services::compression::discover_and_dedup_files(
      std::move(listed), std::move(tx), db, state::new_shared_flag(),
      std::make_shared<std::atomic<std::uint32_t>>(0), std::make_shared<std::atomic<std::uint32_t>>(0));
  double skip = since(t4);

  std::printf("files: %zu, first run %.2f s (%.1f files/s), second run %.3f s (%.1f files/s)\n", files.size(),
              run1, files.size() / run1, run2, files.size() / run2);
  std::printf(
      "compression alone %.2f s; time outside compression: %.1f%% of the first run (goal below 10%%)\n", bare,
      run1 > bare ? (run1 - bare) / run1 * 100.0 : 0.0);
  std::printf("digest write: %.2f ms per file (%zu files, %zu failed)\n",
              digests ? digest_time / static_cast<double>(digests) * 1000.0 : 0.0, digests, digest_failures);
  std::printf("10,000 already-compressed files skipped in %.3f s (goal below 1 s)\n", skip);
  std::printf("first answer: %s\n", first ? first->dump().c_str() : first.error().c_str());
  return 0;
}
