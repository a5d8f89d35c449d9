// Folder upload against the local S3 ground: 1,000 real-size photos (the sample camera
// photos copied under distinct names, each made unique by a trailer after its image data,
// about 550 MB) uploaded by `corvane-invoke upload_files`, then the same folder by
// `rclone copy` (S3 backend at the same verifying front, --transfers equal to
// max_concurrent_uploads, --checksum) to another prefix. Each runs as a child process, so
// its CPU time and peak RSS come from wait4. Prints wall time, files/s, MB/s, CPU s/GB and
// peak RSS of both; never fails on time.
//
//   build/upload_bench [files] [max_concurrent_uploads]
//
// For profiling: UPLOAD_BENCH_WRAP="perf record -o /tmp/up.data --" runs corvane-invoke under
// that command (its figures then include the wrapper's), and UPLOAD_BENCH_SKIP_RCLONE=1
// leaves rclone out.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_figures.hpp"
#include "photos.hpp"
#include "s3_ground.hpp"
#include "temp_dir.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;

namespace {

using Figures = testsupport::ChildFigures;

// Runs argv with `env` added, standard output and error to `log`; measures the child alone.
Figures run_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const fs::path& log) {
  return testsupport::measure_child(argv, env, log.string(), log.string());
}

void print(const char* who, const Figures& f, int files, std::uint64_t bytes) {
  double gb = bytes / 1e9;
  fmt::print(
      "{:<14} exit {:>3}  wall {:7.2f} s  {:7.1f} files/s  {:7.1f} MB/s  CPU {:6.2f} s = {:5.2f} s/GB  "
      "peak RSS {:6.1f} MB\n",
      who, f.exit_code, f.wall_s, files / f.wall_s, bytes / 1e6 / f.wall_s, f.cpu_s, f.cpu_s / gb,
      f.peak_rss_mb);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int concurrent = argc > 2 ? std::atoi(argv[2]) : 16;
  auto photos = testsupport::sample_photos();
  if (photos.empty()) {
    std::puts("no sample photos");
    return 0;
  }
  testing_support::S3Ground ground;
  if (!ground.ok()) {
    fmt::print("the S3 ground did not start: {}\n", ground.start_error());
    return 1;
  }
  ground.create_bucket("photos");

  testing_support::TempDir home;
  fs::path in = home.path() / "shoot";
  fs::create_directories(in);
  std::vector<fs::path> sources;
  for (const auto& e : fs::directory_iterator(photos / "camera")) sources.push_back(e.path());
  std::uint64_t bytes = 0;
  for (int i = 0; i < files; ++i) {
    fs::path to = in / fmt::format("IMG_{:04}.jpg", i);
    fs::copy_file(sources[i % sources.size()], to);
    std::ofstream(to, std::ios::app) << fmt::format("unique-{:08}", i);  // after EOI: readers ignore it
    bytes += fs::file_size(to);
  }
  fmt::print("{} photos, {:.1f} MB, max_concurrent_uploads {}\n", files, bytes / 1e6, concurrent);

  // corvane
  auto cfg = ground.config("photos");
  fs::path data = home.path() / "xdg";
  fs::create_directories(data / "com.tessalylabs.corvane");
  std::ofstream(data / "com.tessalylabs.corvane" / "settings.json") << Json{
      {"upload_settings",
       {{"threading_mode", "Custom"},
        {"max_concurrent_uploads", concurrent},
        {"retry_attempts", 3},
        {"retry_delay_ms", 1000}}}}.dump();
  Json args{{"directory", in.string()},
            {"config", Json{{"endpoint", cfg.endpoint},
                            {"bucket", cfg.bucket},
                            {"access_key", cfg.access_key},
                            {"secret_key", cfg.secret_key},
                            {"folder", "bench"},
                            {"session_token", cfg.session_token}}
                           .dump()},
            {"eventId", "E1"},
            {"checkDuplicates", true}};
  fs::path tool = fs::path(CORVANE_BINARY_DIR) / "corvane-invoke";
  std::vector<std::string> ours_argv;
  if (const char* wrap = std::getenv("UPLOAD_BENCH_WRAP")) {
    std::istringstream words(wrap);
    for (std::string w; words >> w;) ours_argv.push_back(w);
  }
  ours_argv.insert(ours_argv.end(), {tool.string(), "upload_files", args.dump()});
  auto ours = run_child(ours_argv, {"XDG_DATA_HOME=" + data.string()}, home.path() / "corvane.log");

  // rclone, configured through the environment (no config file), same front and credentials.
  std::vector<std::string> env{"RCLONE_CONFIG=/dev/null",
                               "RCLONE_CONFIG_GROUND_TYPE=s3",
                               "RCLONE_CONFIG_GROUND_PROVIDER=Other",
                               "RCLONE_CONFIG_GROUND_ENDPOINT=" + cfg.endpoint,
                               "RCLONE_CONFIG_GROUND_REGION=auto",
                               "RCLONE_CONFIG_GROUND_ACCESS_KEY_ID=" + cfg.access_key,
                               "RCLONE_CONFIG_GROUND_SECRET_ACCESS_KEY=" + cfg.secret_key,
                               "RCLONE_CONFIG_GROUND_SESSION_TOKEN=" + cfg.session_token,
                               "RCLONE_CONFIG_GROUND_FORCE_PATH_STYLE=true"};
  const bool skip_rclone = std::getenv("UPLOAD_BENCH_SKIP_RCLONE") != nullptr;
  Figures theirs;
  if (!skip_rclone)
    theirs = run_child({"rclone", "copy", in.string(), "ground:photos/E1/rclone", "--transfers",
                        std::to_string(concurrent), "--checksum", "--s3-upload-cutoff", "5G", "--stats", "0"},
                       env, home.path() / "rclone.log");

  std::string landed = ground.boto3(
      "n = {'bench': 0, 'rclone': 0}\n"
      "for page in s3.get_paginator('list_objects_v2').paginate(Bucket='photos', Prefix='E1/'):\n"
      "    for o in page.get('Contents', []):\n"
      "        n[o['Key'].split('/')[1]] += 1\n"
      "print(json.dumps(n))\n");
  fmt::print("objects landed: {}", landed);
  print("corvane", ours, files, bytes);
  if (!skip_rclone) print("rclone copy", theirs, files, bytes);
  for (const auto& [f, name] : {std::pair{ours, "corvane.log"}, std::pair{theirs, "rclone.log"}})
    if (f.exit_code != 0 && !(skip_rclone && std::string_view(name) == "rclone.log")) {
      std::ifstream log(home.path() / name);
      std::string text((std::istreambuf_iterator<char>(log)), {});
      fmt::print("--- {} (last 2000 bytes)\n{}\n", name,
                 text.substr(text.size() > 2000 ? text.size() - 2000 : 0));
    }
  if (!skip_rclone)
    fmt::print("wall ratio corvane/rclone {:.2f}; CPU s/GB ratio {:.2f}\n", ours.wall_s / theirs.wall_s,
               (ours.cpu_s / bytes) / (theirs.cpu_s / bytes));
  return 0;
}
