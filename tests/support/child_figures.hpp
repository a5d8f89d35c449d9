#pragma once
// Runs a program as a child process and measures it alone: wall time, CPU time (user and
// system) and peak RSS, the last two from wait4. For the benchmarks that compare a tool of
// ours with another client.
#include <string>
#include <vector>

namespace testsupport {

struct ChildFigures {
  int exit_code = -1;  // 128 + the signal when it was killed; -1 when it could not be started
  double wall_s = 0;
  double cpu_s = 0;
  double peak_rss_mb = 0;
};

// Runs `argv` with `env` ("NAME=value") added and AWS_CA_BUNDLE removed (the test ground is
// plain HTTP, and a CA bundle makes some S3 clients refuse to start). Standard output goes to
// `out_path`, standard error to `err_path` (the same file when both are the same path).
ChildFigures measure_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& out_path = "/dev/null",
                           const std::string& err_path = "/dev/null");

}  // namespace testsupport
