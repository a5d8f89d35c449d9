#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "core/log.hpp"
#include "core/task_pool.hpp"

// Blocking tasks never starve each other: with one core worker, many tasks that all wait
// for each other still all run at once.
TEST(TaskPool, GrowsSoThatBlockingTasksAllRunAtOnce) {
  core::TaskPool pool(1);
  constexpr int kTasks = 40;
  std::latch all_started(kTasks);
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i)
    pool.spawn("blocker", [&] {
      all_started.count_down();
      all_started.wait();
      done.fetch_add(1);
    });
  ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(30)));
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kTasks));
}

TEST(TaskPool, ATaskThatThrowsIsLoggedAndThePoolGoesOn) {
  core::log::set_console(core::log::Console::Off);
  core::log::Capture cap;
  core::TaskPool pool(2);
  std::atomic<bool> after{false};
  pool.spawn("bad", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
  pool.spawn("good", [&] { after = true; });
  ASSERT_TRUE(pool.wait_idle(std::chrono::seconds(10)));
  EXPECT_TRUE(after);
  EXPECT_TRUE(cap.contains(core::log::Level::Error, "Task 'bad' panicked: boom"));
}
