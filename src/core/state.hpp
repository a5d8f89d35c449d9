#pragma once
// The seven shared state objects. Each is created once at start-up, registered with the
// shell and handed to every command that declares it. Their cells are shared by reference
// counting, so a command can hand copies to the threads and tasks it starts.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace state {

// A cell guarded by its own lock. Locks are held only for a copy or a store.
template <class T>
class Cell {
 public:
  explicit Cell(T initial) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  // Holds the lock while `fn` works on the value (for taking several cells in order).
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(value_);
  }
  std::mutex& mutex() const { return mutex_; }
  T& unsafe_value() { return value_; }

 private:
  mutable std::mutex mutex_;
  T value_;
};

using SharedFlag = std::shared_ptr<std::atomic<bool>>;

inline SharedFlag new_shared_flag() { return std::make_shared<std::atomic<bool>>(false); }
inline void reset_cancel_flag(const SharedFlag& f) { f->store(false, std::memory_order_seq_cst); }
inline void set_cancel_flag(const SharedFlag& f) { f->store(true, std::memory_order_seq_cst); }

struct DownloadProgress {
  static constexpr const char* kTypeName = "lumenpost_lib::state::DownloadProgress";
  // Taken in the order fraction, downloaded, expected when more than one is held.
  std::shared_ptr<Cell<float>> fraction = std::make_shared<Cell<float>>(0.0f);
  std::shared_ptr<Cell<std::uint32_t>> downloaded = std::make_shared<Cell<std::uint32_t>>(0);
  std::shared_ptr<Cell<std::uint32_t>> expected = std::make_shared<Cell<std::uint32_t>>(0);
};

struct DownloadState {
  static constexpr const char* kTypeName = "lumenpost_lib::state::DownloadState";
  std::shared_ptr<Cell<std::optional<std::string>>> auth_token =
      std::make_shared<Cell<std::optional<std::string>>>(std::nullopt);
  std::shared_ptr<Cell<std::optional<std::string>>> destination_folder =
      std::make_shared<Cell<std::optional<std::string>>>(std::nullopt);

  void set_auth_token(std::string token) { auth_token->set(std::move(token)); }
  void set_destination_folder(std::string folder) { destination_folder->set(std::move(folder)); }
  std::optional<std::string> get_destination_folder() const { return destination_folder->get(); }
};

struct DownloadCancelFlag {
  static constexpr const char* kTypeName = "lumenpost_lib::state::DownloadCancelFlag";
  SharedFlag flag = new_shared_flag();
};
struct CompressionCancelFlag {
  static constexpr const char* kTypeName = "lumenpost_lib::state::CompressionCancelFlag";
  SharedFlag flag = new_shared_flag();
};
struct LargeUploadCancelFlag {
  static constexpr const char* kTypeName = "lumenpost_lib::state::LargeUploadCancelFlag";
  SharedFlag flag = new_shared_flag();
};
struct LargeUploadPauseFlag {
  static constexpr const char* kTypeName = "lumenpost_lib::state::LargeUploadPauseFlag";
  SharedFlag flag = new_shared_flag();
};

}  // namespace state

namespace commands::upload {
// The cancel flag of the upload commands, declared with them.
struct CancelFlag {
  static constexpr const char* kTypeName = "lumenpost_lib::commands::upload::CancelFlag";
  state::SharedFlag flag = state::new_shared_flag();
};
}  // namespace commands::upload
