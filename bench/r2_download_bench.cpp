// Prints the figures of the object-store download beside rclone's: 1,000 photo-size
// objects (about 550 MB) from the local S3 test ground, 16 transfers at once for both, in
// the same run. For each: wall time, MB/s, CPU seconds per GB of the downloading process
// (user + system) and its peak RSS. The download runs as corvane-invoke, so the figures
// are those of one process doing nothing else.
//
//   build/r2_download_bench [objects] [bytes per object]
//
// Goals: wall time no worse than rclone's, CPU s/GB at most half of rclone's, peak RSS
// below 100 MB. Needs rclone (a Debian package) for the second row.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "s3_ground.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::S3Ground;

struct Figures {
  bool ran = false;
  double wall_s = 0, cpu_s = 0;
  long peak_rss_kb = 0;
  std::uint64_t bytes = 0;
};

// VmHWM of a running process, in KiB (0 once it has ended).
long peak_rss_kb(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Runs argv with extra environment entries, waits, and takes the child's own usage.
// AWS_CA_BUNDLE is left out: the ground speaks plain HTTP, and rclone refuses to start
// with a CA bundle for a transport it does not know.
Figures run(const std::vector<std::string>& argv, const std::vector<std::string>& env_extra) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("AWS_CA_BUNDLE=")) env_store.emplace_back(*e);
  for (const auto& e : env_extra) env_store.push_back(e);
  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_store) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Figures f;
  pid_t pid = -1;
  auto t0 = std::chrono::steady_clock::now();
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data()) != 0) return f;
  // The child's own high-water mark, read while it runs: ru_maxrss would also count the
  // pages it shared with this process before its exec.
  int status = 0;
  rusage ru{};
  for (;;) {
    long hwm = peak_rss_kb(pid);
    if (hwm > f.peak_rss_kb) f.peak_rss_kb = hwm;
    if (::wait4(pid, &status, WNOHANG, &ru) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  f.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  posix_spawn_file_actions_destroy(&fa);
  f.ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  f.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  return f;
}

std::uint64_t bytes_in(const fs::path& folder) {
  std::uint64_t n = 0;
  if (fs::exists(folder))
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) n += e.file_size();
  return n;
}

void print(const char* who, const Figures& f) {
  if (!f.ran) {
    std::printf("%-10s did not complete\n", who);
    return;
  }
  double mb = static_cast<double>(f.bytes) / 1e6, gb = static_cast<double>(f.bytes) / 1e9;
  std::printf("%-10s %8.2f s %8.1f MB/s %8.2f CPU s/GB %8.1f MB peak RSS\n", who, f.wall_s, mb / f.wall_s,
              f.cpu_s / gb, static_cast<double>(f.peak_rss_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_console(core::log::Console::Off);
  const int objects = argc > 1 ? std::atoi(argv[1]) : 1000;
  const std::size_t size = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 550000;

  std::ifstream dep(CORVANE_SOURCE_DIR "/config/deployment.json");
  std::string endpoint = Json::parse(dep).at("download_account_endpoint").get<std::string>();
  S3Ground ground(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
  if (!ground.ok()) {
    std::fprintf(stderr, "the S3 ground did not start: %s\n", ground.start_error().c_str());
    return 1;
  }
  ground.create_bucket("bench");
  // The bodies are made in the ground's Python, so this process stays small.
  ground.boto3(
      fmt::format("for i in range({}):\n"
                  "  s3.put_object(Bucket='bench', Key='event/raw/IMG_%04d.jpg' % i, "
                  "Body=bytes([97 + i % 26]) * {})",
                  objects, size));
  std::printf("%d objects of %zu bytes through %s, 16 transfers at once\n", objects, size, endpoint.c_str());

  testing_support::TempDir home;
  testing_support::write_file(home / "com.tessalylabs.corvane" / "settings.json",
                              Json{{"download_settings",
                                    {{"threading_mode", "Custom"},
                                     {"max_concurrent_downloads", 16},
                                     {"retry_attempts", 3},
                                     {"retry_delay_ms", 1000},
                                     {"skip_existing_files", true},
                                     {"verify_file_size", true}}}}
                                  .dump());
  // Two rounds, each tool in turn into a fresh folder, so neither always runs first.
  Figures best_mine, best_rc;
  for (int round = 1; round <= 2; ++round) {
    testing_support::TempDir ours, theirs;
    Json args{{"eventId", "E"},
              {"downloadType", "raw"},
              {"destinationFolder", ours.path().string()},
              {"bucket", "bench"},
              {"paths", {"event/raw/"}},
              {"accessKeyId", S3Ground::kAccessKey},
              {"secretAccessKey", S3Ground::kSecretKey},
              {"sessionToken", S3Ground::kSessionToken}};
    Figures mine = run({CORVANE_BINARY_DIR "/corvane-invoke", "download_images_from_r2", args.dump()},
                       {"XDG_DATA_HOME=" + home.path().string()});
    mine.bytes = bytes_in(ours / "raw");
    print("corvane", mine);
    Figures rc =
        run({"rclone", "copy", "--transfers", "16", "--checkers", "16", "ground:bench/event/raw",
             theirs.path().string()},
            {"RCLONE_CONFIG=/dev/null", "RCLONE_CONFIG_GROUND_TYPE=s3", "RCLONE_CONFIG_GROUND_PROVIDER=Other",
             std::string("RCLONE_CONFIG_GROUND_ACCESS_KEY_ID=") + S3Ground::kAccessKey,
             std::string("RCLONE_CONFIG_GROUND_SECRET_ACCESS_KEY=") + S3Ground::kSecretKey,
             std::string("RCLONE_CONFIG_GROUND_SESSION_TOKEN=") + S3Ground::kSessionToken,
             "RCLONE_CONFIG_GROUND_ENDPOINT=" + endpoint, "RCLONE_CONFIG_GROUND_REGION=auto",
             "RCLONE_CONFIG_GROUND_FORCE_PATH_STYLE=true"});
    rc.bytes = bytes_in(theirs.path());
    print("rclone", rc);
    if (mine.ran && (!best_mine.ran || mine.wall_s < best_mine.wall_s)) best_mine = mine;
    if (rc.ran && (!best_rc.ran || rc.wall_s < best_rc.wall_s)) best_rc = rc;
  }
  if (best_mine.ran && best_rc.ran) {
    double cpu_ratio = (best_mine.cpu_s / static_cast<double>(best_mine.bytes)) /
                       (best_rc.cpu_s / static_cast<double>(best_rc.bytes));
    std::printf(
        "best rounds: wall time %s rclone's; CPU s/GB %.2f of rclone's (goal at most 0.5); "
        "peak RSS %s 100 MB\n",
        best_mine.wall_s <= best_rc.wall_s ? "no worse than" : "WORSE than", cpu_ratio,
        best_mine.peak_rss_kb < 100 * 1024 ? "below" : "NOT below");
  }
  return 0;
}
