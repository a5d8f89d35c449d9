#pragma once
// A bounded multi-producer multi-consumer channel for pipeline stages.
//
//   auto [tx, rx] = util::make_channel<Item>(5000);
//
// Senders and receivers are handles on one shared queue. Copying a handle adds a holder;
// destroying one removes it. The channel closes for receivers when the last sender is gone
// (items already queued are still delivered), and for senders when the last receiver is gone
// or a receiver calls close() (queued items are dropped, blocked senders wake and fail).
//
// send() waits while the queue is full; recv() waits while it is empty and open;
// recv_for() waits at most the given time. All waits wake on close.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace util {

namespace channel_detail {

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  std::mutex mutex;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders wait here
  std::deque<T> queue;
  std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  bool receiver_closed = false;  // no receiver will ever take an item again

  void add_sender() {
    std::lock_guard lock(mutex);
    ++senders;
  }
  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) not_empty.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(mutex);
    ++receivers;
  }
  void close_receiving() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex);
      receiver_closed = true;
      dropped.swap(queue);  // items are destroyed outside the lock
    }
    not_full.notify_all();
    not_empty.notify_all();
  }
  void drop_receiver() {
    bool last;
    {
      std::lock_guard lock(mutex);
      last = --receivers == 0;
    }
    if (last) close_receiving();
  }
};

}  // namespace channel_detail

// What a timed receive saw.
enum class RecvStatus { Item, Timeout, Closed };

template <class T>
struct Received {
  RecvStatus status;
  std::optional<T> item;  // present exactly when status is Item
};

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.state_) {}
  Sender(Sender&& o) noexcept : state_(std::move(o.state_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() { reset(); }

  // Waits while the queue is full. Hands the item back when no receiver will take it.
  std::expected<void, T> send(T item) {
    if (!state_) return std::unexpected(std::move(item));
    std::unique_lock lock(state_->mutex);
    state_->not_full.wait(lock,
                          [&] { return state_->receiver_closed || state_->queue.size() < state_->capacity; });
    if (state_->receiver_closed) return std::unexpected(std::move(item));
    state_->queue.push_back(std::move(item));
    lock.unlock();
    state_->not_empty.notify_one();
    return {};
  }

  // True once every receiver is gone or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_closed;
  }

  // Gives up this handle (the last one closes the channel for receivers).
  void reset() {
    if (state_) {
      state_->drop_sender();
      state_.reset();
    }
  }

 private:
  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> s) : state_(std::move(s)) {
    if (state_) state_->add_receiver();
  }
  Receiver(const Receiver& o) : Receiver(o.state_) {}
  Receiver(Receiver&& o) noexcept : state_(std::move(o.state_)) {}
  Receiver& operator=(Receiver o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Receiver() { reset(); }

  // Waits for an item; nothing once the channel is closed and drained.
  std::optional<T> recv() {
    auto r = wait([](auto& cv, auto& lock, auto pred) {
      cv.wait(lock, pred);
      return true;
    });
    return std::move(r.item);
  }

  // Waits at most `timeout` for an item.
  template <class Rep, class Period>
  Received<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    return wait([&](auto& cv, auto& lock, auto pred) { return cv.wait_for(lock, timeout, pred); });
  }

  // Closes the channel from the receiving side for every holder: queued items are dropped
  // and senders fail from now on.
  void close() {
    if (state_) state_->close_receiving();
  }

  void reset() {
    if (state_) {
      state_->drop_receiver();
      state_.reset();
    }
  }

 private:
  template <class Wait>
  Received<T> wait(Wait&& wait_fn) {
    if (!state_) return {RecvStatus::Closed, std::nullopt};
    std::unique_lock lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0 || state_->receiver_closed; };
    if (!wait_fn(state_->not_empty, lock, ready)) return {RecvStatus::Timeout, std::nullopt};
    if (state_->queue.empty()) return {RecvStatus::Closed, std::nullopt};
    T item = std::move(state_->queue.front());
    state_->queue.pop_front();
    lock.unlock();
    state_->not_full.notify_one();
    return {RecvStatus::Item, std::move(item)};
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

// A new channel holding at most `capacity` items (at least 1), with one sender and one
// receiver handle.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace util
