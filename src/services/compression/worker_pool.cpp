/*
 * Runs queued jobs on a fixed set of threads that share one deque, one mutex and one condition
 * variable. Jobs are taken from the front, so those posted first in line overtake a batch that
 * run_all has queued. Stopping only sets a flag: threads leave once the queue is empty, so work
 * already queued still runs.
 */
#include "services/compression/worker_pool.hpp"

#include <exception>

#include <pthread.h>

namespace services::compression {

WorkerPool::WorkerPool(std::size_t threads, const std::function<std::string(std::size_t)>& name_of) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  try {
    for (std::size_t i = 0; i < threads; ++i)
      threads_.emplace_back([this, name = name_of(i)] { loop(name); });
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the program, so the started threads are joined here.
    for (auto& t : threads_) t.join();
    throw;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::loop(std::string name) {
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    const auto start = std::chrono::steady_clock::now();
    // Runs without the lock, so other threads can take jobs and this job can post more.
    job();
    busy_ns_.fetch_add(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
            .count());
  }
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_cv_.notify_one();
}

void WorkerPool::post_first(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_front(std::move(job));
  }
  work_cv_.notify_one();
}

// Call it from outside the pool, since a pool thread waiting here is one fewer to run the jobs.
// The jobs refer to this function's locals, which the wait for zero keeps alive.
void WorkerPool::run_all(std::size_t count, const std::function<void(std::size_t)>& job) {
  if (count == 0) return;
  std::mutex done_mutex;
  std::condition_variable done_cv;
  std::size_t remaining = count;
  std::exception_ptr first_error;
  {
    // One lock for the whole batch keeps its jobs together and in index order, which the caller's
    // largest-first order depends on.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) {
      queue_.emplace_back([&, i] {
        std::exception_ptr error;
        try {
          job(i);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard done_lock(done_mutex);
        // Keeps the error of the first job to report one, not of the lowest index; later errors
        // are dropped.
        if (error && !first_error) first_error = error;
        // Notified with done_mutex held, so the caller cannot see zero, return and destroy done_cv
        // during the call.
        if (--remaining == 0) done_cv.notify_all();
      });
    }
  }
  work_cv_.notify_all();
  std::unique_lock done_lock(done_mutex);
  done_cv.wait(done_lock, [&] { return remaining == 0; });
  if (first_error) std::rethrow_exception(first_error);
}

}  // namespace services::compression
