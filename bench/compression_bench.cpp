// Compression throughput over real photos, beside `djpeg | cjpeg -quality 80 -optimize` run in
// parallel (xargs -P, one job per core) on the same files, and the peak memory of one
// worker on an 18-megapixel photo.
//
//   compression_bench [PHOTO_FOLDER] [ROUNDS]
//
// Without a folder it uses the sample photos (fetched into the build tree). Figures only;
// it never fails on time.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "photos.hpp"
#include "services/compression/jpeg.hpp"
#include "services/compression/worker_pool.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace services::compression;
using namespace testsupport;

namespace {

struct Photo {
  fs::path path;
  std::uint64_t pixels = 0;
  std::uint64_t bytes = 0;
};

std::uint64_t jpeg_pixels(const fs::path& file) {
  for (auto& s : jpeg_segments(file)) {
    bool sof = s.marker >= 0xC0 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 &&
               s.marker != 0xCC;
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
    Photo p{e.path(), jpeg_pixels(e.path()), e.file_size()};
    if (p.pixels > 0) out.push_back(p);
  }
  std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.path < b.path; });
  return out;
}

std::uint64_t folder_bytes(const fs::path& folder) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Figures {
  double seconds = 0;
  std::uint64_t out_bytes = 0;
  int failures = 0;
};

Figures run_ours(const std::vector<Photo>& photos, int rounds, unsigned threads, const fs::path& out,
                 JpegParams params) {
  WorkerPool pool(threads, [](std::size_t i) { return fmt::format("compress-{}", i); });
  std::atomic<int> failures{0};
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r) {
    pool.run_all(photos.size(), [&](std::size_t i) {
      auto res = compress_jpeg(photos[i].path, out / fmt::format("{:04}.jpg", i), params);
      if (!res) {
        ++failures;
        std::fprintf(stderr, "%s: %s\n", photos[i].path.c_str(), res.error().diagnostic().c_str());
      }
    });
  }
  f.seconds = since(t0);
  f.out_bytes = folder_bytes(out);
  f.failures = failures;
  return f;
}

Figures run_cjpeg(const std::vector<Photo>& photos, int rounds, unsigned threads, const fs::path& out) {
  // Pairs of source and output, NUL-separated, two arguments per job.
  const fs::path list = out.parent_path() / "list.bin";
  std::string names;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    names += photos[i].path.string() + '\0';
    names += (out / fmt::format("{:04}.jpg", i)).string() + '\0';
  }
  write_file_bytes(list, names);
  const std::string cmd = fmt::format(
      "xargs -0 -P {} -n 2 sh -c 'djpeg \"$1\" | cjpeg -quality 80 -optimize > \"$2\"' _ < {}",
      threads, shell_quote(list.string()));
  Figures f;
  auto t0 = std::chrono::steady_clock::now();
  for (int r = 0; r < rounds; ++r)
    if (run_command(cmd).exit_code != 0) ++f.failures;
  f.seconds = since(t0);
  f.out_bytes = folder_bytes(out);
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
  if (folder.empty() || !fs::exists(folder)) {
    std::fprintf(stderr, "no photos: pass a folder or let the sample photos be fetched\n");
    return 1;
  }
  const auto photos = collect(folder);
  if (photos.empty()) {
    std::fprintf(stderr, "no JPEG photos in %s\n", folder.c_str());
    return 1;
  }
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::uint64_t pixels = 0, bytes = 0;
  for (auto& p : photos) pixels += p.pixels, bytes += p.bytes;
  const double mp = static_cast<double>(pixels) / 1e6;

  ScratchDir scratch;
  // Memory first, before any thread of ours exists (the measure forks).
  const fs::path big = scratch / "18mp.jpg";
  convert_image(shell_quote(photos.back().path.string()) + " -resize 5184x3456! -quality 92", big);
  const double mem_base = worker_peak_mib(big, {.quality = 80, .progressive = false, .keep_metadata = true});
  const double mem_prog = worker_peak_mib(big, {.quality = 80, .progressive = true, .keep_metadata = true});

  fmt::print("photos: {} files, {:.1f} megapixels, {:.1f} MiB, {} rounds, {} threads\n", photos.size(), mp,
             static_cast<double>(bytes) / 1048576.0, rounds, threads);

  fs::create_directories(scratch / "ours");
  fs::create_directories(scratch / "ours-meta");
  fs::create_directories(scratch / "cjpeg");
  auto ours = run_ours(photos, rounds, threads, scratch / "ours", {.quality = 80, .keep_metadata = false});
  auto meta = run_ours(photos, 1, threads, scratch / "ours-meta", {.quality = 80, .keep_metadata = true});
  auto ref = run_cjpeg(photos, rounds, threads, scratch / "cjpeg");

  auto line = [&](const char* name, const Figures& f, int r) {
    const double n = static_cast<double>(photos.size()) * r;
    fmt::print("{:<34} {:8.2f} photos/s  {:7.2f} MP/s/core  {:12} bytes out  {:.2f}s{}\n", name,
               n / f.seconds, mp * r / f.seconds / threads, f.out_bytes, f.seconds,
               f.failures ? fmt::format("  ({} failures)", f.failures) : "");
  };
  line("corvane q80, metadata dropped", ours, rounds);
  line("corvane q80, metadata kept", meta, 1);
  line("djpeg | cjpeg -quality 80 -optimize", ref, rounds);

  const double speed = (static_cast<double>(rounds) / ours.seconds) / (static_cast<double>(rounds) / ref.seconds);
  const double size = static_cast<double>(ours.out_bytes) / static_cast<double>(ref.out_bytes);
  fmt::print("throughput vs cjpeg: {:.2f}x (goal >= 1.20: {})\n", speed, speed >= 1.2 ? "met" : "NOT met");
  fmt::print("output size vs cjpeg: {:+.2f}% (goal <= +2%: {})\n", (size - 1) * 100,
             size <= 1.02 ? "met" : "NOT met");
  fmt::print("peak memory of one worker on 18 MP: {:.1f} MiB baseline, {:.1f} MiB progressive "
             "(goal < 150 MiB: {})\n",
             mem_base, mem_prog, std::max(mem_base, mem_prog) < 150 ? "met" : "NOT met");
  return 0;
}
