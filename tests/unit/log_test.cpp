#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "core/log.hpp"
#include "temp_dir.hpp"

using namespace std::chrono;

TEST(LogLine, FormatsDateTimeTargetLevelAndMessageInUtc) {
  auto when = sys_days{year{2025} / March / 7} + hours{14} + minutes{5} + seconds{9};
  EXPECT_EQ(core::log::format_line(when, "lumenpost_lib::commands::upload", core::log::Level::Info,
                                   "Upload cancellation requested"),
            "[2025-03-07][14:05:09][lumenpost_lib::commands::upload][INFO] Upload cancellation requested");
  EXPECT_EQ(core::log::format_line(when, "t", core::log::Level::Error, "x"),
            "[2025-03-07][14:05:09][t][ERROR] x");
  EXPECT_EQ(core::log::format_line(when, "t", core::log::Level::Warn, "x"),
            "[2025-03-07][14:05:09][t][WARN] x");
  EXPECT_EQ(core::log::format_line(when, "t", core::log::Level::Debug, "x"),
            "[2025-03-07][14:05:09][t][DEBUG] x");
}

TEST(LogLine, StaysInUtcUnderAnotherTimeZone) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  auto when = sys_days{year{2025} / December / 31} + hours{20};  // 05:00 next day in Tokyo
  auto line = core::log::format_line(when, "t", core::log::Level::Info, "m");
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(line, "[2025-12-31][20:00:00][t][INFO] m");
}

TEST(LogFile, ReplacesAFileAboveTheLimitAndAppendsToOneAtIt) {
  testing_support::TempDir dir;
  auto file = dir / "Corvane.log";
  core::log::set_console(core::log::Console::Off);

  for (std::size_t size : {40'001u, 40'000u}) {
    std::ofstream(file, std::ios::trunc) << std::string(size, 'x');
    core::log::open_file(dir.path(), "Corvane");
    core::log::info("lumenpost_lib::test", "after open");
    auto text = testing_support::read_file(file);
    if (size > 40'000) {
      EXPECT_EQ(text.find('x'), std::string::npos) << "an oversized log must be begun afresh";
    } else {
      EXPECT_EQ(text.substr(0, size), std::string(size, 'x')) << "a log at the limit is kept";
    }
    EXPECT_TRUE(std::regex_search(
        text,
        std::regex(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[lumenpost_lib::test\]\[INFO\] after open\n$)")));
  }
  core::log::open_file(dir.path() / "gone", "Corvane");  // detach from the temp file
}

TEST(LogCapture, KeepsRecordsFromManyThreadsWhole) {
  core::log::set_console(core::log::Console::Off);
  core::log::Capture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) core::log::debug("lumenpost_lib::test", "thread {} line {}", t, i);
    });
  for (auto& th : threads) th.join();
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1600u);
  EXPECT_TRUE(cap.contains(core::log::Level::Debug, "thread 7 line 199"));
}
