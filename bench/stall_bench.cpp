// Prints how the object-store client's stall limits play out against the local S3 test
// ground, with the client's own options (three attempts):
//   - a store that accepts and never answers (a HeadObject held without a byte): the time
//     until the call fails;
//   - a GetObject whose body trickles in (`bytes` bytes every `gap_ms`): whether it completes,
//     its time and its rate.
//
//   build/stall_bench [bytes per piece] [gap ms]
//
// Goals: the dead connection fails within about 30 s; a body that moves at all (here about
// 1.3 bytes per second by default) still completes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "s3_ground.hpp"
#include "services/r2/client.hpp"
#include "temp_dir.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int piece = argc > 1 ? std::atoi(argv[1]) : 12;
  const int gap_ms = argc > 2 ? std::atoi(argv[2]) : 9000;
  testing_support::S3Ground ground;
  if (!ground.ok()) {
    fmt::print("the S3 ground did not start: {}\n", ground.start_error());
    return 1;
  }
  ground.create_bucket("stall");
  const std::string body(static_cast<std::size_t>(piece) * 5, 'b');
  ground.seed("stall", Json::array({{{"key", "slow.jpg"}, {"body", body}}}));
  services::r2::Client client(ground.config("stall", true, true));

  ground.set_faults(Json::array({{{"method", "HEAD"}, {"action", "stall"}, {"count", 99}}}));
  auto t0 = std::chrono::steady_clock::now();
  auto head = client.head_object("stall", "slow.jpg");
  double dead_s = seconds_since(t0);
  ground.reset();
  fmt::print("dead connection: {} after {:.1f} s ({})\n", head ? "answered" : "failed", dead_s,
             head ? "" : head.error().to_string());

  ground.set_faults(Json::array(
      {{{"method", "GET"}, {"action", "slow"}, {"chunk", piece}, {"delay_ms", gap_ms}, {"count", 99}}}));
  testing_support::TempDir dir("corvane-stall");
  t0 = std::chrono::steady_clock::now();
  auto got = client.get_object_to_file("stall", "slow.jpg", dir.path() / "slow.jpg");
  double slow_s = seconds_since(t0);
  ground.reset();
  fmt::print("slow body: {} bytes, {} bytes every {} ms: {} after {:.1f} s ({:.2f} B/s){}\n", body.size(),
             piece, gap_ms, got ? "completed" : "failed", slow_s, static_cast<double>(body.size()) / slow_s,
             got ? "" : " " + got.error().to_string());
  return 0;
}
