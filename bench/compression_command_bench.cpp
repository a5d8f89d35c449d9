// The whole compression command as the page runs it: `discover_files`, then
// `compress_folder_fast` with quality 80, progressive, metadata kept and
// `max_concurrent_compression` THREADS, in process through the dispatcher (stage 1 against a
// fresh history, stage 2, stage 3 with its digests and history rows). Beside it, parallel
// `djpeg | cjpeg -quality Q -optimize -progressive` (xargs -P THREADS) with the same quality
// per file on the same files, in the same run; rounds alternate which side goes first.
//
//   compression_command_bench [ROUNDS [THREADS ...]]
//
// Two photo sets: "equal", 40 phone photos of 12 MP (the sample photos, ten copies of each),
// and "mixed", small and mid-sized photos with a few of 14.7 and 17.9 MP among them (the
// sample photos and the Plasma wallpapers that scripts/setup-bench installs; the 17.9 MP ones are
// the 14.7 MP wallpapers scaled up). Without THREADS: the machine's processor count and the
// default of the compression settings. Prints wall time, CPU time, the busy share of the
// pool threads per batch, image bytes and the throughput ratio, then the PSNR of both sides
// on the largest photos of each set; never fails on time.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "compression_figures.hpp"
#include "photos.hpp"
#include "records/settings.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/jpeg.hpp"
#include "core/log.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace testsupport;
using namespace benchfigures;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kQuality = 80;
const fs::path kWallpapers = "/usr/share/wallpapers";

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::uint64_t folder_image_bytes(const fs::path& folder) {
  std::uint64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) n += image_data_bytes(e.path());
  return n;
}

commands::Answer call(commands::Dispatcher& d, const std::string& name, const Json& args) {
  std::promise<commands::Answer> p;
  commands::Call c{name, args.dump(), [&](commands::Answer a) { p.set_value(std::move(a)); }};
  d.invoke_handler(c);
  return p.get_future().get();
}

struct PhotoSet {
  std::string name;
  fs::path folder;
  std::size_t files = 0;
  double megapixels = 0;
};

void add_photo(PhotoSet& set, const fs::path& source, const std::string& name) {
  fs::copy_file(source, set.folder / name, fs::copy_options::overwrite_existing);
  set.files += 1;
  const std::string wh = identify("%w %h", set.folder / name);
  unsigned w = 0, h = 0;
  if (std::sscanf(wh.c_str(), "%u %u", &w, &h) == 2) set.megapixels += static_cast<double>(w) * h / 1e6;
}

std::vector<fs::path> jpegs_in(const fs::path& folder) {
  std::vector<fs::path> out;
  if (!fs::exists(folder)) return out;
  for (auto& e : fs::directory_iterator(folder))
    if (e.is_regular_file()) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<fs::path> wallpapers(const std::string& size) {
  std::vector<fs::path> out;
  if (!fs::exists(kWallpapers)) return out;
  for (auto& e : fs::directory_iterator(kWallpapers)) {
    fs::path p = e.path() / "contents" / "images" / (size + ".jpg");
    if (fs::exists(p)) out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// 40 phone photos of 12 MP: ten copies of each sample phone photo.
PhotoSet equal_set(const fs::path& photos, const fs::path& root) {
  PhotoSet set{"equal", root / "equal"};
  fs::create_directories(set.folder);
  const auto phone = jpegs_in(photos / "phone");
  for (int copy = 0; copy < 10; ++copy)
    for (const auto& p : phone) add_photo(set, p, fmt::format("{:02}_{}", copy, p.filename().string()));
  return set;
}

// Small photos (1.3 and 4.1 MP) with larger ones among them: the phone photos (12 MP), two
// 14.7 MP wallpapers and three scaled to 17.9 MP.
PhotoSet mixed_set(const fs::path& photos, const fs::path& root) {
  PhotoSet set{"mixed", root / "mixed"};
  fs::create_directories(set.folder);
  for (const auto& p : jpegs_in(photos / "camera")) add_photo(set, p, "camera_" + p.filename().string());
  int i = 0;
  for (const auto& p : wallpapers("1280x1024"))
    if (i < 12) add_photo(set, p, fmt::format("small_{:02}.jpg", i++));
  for (const auto& p : jpegs_in(photos / "phone")) add_photo(set, p, "phone_" + p.filename().string());
  const auto big = wallpapers("5120x2880");
  for (std::size_t k = 0; k < big.size(); ++k) {
    if (k < 2) {
      add_photo(set, big[k], fmt::format("large_{}.jpg", k));
    } else {
      const fs::path scaled = root / fmt::format("scaled_{}.jpg", k);
      convert_image(shell_quote(big[k].string()) + " -resize 5184x3456! -quality 92", scaled);
      add_photo(set, scaled, fmt::format("large_{}.jpg", k));
    }
  }
  return set;
}

struct Figures {
  double wall = 0;
  double cpu = 0;
  std::uint64_t image_bytes = 0;
  std::vector<double> busy;  // per batch, percent (ours only)
  std::string failure;
};

// One run of the command, with a history and settings of its own.
Figures run_ours(const PhotoSet& set, unsigned threads) {
  testing_support::TempDir home("corvane-bench");
  core::App app;
  app.set_data_dir(home.path() / "data");
  app.states().manage_defaults();
  commands::Dispatcher d(app);
  auto config = call(d, "load_compression_settings", Json::object());
  if (!config) {
    Figures f;
    f.failure = config.error();
    return f;
  }
  (*config)["jpeg_quality"] = kQuality;
  (*config)["progressive"] = true;
  (*config)["keep_metadata"] = true;
  (*config)["max_concurrent_compression"] = threads;
  if (auto saved = call(d, "save_compression_settings", {{"config", *config}}); !saved) {
    Figures f;
    f.failure = saved.error();
    return f;
  }
  const fs::path out = home.path() / "out";

  core::log::Capture log;
  Figures f;
  const double cpu0 = cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  auto discovery = call(d, "discover_files", {{"directory", set.folder.string()}});
  commands::Answer done = discovery;
  if (discovery)
    done = call(d, "compress_folder_fast", {{"fileDiscovery", *discovery}, {"outputFolder", out.string()}});
  f.wall = since(t0);
  f.cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
  if (!done)
    f.failure = done.error();
  else if ((*done)["failed"].get<int>() != 0)
    f.failure = fmt::format("{} files failed", (*done)["failed"].get<int>());
  for (const auto& r : log.records()) {
    const auto at = r.message.find("pool threads busy ");
    double busy = 0;
    if (at != std::string::npos && std::sscanf(r.message.c_str() + at, "pool threads busy %lf", &busy) == 1)
      f.busy.push_back(busy);
  }
  f.image_bytes = fs::exists(out) ? folder_image_bytes(out) : 0;
  return f;
}

Figures run_cjpeg(const PhotoSet& set, unsigned threads) {
  testing_support::TempDir home("corvane-bench");
  const fs::path out = home.path() / "out";
  fs::create_directories(out);
  // Triples of source, output and quality, NUL-separated, three arguments per job.
  std::string args;
  for (const auto& p : jpegs_in(set.folder)) {
    args += p.string() + '\0';
    args += (out / p.filename()).string() + '\0';
    args +=
        std::to_string(services::compression::adaptive_quality(kQuality, fs::file_size(p)).quality) + '\0';
  }
  const fs::path list = home.path() / "list.bin";
  write_file_bytes(list, args);
  const std::string cmd = cjpeg_command(threads, list);
  Figures f;
  const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  if (run_command(cmd).exit_code != 0) f.failure = "xargs failed";
  f.wall = since(t0);
  f.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu0;
  f.image_bytes = folder_image_bytes(out);
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void compare(const PhotoSet& set, unsigned threads, int rounds) {
  std::vector<double> ours_wall, ref_wall, ours_cpu, ref_cpu;
  std::vector<double> busy_all;
  std::uint64_t ours_bytes = 0, ref_bytes = 0;
  std::string busy_line;
  for (int r = 0; r < rounds; ++r) {
    Figures ours, ref;
    if (r % 2 == 0) {
      ours = run_ours(set, threads);
      ref = run_cjpeg(set, threads);
    } else {
      ref = run_cjpeg(set, threads);
      ours = run_ours(set, threads);
    }
    for (const auto* f : {&ours, &ref})
      if (!f->failure.empty()) fmt::print("  round {}: {}\n", r + 1, f->failure);
    ours_wall.push_back(ours.wall), ref_wall.push_back(ref.wall);
    ours_cpu.push_back(ours.cpu), ref_cpu.push_back(ref.cpu);
    ours_bytes = ours.image_bytes, ref_bytes = ref.image_bytes;
    busy_all.insert(busy_all.end(), ours.busy.begin(), ours.busy.end());
    if (r == 0)
      for (double b : ours.busy) busy_line += fmt::format(" {:.0f}", b);
    fmt::print(
        "  round {} ({} first): corvane {:.2f} s wall, {:.1f} s CPU; djpeg|cjpeg {:.2f} s wall, {:.1f} s CPU\n",
        r + 1, r % 2 == 0 ? "corvane" : "djpeg|cjpeg", ours.wall, ours.cpu, ref.wall, ref.cpu);
  }
  const double ow = median(ours_wall), rw = median(ref_wall);
  double busy_mean = 0;
  for (double b : busy_all) busy_mean += b;
  busy_mean = busy_all.empty() ? 0 : busy_mean / static_cast<double>(busy_all.size());
  fmt::print(
      "{} set, {} threads: corvane {:.2f} s wall, {:.1f} s CPU | djpeg|cjpeg {:.2f} s wall, {:.1f} s CPU | "
      "throughput ratio {:.2f}x (medians of {} rounds)\n",
      set.name, threads, ow, median(ours_cpu), rw, median(ref_cpu), ow > 0 ? rw / ow : 0.0, rounds);
  fmt::print("  pool threads busy per batch (round 1, %):{}; mean over all batches {:.1f}%\n", busy_line,
             busy_mean);
  fmt::print("  image bytes: corvane {} | djpeg|cjpeg {} ({:+.2f}%)\n", ours_bytes, ref_bytes,
             ref_bytes ? (static_cast<double>(ours_bytes) / static_cast<double>(ref_bytes) - 1) * 100 : 0.0);
}

// PSNR in dB of `out` against `source` (ImageMagick's compare), 0 when it cannot be measured.
double psnr(const fs::path& source, const fs::path& out) {
  auto r = run_command("compare -metric PSNR " + shell_quote(source.string()) + " " +
                       shell_quote(out.string()) + " null: 2>&1");
  return std::atof(r.out.c_str());
}

// The quality of both sides on the largest photos of a set: the encoder's work of the
// command (the adaptive quality, progressive, metadata kept) against djpeg | cjpeg.
void compare_psnr(const PhotoSet& set, std::size_t photos) {
  auto files = jpegs_in(set.folder);
  std::stable_sort(files.begin(), files.end(),
                   [](const fs::path& a, const fs::path& b) { return fs::file_size(a) > fs::file_size(b); });
  files.resize(std::min(files.size(), photos));
  testing_support::TempDir home("corvane-bench");
  double ours = 0, ref = 0;
  for (const auto& f : files) {
    const auto q = services::compression::adaptive_quality(kQuality, fs::file_size(f)).quality;
    const fs::path a = home.path() / "ours.jpg", b = home.path() / "ref.jpg";
    services::compression::compress_jpeg(f.string(), a.string(),
                                         {.quality = q, .progressive = true, .keep_metadata = true});
    run_command(fmt::format("djpeg {} | cjpeg -quality {} -optimize -progressive > {}",
                            shell_quote(f.string()), q, shell_quote(b.string())));
    ours += psnr(f, a);
    ref += psnr(f, b);
  }
  const double n = static_cast<double>(std::max<std::size_t>(1, files.size()));
  fmt::print("{} set, PSNR on its {} largest photos: corvane {:.2f} dB | djpeg|cjpeg {:.2f} dB\n", set.name,
             files.size(), ours / n, ref / n);
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_console(core::log::Console::Off);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4;
  std::vector<unsigned> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(static_cast<unsigned>(std::max(1, std::atoi(argv[i]))));
  if (threads.empty()) {
    threads.push_back(std::max(1u, std::thread::hardware_concurrency()));
    const auto defaults = records::EnhancedCompressionConfig::defaults(threads.front());
    if (defaults.max_concurrent_compression != threads.front())
      threads.push_back(static_cast<unsigned>(defaults.max_concurrent_compression));
  }
  const fs::path photos = sample_photos();
  if (photos.empty()) {
    std::fprintf(stderr, "no sample photos (the fetch tool failed)\n");
    return 1;
  }
  if (wallpapers("5120x2880").empty())
    std::fprintf(stderr,
                 "no Plasma wallpapers in %s (scripts/setup-bench installs them): the mixed set lacks its "
                 "large photos\n",
                 kWallpapers.c_str());
  ScratchDir scratch;
  const std::vector<PhotoSet> sets{equal_set(photos, scratch.path()), mixed_set(photos, scratch.path())};
  fmt::print("{} processors, load average {}; {} rounds per figure\n", std::thread::hardware_concurrency(),
             load_average(), rounds);
  for (const auto& set : sets)
    fmt::print("{} set: {} photos, {:.0f} MP\n", set.name, set.files, set.megapixels);
  for (unsigned t : threads)
    for (const auto& set : sets) compare(set, t, rounds);
  for (const auto& set : sets) compare_psnr(set, 4);
  fmt::print("load average after: {}\n", load_average());
  return 0;
}
