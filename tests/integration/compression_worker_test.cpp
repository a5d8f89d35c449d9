// Stage 2: batches, the adaptive batch size, cancellation, a closed result queue, the
// "compress-{i}" pool and its progress lines. A scripted compressor and a manual clock stand
// in for compress_file and the steady clock where the rules depend on timing; the
// cancellation case runs the real compress_file on real JPEGs.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "photos.hpp"
#include "services/compression/compress_file.hpp"
#include "services/compression/worker.hpp"
#include "core/log.hpp"

namespace fs = std::filesystem;
using namespace services::compression;
using namespace std::chrono_literals;
using core::log::Level;

namespace {

// The test's ends of the two queues, next to the worker context built from the opposite ends.
// Dropping input or closing results is how a test tells the worker that a neighbour has gone.
struct Harness {
  util::Sender<FileInfoV2> input;
  util::Receiver<CompressedFileResult> results;
  CompressionWorkerContext ctx;
};

// The default output folder does not exist, which suits tests whose scripted compressor writes no
// file; a test with the real compressor passes its own folder.
Harness make_harness(std::size_t threads, const std::string& out = "/nonexistent-out") {
  auto [result_tx, result_rx] = util::make_channel<CompressedFileResult>(kResultQueueCapacity);
  auto [input_tx, input_rx] = util::make_channel<FileInfoV2>(kInputQueueCapacity);
  auto ctx = build_compression_pool(std::move(result_tx), std::move(input_rx), out,
                                    {.threads = threads, .jpeg_quality = 80}, state::new_shared_flag(),
                                    RunCounters{});
  EXPECT_TRUE(ctx) << ctx.error();
  return {std::move(input_tx), std::move(result_rx), std::move(*ctx)};
}

// Queues the files before the worker starts, on the same thread, so nothing empties the queue
// meanwhile. All files get the size 100, so sorting a batch by size has only ties to settle.
void feed(Harness& h, int count, bool close) {
  for (int i = 0; i < count; ++i) {
    auto name = fmt::format("f{}.jpg", i);
    ASSERT_TRUE(h.input.send({"/src/" + name, "s/" + name, name, 100}));
  }
  // Dropping the sender closes the input, and the worker ends after taking what is queued. A test
  // that leaves it open must stop the worker by a cancel or a closed result queue.
  if (close) h.input.reset();
}

// The zero timeout takes only what is already queued, so this gives the full list only once
// compression_worker has returned.
std::vector<std::string> drain(Harness& h) {
  std::vector<std::string> names;
  while (auto r = h.results.recv_for(0ms).item) names.push_back(r->file_name);
  return names;
}

// Counts log records, not occurrences: a record that holds the text twice counts once.
int count_lines(const core::log::Capture& logs, std::string_view text) {
  int n = 0;
  for (auto& r : logs.records()) n += r.message.find(text) != std::string::npos;
  return n;
}

// A compressor that takes `ms` per file by its own account (and nothing in real time),
// notes the average in force for the file's batch and succeeds unless told to fail.
struct Scripted {
  std::uint64_t ms = 10;
  bool fail = false;
  std::mutex mutex;
  // Pool threads append under the mutex; the tests read it without the lock because the worker has
  // returned by then.
  std::vector<std::uint64_t> batch_avg;  // one entry per call
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};

  FileCompressor fn() {
    // The closure keeps a pointer to this object, so the Scripted must outlive every call the
    // worker makes.
    return [this](const CompressionWorkerContext& ctx, BatchTimes& times,
                  const FileInfoV2& f) -> std::optional<CompressedFileResult> {
      int now = ++in_flight;
      int seen = max_in_flight.load();
      // Raises the maximum without a lock. If one thread holds 2 and another has just stored 3,
      // the exchange fails, seen is reloaded as 3 and the loop ends, so the maximum never drops.
      while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
      }
      // A short real pause makes calls overlap, so a pool that ran too many files at once would
      // show up in max_in_flight.
      std::this_thread::sleep_for(1ms);
      {
        std::lock_guard lock(mutex);
        batch_avg.push_back(ctx.avg_compression_ms);
      }
      --in_flight;
      // A failed file reports no time, so it cannot move the average.
      if (fail) return std::nullopt;
      times.push(ms);
      return CompressedFileResult{f.absolute_path, "/out/" + f.relative_path, "md5", 100, 50, f.file_name};
    };
  }
};

}  // namespace

TEST(CompressionWorker, EmptyClosedInputEndsAtOnce) {
  auto h = make_harness(2);
  h.input.reset();
  core::log::Capture logs;
  compression_worker(h.ctx);
  EXPECT_TRUE(logs.contains(Level::Info, "⚡ STAGE 2: Compression worker thread started"));
  EXPECT_TRUE(logs.contains(Level::Info, "⚡ STAGE 2: Input channel closed, no more files"));
  // The expected text stops before the elapsed time, which differs from run to run.
  EXPECT_TRUE(logs.contains(Level::Info, "✅ STAGE 2 COMPLETED: 0 batches, 0 files in "));
  EXPECT_TRUE(drain(h).empty());
}

TEST(CompressionWorker, TwentyFiveFastFilesMakeTwoBatchesInOrder) {
  auto h = make_harness(4);
  Scripted script;
  h.ctx.compress = script.fn();
  // The first batch takes 20 files while no average is known and the second takes the remaining 5.
  // An average of 10 ms is too low for the adaptive size, hence no such line.
  feed(h, 25, true);
  core::log::Capture logs;
  compression_worker(h.ctx);
  EXPECT_TRUE(logs.contains("✅ STAGE 2 COMPLETED: 2 batches, 25 files in "));
  EXPECT_FALSE(logs.contains("Using adaptive batch size"));
  auto names = drain(h);
  ASSERT_EQ(names.size(), 25u);
  // Four threads may finish in any order, so this order comes from the worker and not from the
  // pool.
  for (int i = 0; i < 25; ++i) EXPECT_EQ(names[i], fmt::format("f{}.jpg", i));
  // Only an upper bound is checked, since scheduling may leave fewer files running together.
  EXPECT_LE(script.max_in_flight.load(), 4);
  EXPECT_EQ(h.ctx.avg_compression_ms, 10u);
}

TEST(CompressionWorker, LargestFilesOfABatchStartFirstAndResultsKeepBatchOrder) {
  auto h = make_harness(1);  // one pool thread: files run in the order they are started
  std::vector<std::string> started;
  h.ctx.compress = [&](const CompressionWorkerContext&, BatchTimes& t, const FileInfoV2& f) {
    // No lock is needed with a single pool thread, and the list is read after the worker has
    // returned.
    started.push_back(f.file_name);
    t.push(10);
    return std::optional<CompressedFileResult>(
        CompressedFileResult{f.absolute_path, "/o", "m", 1, 1, f.file_name});
  };
  // Sorted by size this gives 5000, 5000, 700, 300, 20. The tie between f1 and f3 is settled by
  // arrival order.
  const std::uint64_t sizes[] = {300, 5000, 20, 5000, 700};
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    auto name = fmt::format("f{}.jpg", i);
    ASSERT_TRUE(h.input.send({"/src/" + name, "s/" + name, name, sizes[i]}));
  }
  h.input.reset();
  compression_worker(h.ctx);
  EXPECT_EQ(started, (std::vector<std::string>{"f1.jpg", "f3.jpg", "f4.jpg", "f0.jpg", "f2.jpg"}));
  EXPECT_EQ(drain(h), (std::vector<std::string>{"f0.jpg", "f1.jpg", "f2.jpg", "f3.jpg", "f4.jpg"}));
}

TEST(CompressionWorker, BatchSizeFollowsTheAverage) {
  auto h = make_harness(3);
  Scripted script;
  script.ms = 1500;
  h.ctx.compress = script.fn();
  feed(h, 60, true);
  core::log::Capture logs;
  compression_worker(h.ctx);
  // 20 at average 0, then batches of 12 once the average is 1500 and above 1000.
  std::map<std::uint64_t, int> per_avg;
  for (auto a : script.batch_avg) ++per_avg[a];
  EXPECT_EQ(per_avg[0], 20);
  // The 60 files split into 20, 12, 12, 12 and 4. The last batch is short but still announces the
  // size 12, which makes four lines for five batches.
  EXPECT_EQ(count_lines(logs, "⚡ STAGE 2: Using adaptive batch size 12 (avg compression: 1500ms)"), 4);
  EXPECT_TRUE(logs.contains("✅ STAGE 2 COMPLETED: 5 batches, 60 files in "));
  EXPECT_EQ(drain(h).size(), 60u);
}

TEST(CompressionWorker, FailedBatchLeavesTheAverageAndSendsNothing) {
  auto h = make_harness(2);
  Scripted script;
  script.fail = true;
  h.ctx.compress = script.fn();
  feed(h, 30, true);
  compression_worker(h.ctx);
  EXPECT_EQ(h.ctx.avg_compression_ms, 0u);
  // Thirty entries, all at average 0, show that both batches (20 and 10 files) ran and that the
  // first left the average untouched.
  EXPECT_EQ(script.batch_avg, std::vector<std::uint64_t>(30, 0)) << "batches of 20 throughout";
  EXPECT_TRUE(drain(h).empty());
}

TEST(CompressionWorker, CancelBeforeTheFirstBatch) {
  auto h = make_harness(1);
  Scripted script;
  h.ctx.compress = script.fn();
  feed(h, 5, false);
  // The input stays open, so the flag alone has to end the run.
  h.ctx.cancel_flag->store(true);
  core::log::Capture logs;
  compression_worker(h.ctx);
  EXPECT_TRUE(logs.contains(Level::Warn, "⚡ STAGE 2: Cancelled before batch 1 (processed 0 files)"));
  EXPECT_TRUE(script.batch_avg.empty());
}

TEST(CompressionWorker, CancelWhileCollectingDropsTheBatch) {
  auto h = make_harness(1);
  Scripted script;
  h.ctx.compress = script.fn();
  feed(h, 3, false);  // open and then starved: the 4th attempt times out
  // The worker reads the clock as it starts and as it begins collecting a batch: the second
  // read raises the cancel flag, so the cancel lands while the batch is collected.
  auto reads = std::make_shared<std::atomic<int>>(0);
  h.ctx.now = [reads, flag = h.ctx.cancel_flag] {
    // This depends on the exact number of clock reads in the worker: another read before
    // collection starts would move the cancel to a different point.
    if (++*reads == 2) flag->store(true);
    return std::chrono::steady_clock::now();
  };
  core::log::Capture logs;
  compression_worker(h.ctx);
  EXPECT_TRUE(logs.contains(Level::Warn, "⚡ STAGE 2: Cancelled during batch collection"));
  EXPECT_TRUE(script.batch_avg.empty()) << "the collected files are neither compressed nor counted";
  EXPECT_TRUE(logs.contains("✅ STAGE 2 COMPLETED: 0 batches, 0 files in "));
}

TEST(CompressionWorker, CancelDuringABatchSendsTheFinishedFilesOnly) {
  testsupport::ScratchDir dir;
  for (int i = 0; i < 4; ++i)
    testsupport::convert_image("-size 96x64 xc:navy -quality 95", dir / fmt::format("in{}.jpg", i));
  auto h = make_harness(1, (dir / "out").string());
  // The real compressor; the first file's call raises the cancel flag once it is done.
  h.ctx.compress = [](const CompressionWorkerContext& ctx, BatchTimes& t, const FileInfoV2& f) {
    auto r = compress_file(ctx, t, f);
    // With one pool thread the flag is up before the second file starts, so only in0 can finish.
    ctx.cancel_flag->store(true);
    return r;
  };
  for (int i = 0; i < 4; ++i) {
    auto p = dir / fmt::format("in{}.jpg", i);
    // Equal sizes keep the arrival order within the batch, so in0 is the file that runs first.
    ASSERT_TRUE(h.input.send({p.string(), "s/" + p.filename().string(), p.filename().string(), 1}));
  }
  h.input.reset();
  core::log::Capture logs;
  compression_worker(h.ctx);
  auto names = drain(h);
  EXPECT_EQ(names, std::vector<std::string>{"in0.jpg"});
  // The 4 counts the whole batch, including the three skipped files; completed_count below counts
  // the one real success.
  EXPECT_TRUE(logs.contains(Level::Warn, "⚡ STAGE 2: Cancelled before batch 2 (processed 4 files)"));
  EXPECT_EQ(h.ctx.counters.completed_count->load(), 1u) << "skipped files change no counter";
  EXPECT_EQ(testsupport::list_names(dir / "out/s"), std::vector<std::string>{"in0.jpg"});
}

TEST(CompressionWorker, ClosedResultQueueStopsTheWorker) {
  auto h = make_harness(2);
  Scripted script;
  h.ctx.compress = script.fn();
  feed(h, 40, false);
  // Closed before the start, so the first batch is compressed in full and the worker notices only
  // when it sends a result. The open input still holds 20 files that must stay untouched.
  h.results.close();
  core::log::Capture logs;
  compression_worker(h.ctx);
  EXPECT_TRUE(logs.contains(Level::Warn, "⚡ STAGE 2: Channel closed, stopping compression worker"));
  EXPECT_TRUE(logs.contains("✅ STAGE 2 COMPLETED: 1 batches, 20 files in "));
  EXPECT_EQ(script.batch_avg.size(), 20u) << "no second batch";
}

TEST(CompressionWorker, ProgressAndThrottlingLinesFollowTheClock) {
  auto h = make_harness(1);
  // A manual clock: each file takes 11 s by it, and reports 9000 ms.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  h.ctx.now = [clock] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock->load())); };
  h.ctx.compress = [clock](const CompressionWorkerContext&, BatchTimes& t, const FileInfoV2& f) {
    // The clock drives the files/sec figures while the pushed time drives the average, so the two
    // can be checked apart.
    clock->fetch_add(11);
    t.push(9000);
    return std::optional<CompressedFileResult>(
        CompressedFileResult{f.absolute_path, "/o", "m", 1, 1, f.file_name});
  };
  feed(h, 36, true);  // batches of 20, 4, 4, 4, 4
  core::log::Capture logs;
  compression_worker(h.ctx);

  std::vector<std::string> lines;
  for (auto& r : logs.records())
    if (r.message.find("PROGRESS") != std::string::npos || r.message.find("THROTTLING") != std::string::npos)
      lines.push_back(r.message);
  // Five progress lines and two warnings: batches 4 and 5 each put the warning ahead of their
  // progress line.
  ASSERT_EQ(lines.size(), 7u);
  // 20 files in 220 s are 0.09 per second, printed as 0.1; at the end 36 files take 396 s.
  EXPECT_EQ(lines[0],
            "⚡ STAGE 2 PROGRESS: 1 batches, 20 files total (0.1 files/sec overall, 0.1 files/sec "
            "this batch, avg: 9000ms/file)");
  EXPECT_TRUE(lines[2].starts_with("⚡ STAGE 2 PROGRESS: 3 batches")) << "no warning in batches 1-3";
  EXPECT_EQ(lines[3],
            "🔥 POSSIBLE THERMAL THROTTLING: Avg compression time 9000ms > 8s. Consider reducing "
            "thread count from 1");
  EXPECT_TRUE(lines[4].starts_with("⚡ STAGE 2 PROGRESS: 4 batches, 32 files total"));
  EXPECT_TRUE(lines[5].starts_with("🔥 POSSIBLE THERMAL THROTTLING"));
  EXPECT_TRUE(lines[6].starts_with("⚡ STAGE 2 PROGRESS: 5 batches, 36 files total"));
  EXPECT_EQ(count_lines(logs, "Using adaptive batch size 4 (avg compression: 9000ms)"), 4);
  EXPECT_TRUE(logs.contains("✅ STAGE 2 COMPLETED: 5 batches, 36 files in 396.00s (0.1 files/sec)"));
}

TEST(CompressionWorker, PoolThreadsAreNamedAndSizedBySettings) {
  auto h = make_harness(3);
  EXPECT_EQ(h.ctx.pool->thread_count(), 3u);
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> names;
  // Each file waits until a second pool thread has taken one, so the batch is spread.
  h.ctx.compress = [&](const CompressionWorkerContext&, BatchTimes&, const FileInfoV2&) {
    // Linux limits a thread name to 16 bytes with its terminating zero.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(m);
    names.insert(name);
    cv.notify_all();
    // Waiting releases the lock so that another thread can add its name. Once two names are
    // present later files pass at once, and the time limit keeps a pool that uses one thread from
    // hanging for good.
    cv.wait_for(lock, 60s, [&] { return names.size() >= 2; });
    return std::optional<CompressedFileResult>();
  };
  feed(h, 20, true);
  compression_worker(h.ctx);
  for (auto& n : names) EXPECT_TRUE(n == "compress-0" || n == "compress-1" || n == "compress-2") << n;
  // The third thread may never get a file, so two names are enough.
  EXPECT_GE(names.size(), 2u);

  auto all = make_harness(0);
  // Zero threads asks for one per hardware thread. hardware_concurrency may itself return 0 when
  // the number is unknown, hence the floor of 1.
  EXPECT_EQ(all.ctx.pool->thread_count(), std::max(1u, std::thread::hardware_concurrency()));
}
