#pragma once
// The shell's task pool. Command tasks block (on files, the network, the database, full
// queues), so a fixed pool could starve: a long upload, a compression stage waiting on a
// full queue and a 500 ms progress poll must all run at once, also on a 2-core machine.
// The pool keeps one worker per logical processor and starts another thread whenever a
// task arrives and no worker is idle, up to 512 threads. Threads above the core count
// leave after a while without work.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace core {

class TaskPool {
 public:
  explicit TaskPool(std::size_t core_workers, std::size_t max_threads = 512);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Starts `task` detached. A task that throws is caught and logged as
  // "Task '{name}' panicked: {what}"; it never takes the process down.
  void spawn(std::string name, std::function<void()> task);

  // Waits until no task is queued or running, at most `timeout`. True when idle.
  bool wait_idle(std::chrono::milliseconds timeout);

  std::size_t thread_count() const;

  // The process-wide pool, created on first use and never destroyed.
  static TaskPool& shared();

 private:
  struct Job {
    std::string name;
    std::function<void()> fn;
  };
  void worker_loop(bool core);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Job> queue_;
  std::size_t core_workers_;
  std::size_t max_threads_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

}  // namespace core
