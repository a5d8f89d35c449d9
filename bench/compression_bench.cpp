// Compression throughput over real photos: stage 2 as a run drives it (the compression
// worker, its adaptive batches and its pool, compress_file with the digest, the adaptive
// quality, progressive output and metadata kept), beside parallel
// `djpeg | cjpeg -quality Q -optimize -progressive` (xargs -P, one job per thread) with the
// same quality per file on the same files, measured in the same run. Also the share of the
// pool's thread time spent compressing, and the peak memory of one worker on an
// 18-megapixel photo.
//
//   compression_bench [PHOTO_FOLDER] [ROUNDS] [THREADS]
//
// Without a folder it uses the sample photos (fetched into the build tree). Each round
// compresses every photo once more, into a folder of its own. Figures only; it never fails
// on time. Other work on the machine makes the figures noisy: the load average is printed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "compression_figures.hpp"
#include "photos.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/jpeg.hpp"
#include "services/compression/worker.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace services::compression;
using namespace testsupport;
using namespace benchfigures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kQuality = 80;

struct Photo {
  fs::path path;
  std::string name;
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
};

std::uint64_t jpeg_pixels(const fs::path& file) {
  for (auto& s : jpeg_segments(file)) {
    bool sof =
        s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC;
    if (sof && s.payload.size() >= 5) {
      auto b = [&](int i) { return static_cast<unsigned char>(s.payload[i]); };
      return std::uint64_t((b(1) << 8) | b(2)) * ((b(3) << 8) | b(4));
    }
  }
  return 0;
}

std::vector<Photo> collect(const fs::path& folder) {
  std::vector<Photo> out;
  for (auto& e : fs::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    auto ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext != ".jpg" && ext != ".jpeg") continue;
    if (e.path().string().find("/corrupt/") != std::string::npos) continue;
    Photo p{e.path(), "", jpeg_pixels(e.path()), e.file_size()};
    if (p.pixels > 0) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < out.size(); ++i) out[i].name = fmt::format("{:04}.jpg", i);
  return out;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Figures {
  double seconds = 0;
  std::uint64_t image_bytes = 0;
  std::uint64_t files = 0;
  int failures = 0;
  double busy = 0;         // share of thread time spent inside compress_file (ours only)
  double cpu_seconds = 0;  // user + system time of the work
};

std::uint64_t folder_image_bytes(const fs::path& folder, std::uint64_t& files) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) n += image_data_bytes(e.path()), ++files;
  return n;
}

// Stage 2 over every photo `rounds` times: the files queued at once (as stage 1 does when
// nothing was compressed before), the results drained as stage 3 would.
Figures run_ours(const std::vector<Photo>& photos, int rounds, unsigned threads, const fs::path& out) {
  auto [result_tx, result_rx] = util::make_channel<CompressedFileResult>(kResultQueueCapacity);
  auto [input_tx, input_rx] = util::make_channel<FileInfoV2>(kInputQueueCapacity);
  RunCounters counters;
  auto made = build_compression_pool(
      std::move(result_tx), std::move(input_rx), out.string(),
      {.threads = threads, .jpeg_quality = kQuality, .keep_metadata = true, .progressive = true},
      state::new_shared_flag(), counters);
  if (!made) {
    std::fprintf(stderr, "pool: %s\n", made.error().c_str());
    std::exit(1);
  }
  std::optional<CompressionWorkerContext> ctx(std::move(*made));
  std::atomic<std::int64_t> busy_ns{0};
  ctx->compress = [&busy_ns](const CompressionWorkerContext& c, BatchTimes& t, const FileInfoV2& f) {
    auto t0 = Clock::now();
    auto r = compress_file(c, t, f);
    busy_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    return r;
  };
  std::thread feeder([&, tx = std::move(input_tx)]() mutable {
    for (int r = 0; r < rounds; ++r)
      for (const auto& p : photos) {
        std::string rel = fmt::format("r{}/{}", r, p.name);
        tx.send({p.path.string(), rel, p.name, p.bytes});
      }
  });
  std::thread drain([rx = std::move(result_rx)]() mutable {
    while (rx.recv()) {
    }
  });
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  auto t0 = Clock::now();
  compression_worker(*ctx);
  Figures f;
  f.seconds = since(t0);
  f.cpu_seconds = cpu_seconds(RUSAGE_SELF) - cpu0;
  feeder.join();
  const std::size_t pool_threads = ctx->pool->thread_count();
  ctx.reset();  // stops the pool, closes the result queue for the drain
  drain.join();
  f.failures = static_cast<int>(counters.failed_count->load());
  f.busy = static_cast<double>(busy_ns.load()) / 1e9 / (f.seconds * static_cast<double>(pool_threads));
  f.image_bytes = folder_image_bytes(out, f.files);
  return f;
}

Figures run_cjpeg(const std::vector<Photo>& photos, int rounds, unsigned threads, const fs::path& out) {
  // Triples of source, output and quality, NUL-separated, three arguments per job.
  const fs::path list = out.parent_path() / "list.bin";
  std::string args;
  for (int r = 0; r < rounds; ++r) {
    fs::create_directories(out / fmt::format("r{}", r));
    for (const auto& p : photos) {
      args += p.path.string() + '\0';
      args += (out / fmt::format("r{}", r) / p.name).string() + '\0';
      args += std::to_string(adaptive_quality(kQuality, p.bytes).quality) + '\0';
    }
  }
  write_file_bytes(list, args);
  const std::string cmd = cjpeg_command(threads, list);
  Figures f;
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  auto t0 = Clock::now();
  if (run_command(cmd).exit_code != 0) ++f.failures;
  f.seconds = since(t0);
  f.cpu_seconds = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  f.image_bytes = folder_image_bytes(out, f.files);
  return f;
}

// Peak resident memory of a child process that compresses `photo` once, minus that of a
// child that does nothing, in MiB.
double worker_peak_mib(const fs::path& photo, JpegParams params) {
  auto child_rss = [&](bool work) -> long {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (work) {
        auto r = compress_jpeg(photo, photo.string() + ".out.jpg", params);
        ::_exit(r ? 0 : 1);
      }
      ::_exit(0);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;  // KiB
  };
  long base = child_rss(false);
  long peak = child_rss(true);
  return static_cast<double>(peak - base) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_console(core::log::Console::Off);
  fs::path folder = argc > 1 ? fs::path(argv[1]) : sample_photos();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const unsigned threads = argc > 3 ? std::max(1, std::atoi(argv[3])) : 8;
  if (folder.empty() || !fs::exists(folder)) {
    std::fprintf(stderr, "no photos: pass a folder or let the sample photos be fetched\n");
    return 1;
  }
  const auto photos = collect(folder);
  if (photos.empty()) {
    std::fprintf(stderr, "no JPEG photos in %s\n", folder.c_str());
    return 1;
  }
  std::uint64_t pixels = 0, bytes = 0;
  for (auto& p : photos) pixels += p.pixels, bytes += p.bytes;
  const double mp = static_cast<double>(pixels) / 1e6;

  ScratchDir scratch;
  // Memory first, before any thread of ours exists (the measure forks).
  const fs::path big = scratch / "18mp.jpg";
  convert_image(shell_quote(photos.back().path.string()) + " -resize 5184x3456! -quality 92", big);
  const double mem_base = worker_peak_mib(big, {.quality = 80, .progressive = false, .keep_metadata = true});
  const double mem_prog = worker_peak_mib(big, {.quality = 80, .progressive = true, .keep_metadata = true});

  fmt::print(
      "photos: {} files, {:.1f} megapixels, {:.1f} MiB, {} rounds, {} threads, {} cores, load average {}\n",
      photos.size(), mp, static_cast<double>(bytes) / 1048576.0, rounds, threads,
      std::thread::hardware_concurrency(), load_average());

  fs::create_directories(scratch / "ours");
  fs::create_directories(scratch / "cjpeg");
  auto ours = run_ours(photos, rounds, threads, scratch / "ours");
  auto ref = run_cjpeg(photos, rounds, threads, scratch / "cjpeg");

  auto line = [&](const char* name, const Figures& f) {
    const double n = static_cast<double>(photos.size()) * rounds;
    fmt::print("{:<46} {:7.2f} photos/s  {:6.1f} ms CPU/photo  {:11} image bytes  {:.2f}s{}\n", name,
               n / f.seconds, f.cpu_seconds / n * 1000, f.image_bytes, f.seconds,
               f.failures ? fmt::format("  ({} failures)", f.failures) : "");
  };
  line("corvane stage 2, progressive, metadata kept", ours);
  line("djpeg | cjpeg -optimize -progressive, same q", ref);

  fmt::print("pool busy: {:.1f}% of {} threads' time ({:.1f} threads busy on average)\n", ours.busy * 100,
             threads, ours.busy * threads);
  const double speed = ref.seconds / ours.seconds;
  const double size = static_cast<double>(ours.image_bytes) / static_cast<double>(ref.image_bytes);
  fmt::print("throughput vs djpeg | cjpeg: {:.2f}x (goal >= 1.40: {}); CPU time per photo: {:.2f}x less\n",
             speed, speed >= 1.4 ? "met" : "NOT met", ref.cpu_seconds / ours.cpu_seconds);
  fmt::print("image data vs djpeg | cjpeg: {:+.2f}% (goal <= +1%: {})\n", (size - 1) * 100,
             size <= 1.01 ? "met" : "NOT met");
  if (ours.files != ref.files)
    fmt::print("(file counts differ: {} ours, {} djpeg | cjpeg)\n", ours.files, ref.files);
  fmt::print(
      "peak memory of one worker on 18 MP: {:.1f} MiB baseline, {:.1f} MiB progressive "
      "(goal < 150 MiB: {})\n",
      mem_base, mem_prog, std::max(mem_base, mem_prog) < 150 ? "met" : "NOT met");
  fmt::print("load average after: {}\n", load_average());
  return 0;
}
