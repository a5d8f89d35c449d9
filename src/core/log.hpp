#pragma once
// The logging facade. Every line goes to standard output and to the log file, in the form
//   [YYYY-MM-DD][HH:MM:SS][target][LEVEL] message
// with the time in UTC. Targets are module paths, "lumenpost_lib::<module path>".
// Safe to call from any thread; lines are never interleaved.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace core::log {

enum class Level { Error, Warn, Info, Debug };

std::string_view level_name(Level level);

// Formats one line without its trailing newline.
std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, Level level,
                        std::string_view message);

// Opens "<dir>/<product>.log" for appending, creating the folder. A file larger than
// 40,000 bytes at this moment is deleted first and a new one begun; the size is not
// tested again while the process runs. Safe to call again (reopens).
void open_file(const std::filesystem::path& dir, std::string_view product);

// Standard output is on by default; the headless tool sends log lines to standard error.
enum class Console { Stdout, Stderr, Off };
void set_console(Console console);

void write(Level level, std::string_view target, std::string_view message);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// A sink for tests: while it lives, every record written is also kept here.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // True when some record's message contains `text` (and, if given, has that level).
  bool contains(std::string_view text) const;
  bool contains(Level level, std::string_view text) const;

 private:
  std::unique_ptr<std::vector<Record>> store_;
};

}  // namespace core::log
