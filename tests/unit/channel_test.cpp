/*
 * Tests the bounded channel between threads: closing from either end, timed receives, and delivery
 * under contention. Copies of a sender or receiver share one channel, and an end counts as gone
 * when its last copy is reset or destroyed. Losing the senders still lets queued items out,
 * whereas closing the receiver drops them.
 */
#include "util/channel.hpp"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// Whether thread `tid` of this process is asleep (state S in its /proc stat line).
bool sleeping(pid_t tid) {
  // Zero means the thread has not stored its id yet.
  if (tid == 0) return false;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The thread name stands in parentheses and may itself contain ")", so the last one is searched
  // for. An unreadable file leaves the line empty and gives false.
  auto after_name = line.rfind(')');
  return after_name != std::string::npos && line.compare(after_name, 3, ") S") == 0;
}

}  // namespace

TEST(Channel, LastSenderClosesAfterQueuedItemsAreDelivered) {
  auto [tx, rx] = util::make_channel<int>(4);
  {
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1));
    ASSERT_TRUE(tx2.send(2));
    // The channel stays open here, as tx2 still counts as a sender.
    tx.reset();
  }  // tx2 gone: no sender left
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv_for(10ms).status, util::RecvStatus::Closed);
}

TEST(Channel, TimedReceiveTimesOutWhileOpenAndEmpty) {
  auto [tx, rx] = util::make_channel<int>(1);
  auto r = rx.recv_for(20ms);
  EXPECT_EQ(r.status, util::RecvStatus::Timeout);
  EXPECT_FALSE(r.item);
  ASSERT_TRUE(tx.send(7));
  r = rx.recv_for(20ms);
  EXPECT_EQ(r.status, util::RecvStatus::Item);
  EXPECT_EQ(r.item, 7);
}

TEST(Channel, ReceiverCloseFailsSendersAndWakesABlockedOne) {
  auto [tx, rx] = util::make_channel<std::string>(1);
  ASSERT_TRUE(tx.send("a"));  // full now
  std::atomic<bool> returned{false};
  std::atomic<pid_t> sender{0};
  std::expected<void, std::string> second;
  // The thread owns a copy of the sender. It writes `second` without a lock, which is sound
  // because the test reads it only after join().
  std::thread blocked([&, tx = tx]() mutable {
    sender = ::gettid();
    second = tx.send("b");
    returned = true;
  });
  // The sender is asleep inside send (nothing else of that thread sleeps) before it is checked.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!returned && !sleeping(sender) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(returned.load()) << "a send into a full queue waits";
  // Must come before join(), since the blocked send would otherwise never return.
  rx.close();
  blocked.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "b") << "the refused item is handed back";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("c"));
  EXPECT_EQ(rx.recv_for(1ms).status, util::RecvStatus::Closed) << "queued items were dropped";
}

TEST(Channel, DroppingTheLastReceiverClosesForSenders) {
  auto [tx, rx] = util::make_channel<int>(2);
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ManyProducersAndConsumersDeliverEveryItemOnce) {
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  // Room for 8 items against 8000 sent, so producers often have to wait.
  auto [tx, rx] = util::make_channel<int>(8);
  std::vector<std::thread> threads;
  std::mutex seen_mutex;
  std::multiset<int> seen;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&, rx = rx]() mutable {
      while (auto v = rx.recv()) {
        std::lock_guard lock(seen_mutex);
        seen.insert(*v);
      }
    });
  }
  rx.reset();
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([p, tx = tx]() mutable {
      // Ranges don't overlap: producer 3 sends 6000 to 7999.
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(tx.send(p * kPerProducer + i));
    });
  }
  // Without this the test's own sender would keep the channel open, and the consumers would never
  // see the end.
  tx.reset();
  for (auto& t : threads) t.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPerProducer));
  // The multiset is sorted, so the values must run 0, 1, 2 and so on; a doubled 5 in place of a
  // lost 6 fails here although the size is right.
  int expected = 0;
  for (int v : seen) EXPECT_EQ(v, expected++);
}
