/*
 * Runs queued jobs on detached threads, with one mutex guarding the queue and the counters. spawn
 * queues a job, then either starts a thread or wakes a waiting one; worker_loop takes jobs in
 * order of arrival and runs them with the mutex released. wait_idle and the destructor sleep on
 * idle_cv_, which workers signal when the work runs out and when they leave.
 */
#include "core/task_pool.hpp"

#include <exception>
#include <system_error>
#include <thread>

#include "core/log.hpp"

namespace core {
namespace {
constexpr std::string_view kLog = "lumenpost_lib::shell::task_pool";
constexpr auto kExtraIdleLifetime = std::chrono::seconds(10);
}  // namespace

TaskPool::TaskPool(std::size_t core_workers, std::size_t max_threads)
    : core_workers_(core_workers == 0 ? 1 : core_workers), max_threads_(max_threads) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_cv_.notify_all();
  // Detached threads cannot be joined, so their count is awaited instead. Jobs still queued run
  // first, because a worker leaves only once the queue is empty.
  idle_cv_.wait(lock, [&] { return threads_ == 0; });
}

void TaskPool::spawn(std::string name, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  // A worker that was notified but has not yet retaken the mutex still counts as idle. Comparing
  // with the queue length covers this: with one idle worker, a second quick spawn sees 1 < 2 and
  // starts a thread.
  queue_.push_back(Job{std::move(name), std::move(task)});
  // Start a thread when every existing one is busy with earlier work.
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    bool core = threads_ < core_workers_;
    // Counted before the thread exists, so the destructor cannot miss one that is just starting.
    ++threads_;
    try {
      std::thread([this, core] { worker_loop(core); }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the job stays queued for the workers already running.
      --threads_;
      log::error(kLog, "Task pool cannot start a thread: {}", e.what());
      work_cv_.notify_one();
    }
  } else {
    work_cv_.notify_one();
  }
}

void TaskPool::worker_loop(bool core) {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got =
        core ? (work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); }), true)
             : work_cv_.wait_for(lock, kExtraIdleLifetime, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (!got || queue_.empty()) break;  // timed out (extra thread) or stopping
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      job.fn();
    } catch (const std::exception& e) {
      log::error(kLog, "Task '{}' panicked: {}", job.name, e.what());
    } catch (...) {
      log::error(kLog, "Task '{}' panicked: unknown exception", job.name);
    }
    job.fn = nullptr;  // release captures before reporting idle
    lock.lock();
    --running_;
    if (running_ == 0 && queue_.empty()) idle_cv_.notify_all();
  }
  --threads_;
  idle_cv_.notify_all();
}

bool TaskPool::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return idle_cv_.wait_for(lock, timeout, [&] { return running_ == 0 && queue_.empty(); });
}

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

TaskPool& TaskPool::shared() {
  static TaskPool* pool = [] {
    unsigned n = std::thread::hardware_concurrency();
    return std::make_unique<TaskPool>(n == 0 ? 1 : n).release();
  }();
  return *pool;
}

}  // namespace core
