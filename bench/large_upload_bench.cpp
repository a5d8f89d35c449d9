// Prints the figures of one large multipart upload against the local S3 test ground: a
// 2 GiB file at 4 parallel parts of 50 MiB, sent by start_large_upload (the headless tool,
// a child process) and by `rclone copy` with the same endpoint, concurrency and chunk size.
// For each: MB/s, CPU seconds per GB of the client process (user + system) and its peak
// RSS, both taken from the child's resource usage.
//
//   build/large_upload_bench [size_mib]     (default 2048; rclone is skipped when missing)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "child_figures.hpp"
#include "core/log.hpp"
#include "s3_ground.hpp"
#include "temp_dir.hpp"

namespace {

using Run = testsupport::ChildFigures;

// Runs `argv` with `env` added, its standard output to /dev/null and its standard error to
// `err_path`, and measures it.
Run measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& err_path = "/dev/null") {
  return testsupport::measure_child(argv, env, "/dev/null", err_path);
}

void print(const char* who, const Run& r, double bytes) {
  double gb = bytes / 1e9;
  std::printf("%-18s exit %d  %.1f s  %.1f MB/s  %.2f CPU s/GB  peak RSS %.1f MB\n", who, r.exit_code,
              r.wall_s, bytes / 1e6 / r.wall_s, r.cpu_s / gb, r.peak_rss_mb);
}

std::string config_text(const services::r2::R2Config& c) {
  return Json{{"endpoint", c.endpoint},     {"bucket", c.bucket}, {"access_key", c.access_key},
              {"secret_key", c.secret_key}, {"folder", c.folder}, {"session_token", c.session_token}}
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  core::log::set_console(core::log::Console::Off);
  const std::int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
  const double bytes = static_cast<double>(mib) * 1048576.0;
  const std::string tool =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "corvane-invoke").string();

  testing_support::S3Ground ground;
  if (!ground.ok()) {
    std::fprintf(stderr, "the S3 test ground did not start: %s\n", ground.start_error().c_str());
    return 1;
  }
  ground.create_bucket("bench");
  testing_support::TempDir dir;
  auto file = dir.path() / "big.mp4";
  {
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    std::ofstream out(file, std::ios::binary);
    for (std::int64_t i = 0; i < mib; ++i) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), 1048576);
    }
  }

  auto cfg = ground.config("bench");
  cfg.folder = "studio";
  testing_support::TempDir home;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + home.path().string()};
  Json settings = {{"chunk_size_mb", 50},
                   {"parallel_parts", 4},
                   {"max_concurrent_files", 1},
                   {"retry_attempts", 4},
                   {"auto_resume_on_network", true},
                   {"stale_session_days", 7}};
  measure({tool, "save_large_upload_settings", Json{{"settings", settings}}.dump()}, env);
  Json files = Json::array({{{"path", file.string()},
                             {"name", "big.mp4"},
                             {"size", static_cast<std::int64_t>(bytes)},
                             {"relative_path", "big.mp4"}}});
  Run ours = measure({tool, "start_large_upload",
                      Json{{"config", config_text(cfg)}, {"eventId", "E1"}, {"files", files}}.dump()},
                     env);
  print("start_large_upload", ours, bytes);

  if (system("command -v rclone >/dev/null 2>&1") != 0) {
    std::printf("rclone: not installed, skipped\n");
    return 0;
  }
  std::vector<std::string> rclone_env = {
      "RCLONE_CONFIG_GROUND_TYPE=s3",
      "RCLONE_CONFIG_GROUND_PROVIDER=Other",
      "RCLONE_CONFIG_GROUND_ACCESS_KEY_ID=" + cfg.access_key,
      "RCLONE_CONFIG_GROUND_SECRET_ACCESS_KEY=" + cfg.secret_key,
      "RCLONE_CONFIG_GROUND_SESSION_TOKEN=" + cfg.session_token,
      "RCLONE_CONFIG_GROUND_ENDPOINT=" + cfg.endpoint,
      "RCLONE_CONFIG_GROUND_REGION=auto",
      "RCLONE_CONFIG_GROUND_FORCE_PATH_STYLE=true",
      "RCLONE_CONFIG=/dev/null",
  };
  std::string log = (dir.path() / "rclone.log").string();
  // moto refuses the HEAD ?versionId=null that rclone sends after an upload (--s3-no-head);
  // that check after the transfer is not what is measured.
  Run theirs = measure({"rclone", "copy", file.string(), "ground:bench/rclone", "--s3-upload-concurrency",
                        "4", "--s3-chunk-size", "50M", "--retries", "1", "--s3-no-head"},
                       rclone_env, log);
  print("rclone copy", theirs, bytes);
  if (theirs.exit_code != 0) {
    std::ifstream in(log);
    std::string line, last;
    while (std::getline(in, line))
      if (!line.empty()) last = line;
    std::printf("rclone: %s\n", last.c_str());
  }
  return 0;
}
