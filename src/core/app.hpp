#pragma once
// The application handle that the shell injects into every command: the application data
// folder, the settings stores, the event channel to the page, the task pool, the shared
// state objects, and the seams that tests replace (processor count, clock, event sink).
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/event.hpp"
#include "core/shared_state.hpp"
#include "core/store.hpp"
#include "core/task_pool.hpp"
#include "util/json.hpp"

namespace core {

// Where events to the page go. The window host sends them to every web view; the headless
// tool prints them; tests record them.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual std::expected<void, std::string> emit(const std::string& event, const Json& payload) = 0;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "jpg", "csv"
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;  // pick folders instead of files
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string title;
  std::optional<std::string> default_path;  // a folder, or a proposed file path
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

// The native dialogs (folder and file pickers, message boxes). The window host provides
// them; without one every picker answers "nothing chosen". Every call blocks the calling
// (pool) thread until the user answers; never called on the UI thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  // The chosen paths (one unless `multiple`), or nothing when the user cancelled.
  virtual std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) {
    if (!options.directory || options.multiple) return std::nullopt;
    auto folder = pick_folder(options.title);
    if (!folder) return std::nullopt;
    return std::vector<std::string>{*folder};
  }
  virtual std::optional<std::string> save(const SaveDialogOptions&) { return std::nullopt; }
  // A modal message box with one button; returns when it is closed.
  virtual void message(const std::string& /*title*/, const std::string& /*text*/, MessageKind) {}
  // A modal question with OK and Cancel; true when the user chose OK.
  virtual bool confirm(const std::string& /*title*/, const std::string& /*text*/) { return false; }
};

// Starts programs for the desktop (file manager, default handlers), never waiting for them.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual std::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
  virtual std::expected<void, std::string> reveal_file(const std::filesystem::path& file) = 0;
  // Hands an address (http, https, mailto, tel) to the desktop's default handler.
  virtual std::expected<void, std::string> open_url(const std::string& url) {
    return std::unexpected("no handler for " + url);
  }
};

class App {
 public:
  App();

  // The application data folder; tests point it elsewhere with set_data_dir.
  std::expected<std::filesystem::path, std::string> data_dir() const;
  void set_data_dir(std::filesystem::path dir) { data_dir_override_ = std::move(dir); }
  // Where the data folder comes from when none was set (the platform's per-user folder).
  void set_data_dir_source(std::function<std::expected<std::filesystem::path, std::string>()> fn) {
    data_dir_source_ = std::move(fn);
  }

  // Opens a key-value store by file name inside the application data folder.
  std::expected<std::shared_ptr<Store>, std::string> store(const std::string& file_name) const;

  std::expected<void, std::string> emit(const std::string& event, const Json& payload) const;
  // Sends a declared event with its payload record (core/event.hpp).
  template <EventPayload Payload>
  std::expected<void, std::string> emit(const Event<Payload>& event, const Payload& payload) const {
    return emit(event.name, event_json(event, payload));
  }
  void set_event_sink(std::shared_ptr<EventSink> sink) { events_ = std::move(sink); }

  TaskPool& tasks() const { return *tasks_; }
  void set_task_pool(TaskPool* pool) { tasks_ = pool; }

  SharedState& states() { return states_; }
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

  unsigned processor_count() const { return processors_(); }
  void set_processor_count(std::function<unsigned()> fn) { processors_ = std::move(fn); }

  // Current Unix time in seconds.
  std::int64_t now_unix() const { return clock_(); }
  void set_clock(std::function<std::int64_t()> fn) { clock_ = std::move(fn); }

  // Blocks the calling thread for `d` (retry waits); tests record the waits instead.
  void sleep_for(std::chrono::milliseconds d) const { sleeper_(d); }
  void set_sleeper(std::function<void(std::chrono::milliseconds)> fn) { sleeper_ = std::move(fn); }

  Dialogs* dialogs() const { return dialogs_.get(); }
  void set_dialogs(std::shared_ptr<Dialogs> d) { dialogs_ = std::move(d); }
  Launcher* launcher() const { return launcher_.get(); }
  void set_launcher(std::shared_ptr<Launcher> l) { launcher_ = std::move(l); }

 private:
  std::optional<std::filesystem::path> data_dir_override_;
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir_source_;
  std::shared_ptr<EventSink> events_;
  TaskPool* tasks_;
  SharedState states_;
  std::function<unsigned()> processors_;
  std::function<std::int64_t()> clock_;
  std::function<void(std::chrono::milliseconds)> sleeper_;
  std::shared_ptr<Dialogs> dialogs_;
  std::shared_ptr<Launcher> launcher_;
};

}  // namespace core
