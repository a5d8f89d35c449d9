/*
 * Formats log records and hands each to the console, the log file and the live captures under one
 * mutex, which keeps lines whole and in the same order everywhere. These sinks sit in one
 * process-wide object that open_file and set_console change while the program runs, and that a
 * Capture joins for its lifetime.
 */
#include "core/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <system_error>

namespace core::log {
namespace {

constexpr std::uintmax_t kMaxLogFileBytes = 40'000;

struct Sinks {
  std::mutex mutex;
  std::FILE* file = nullptr;
  Console console = Console::Stdout;
  // Borrowed pointers to vectors owned by live Capture objects; each destructor takes its pointer
  // out before the vector is freed.
  std::vector<std::vector<Record>*> captures;
};

Sinks& sinks() {
  static Sinks* s = new Sinks();  // never destroyed: threads may log during exit
  return *s;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
  }
  return "INFO";
}

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target, level_name(level), message);
}

void open_file(const std::filesystem::path& dir, std::string_view product) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto path = dir / (std::string(product) + ".log");
  auto size = std::filesystem::file_size(path, ec);
  // A missing file sets `ec` and skips the test; one of exactly 40,000 bytes is kept.
  if (!ec && size > kMaxLogFileBytes) std::filesystem::remove(path, ec);
  std::FILE* f = std::fopen(path.c_str(), "ae");
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (s.file) std::fclose(s.file);
  // If fopen failed this is null: the previous file is already closed, and write skips the file
  // until a later open succeeds.
  s.file = f;
}

void set_console(Console console) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.console = console;
}

void write(Level level, std::string_view target, std::string_view message) {
  // Formatting happens before the lock to keep the locked part short, so lines from two threads
  // can land slightly out of time order.
  std::string line = format_line(std::chrono::system_clock::now(), target, level, message);
  line.push_back('\n');
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (s.console == Console::Stdout) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  } else if (s.console == Console::Stderr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  if (s.file) {
    std::fwrite(line.data(), 1, line.size(), s.file);
    std::fflush(s.file);
  }
  for (auto* c : s.captures) c->push_back(Record{level, std::string(target), std::string(message)});
}

Capture::Capture() : store_(std::make_unique<std::vector<Record>>()) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  s.captures.push_back(store_.get());
}

Capture::~Capture() {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  std::erase(s.captures, store_.get());
}

std::vector<Record> Capture::records() const {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  // Returns a copy made under the lock, because write may be appending from another thread; both
  // contains overloads search such a copy.
  return *store_;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& r : records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

bool Capture::contains(Level level, std::string_view text) const {
  for (const auto& r : records())
    if (r.level == level && r.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace core::log
