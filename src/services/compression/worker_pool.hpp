#pragma once
// The fixed pool of named threads on which stage 2 compresses one batch at a time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace services::compression {

class WorkerPool {
 public:
  // Starts `threads` threads (0: one per logical processor), thread i named name_of(i).
  // Throws std::system_error when a thread cannot be started (the ones already started
  // are stopped again).
  WorkerPool(std::size_t threads, const std::function<std::string(std::size_t)>& name_of);
  ~WorkerPool();  // lets queued jobs finish, then joins every thread
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t thread_count() const { return threads_.size(); }

  // Runs job(0) .. job(count - 1) on the pool threads and waits until all have returned.
  // An exception thrown by a job is rethrown here after the others have finished.
  void run_all(std::size_t count, const std::function<void(std::size_t)>& job);

  // Queues `job` behind the jobs already queued, without waiting for it: a pool thread runs
  // it once it has nothing queued before it. The job must not throw.
  void post(std::function<void()> job);
  // Queues `job` before every job queued: the next pool thread to look for work runs it.
  void post_first(std::function<void()> job);

  // Thread time spent in jobs so far, over all threads.
  std::chrono::nanoseconds busy_time() const { return std::chrono::nanoseconds(busy_ns_.load()); }

 private:
  void loop(std::string name);

  std::atomic<std::int64_t> busy_ns_{0};
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace services::compression
