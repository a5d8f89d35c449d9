#pragma once
// A fixed set of worker threads that run submitted jobs and hand back their outcomes in
// completion order. The number of workers bounds how many jobs run at once (the permits);
// jobs beyond it wait in submission order.
//
// Destroying the pool abandons what is left: queued jobs are dropped, the stop token that
// every running job was given is stopped (so its request or wait ends early), and the
// workers are joined. Outcomes not taken are dropped.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace services::backend {

template <class Job, class Outcome>
class JobPool {
 public:
  using Work = std::function<Outcome(Job&, std::stop_token)>;

  JobPool(std::size_t workers, Work work) : work_(std::move(work)) {
    threads_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
  }
  ~JobPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      jobs_.clear();
    }
    stop_.request_stop();
    job_ready_.notify_all();
    for (auto& t : threads_) t.join();
  }
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++outstanding_;
    }
    job_ready_.notify_one();
  }

  // Jobs submitted whose outcome has not been taken yet.
  std::size_t outstanding() const {
    std::lock_guard lock(mutex_);
    return outstanding_;
  }

  // Waits for the next outcome; nothing when no job is outstanding.
  std::optional<Outcome> next() {
    std::unique_lock lock(mutex_);
    if (outstanding_ == 0) return std::nullopt;
    outcome_ready_.wait(lock, [&] { return !done_.empty(); });
    Outcome o = std::move(done_.front());
    done_.pop_front();
    --outstanding_;
    return o;
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        job_ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (stopping_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      Outcome o = work_(job, stop_.get_token());
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        done_.push_back(std::move(o));
      }
      outcome_ready_.notify_one();
    }
  }

  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable outcome_ready_;
  std::deque<Job> jobs_;
  std::deque<Outcome> done_;
  std::size_t outstanding_ = 0;
  bool stopping_ = false;
  std::stop_source stop_;
  std::vector<std::thread> threads_;  // last: joined before the members above go
};

}  // namespace services::backend
