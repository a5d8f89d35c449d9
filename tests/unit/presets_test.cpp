#include <gtest/gtest.h>

#include "command_harness.hpp"
#include "commands/settings.hpp"

namespace {

// Runs a command in-process with an injected processor count.
commands::Answer run(unsigned processors, const std::string& name, const std::string& args) {
  testing_support::CommandHarness h("");
  h.app().set_processor_count([processors] { return processors; });
  return h.call_text(name, args);
}

}  // namespace

TEST(ThreadingPresets, CompressionConcurrencyByProcessorCount) {
  struct {
    unsigned n;
    int c, b, a, custom;
  } cases[] = {{1, 2, 4, 6, 4}, {2, 2, 4, 6, 4}, {3, 3, 4, 6, 4},  {5, 3, 5, 6, 5},
               {6, 3, 6, 6, 6}, {8, 3, 6, 8, 6}, {12, 3, 6, 10, 6}};
  for (const auto& k : cases) {
    auto list = run(k.n, "get_threading_presets", "{}");
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[0][2], k.c) << k.n;
    EXPECT_EQ((*list)[1][2], k.b) << k.n;
    EXPECT_EQ((*list)[2][2], k.a) << k.n;
    EXPECT_EQ((*list)[3][2], k.custom) << k.n;
    EXPECT_EQ((*list)[3][0], "Custom");
  }
}

TEST(ThreadingPresets, ApplyBuildsRecordsWithDefaultsForTheOtherFields) {
  EXPECT_EQ(
      run(16, "apply_threading_preset", R"({"threadingMode":"Custom"})")->dump(),
      R"({"threading_mode":"Custom","jpeg_quality":80,"keep_metadata":true,"progressive":false,"max_concurrent_compression":16})");
  EXPECT_EQ((*run(16, "apply_threading_preset",
                  R"({"threadingMode":"Custom","maxThreads":0})"))["max_concurrent_compression"],
            0);
  EXPECT_EQ((*run(16, "apply_threading_preset",
                  R"({"threadingMode":"Balanced","maxThreads":12})"))["max_concurrent_compression"],
            6);
  EXPECT_EQ(
      (*run(4, "apply_upload_threading_preset", R"({"threadingMode":"Custom"})"))["max_concurrent_uploads"],
      16);
  EXPECT_EQ(
      run(4, "apply_download_threading_preset", R"({"threadingMode":{"Aggressive":null}})")->dump(),
      R"({"threading_mode":"Aggressive","max_concurrent_downloads":64,"retry_attempts":3,"retry_delay_ms":1000,"skip_existing_files":true,"verify_file_size":true})");
  EXPECT_EQ(run(2, "get_system_info", "{}")->dump(),
            R"({"cpu_cores":2,"max_concurrent_operations":2,"cleanup_retention_days":30})");
  EXPECT_EQ(run(24, "get_system_info", "{}")->dump(),
            R"({"cpu_cores":24,"max_concurrent_operations":10,"cleanup_retention_days":30})");
  EXPECT_EQ(
      run(8, "get_download_threading_presets", "{}")->at(3).dump(),
      R"(["Custom","Custom download - configure your own concurrent download count based on your network",16])");
}
