#pragma once
// The application handle that the shell injects into every command: the application data
// folder, the settings stores, the event channel to the page, the task pool, the shared
// state objects, and the seams that tests replace (processor count, clock, event sink).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shell/state_registry.hpp"
#include "shell/store.hpp"
#include "shell/task_pool.hpp"
#include "util/json.hpp"

namespace shell {

// Where events to the page go. The window host sends them to every web view; the headless
// tool prints them; tests record them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(const std::string& event, const Json& payload) = 0;
};

// The native dialogs (folder and file pickers, message boxes). The window host provides
// them; without one every picker answers "nothing chosen".
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Blocks the calling (pool) thread until the user answers; never called on the UI thread.
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
};

// Starts programs for the desktop (file manager, default handlers), never waiting for them.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
};

class App {
 public:
  App();

  // The application data folder; tests point it elsewhere with set_data_dir.
  std::expected<std::filesystem::path, std::string> data_dir() const;
  void set_data_dir(std::filesystem::path dir) { data_dir_override_ = std::move(dir); }

  // Opens a key-value store by file name inside the application data folder.
  std::expected<std::shared_ptr<Store>, std::string> store(const std::string& file_name) const;

  std::expected<void, std::string> emit(const std::string& event, const Json& payload) const;
  void set_event_sink(std::shared_ptr<EventSink> sink) { events_ = std::move(sink); }

  TaskPool& tasks() const { return *tasks_; }
  void set_task_pool(TaskPool* pool) { tasks_ = pool; }

  StateRegistry& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

  unsigned processor_count() const { return processors_(); }
  void set_processor_count(std::function<unsigned()> fn) { processors_ = std::move(fn); }

  // Current Unix time in seconds.
  std::int64_t now_unix() const { return clock_(); }
  void set_clock(std::function<std::int64_t()> fn) { clock_ = std::move(fn); }

  Dialogs* dialogs() const { return dialogs_.get(); }
  void set_dialogs(std::shared_ptr<Dialogs> d) { dialogs_ = std::move(d); }
  Launcher* launcher() const { return launcher_.get(); }
  void set_launcher(std::shared_ptr<Launcher> l) { launcher_ = std::move(l); }

 private:
  std::optional<std::filesystem::path> data_dir_override_;
  std::shared_ptr<EventSink> events_;
  TaskPool* tasks_;
  StateRegistry states_;
  std::function<unsigned()> processors_;
  std::function<std::int64_t()> clock_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace shell
