// Prints what `collect_files_to_folder` costs when many of the files share one name (every
// copy after the first needs a free name): N copies of one path, through the real
// dispatcher, for a few sizes of N so that the growth shows (linear: time per copy stays).
//
//   collect_files_bench [N]      (default 10000, at most 10000: the names a search may try)
//
// Figures only; it never fails on time. Other work on the machine makes the figures noisy:
// the load average is printed.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_harness.hpp"
#include "core/log.hpp"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  core::log::set_console(core::log::Console::Off);
  const int most = std::min(argc > 1 ? std::atoi(argv[1]) : 10000, 10000);
  testing_support::CommandHarness harness;
  const fs::path source = harness.home().path() / "shoot" / "IMG_0001.JPG";
  fs::create_directories(source.parent_path());
  std::ofstream(source) << "a small photo";

  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("copies of one path into one folder (machine load %.1f)\n", load[0]);
  for (int n = std::max(1, most / 10); n <= most; n *= 10) {
    const fs::path dest = harness.home().path() / ("dest" + std::to_string(n));
    auto t0 = Clock::now();
    auto answer = harness.call("collect_files_to_folder",
                               Json{{"filePaths", std::vector<std::string>(n, source.string())},
                                    {"destinationFolder", dest.string()}});
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!answer || (*answer)["copied"] != n) return 1;
    std::printf("%d copies: %.0f ms (%.3f ms per copy)\n", n, ms, ms / n);
    if (n == most) break;
  }
  return 0;
}
