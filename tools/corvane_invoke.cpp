// corvane-invoke COMMAND ['JSON-ARGS' | @FILE | -]
// Runs one invoke through the real dispatcher without a window. The arguments are the JSON
// text itself, "@FILE" to read that text from a file, or "-" to read it from standard
// input: one command-line argument holds at most 128 KiB, less than a discovery of many
// files takes. (No JSON text begins with "@" or is "-" alone.) Each event the command
// sends is printed as one line {"event": NAME, "payload": ...}; the answer is the last
// line, {"ok": true, "value": ...} or {"ok": false, "error": TEXT}. Log lines go to
// standard error. Exits 0 on an answer of success, 1 otherwise (2 on a usage error or
// unreadable arguments file). The application data folder comes from XDG_DATA_HOME, as in
// the app.
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "commands/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/allocator.hpp"
#include "shell/startup.hpp"

namespace {

std::mutex g_out;
std::FILE* g_json = stdout;  // the JSON lines; everything else written to stdout goes to stderr

void print_line(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fwrite(line.data(), 1, line.size(), g_json);
  std::fputc('\n', g_json);
  std::fflush(g_json);
}

class PrintingSink final : public core::EventSink {
 public:
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) override {
    print_line("{\"event\": " + Json(event).dump() +
               ", \"payload\": " + payload.dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
    return {};
  }
};

std::chrono::seconds env_seconds(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v && *v) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (end && *end == '\0' && n > 0) return std::chrono::seconds(n);
  }
  return std::chrono::seconds(fallback);
}

// The JSON text of the arguments: given inline, read from "@FILE", or from standard input for "-".
std::optional<std::string> argument_text(const char* arg) {
  std::string_view a(arg);
  if (a != "-" && !a.starts_with('@')) return std::string(a);
  std::FILE* in = a == "-" ? stdin : std::fopen(arg + 1, "rb");
  if (!in) {
    std::fprintf(stderr, "corvane-invoke: cannot open %s: %s\n", arg + 1, std::strerror(errno));
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  bool failed = std::ferror(in);
  if (in != stdin) std::fclose(in);
  if (failed) {
    std::fprintf(stderr, "corvane-invoke: cannot read %s\n", a == "-" ? "standard input" : arg + 1);
    return std::nullopt;
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  platform::tune_allocator();
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: corvane-invoke COMMAND ['JSON-ARGS' | @FILE | -]\n"
                 "  the arguments as JSON text (default {}), or @FILE to read that text from FILE,\n"
                 "  or - to read it from standard input\n");
    return 2;
  }
  auto args_text = argument_text(argc == 3 ? argv[2] : "{}");
  if (!args_text) return 2;
  // Some services print diagnostics to standard output; the JSON lines keep their own
  // descriptor so that nothing else is mixed into them.
  if (int json_fd = ::dup(STDOUT_FILENO); json_fd >= 0) {
    if (std::FILE* f = ::fdopen(json_fd, "w")) {
      g_json = f;
      ::dup2(STDERR_FILENO, STDOUT_FILENO);
    }
  }
  core::log::set_console(core::log::Console::Stderr);
  static core::App app;
  app.set_event_sink(std::make_shared<PrintingSink>());
  shell::configure(app);
  static commands::Dispatcher dispatcher(app);

  std::mutex m;
  std::condition_variable cv;
  std::optional<commands::Answer> answer;
  commands::Call call{argv[1], std::move(*args_text), [&](commands::Answer a) {
                        std::lock_guard lock(m);
                        if (answer) return;  // the time limit already decided the answer
                        answer = std::move(a);
                        cv.notify_all();
                      }};
  if (!dispatcher.invoke_handler(call)) {
    std::lock_guard lock(m);
    answer = std::unexpected("Command " + std::string(argv[1]) + " not found");
  }
  commands::Answer final_answer;
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, env_seconds("CORVANE_INVOKE_TIMEOUT", 3600), [&] { return answer.has_value(); }))
      answer = std::unexpected(std::string("corvane-invoke: no answer within the time limit"));
    final_answer = *answer;
  }
  // Tasks the command started, detached ones included, finish before the process ends.
  app.tasks().wait_idle(env_seconds("CORVANE_INVOKE_DRAIN", 60));
  const auto& a = final_answer;
  if (a)
    print_line("{\"ok\": true, \"value\": " + a->dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
  else
    print_line("{\"ok\": false, \"error\": " +
               Json(a.error()).dump(-1, ' ', false, Json::error_handler_t::replace) + "}");
  std::fflush(nullptr);
  std::_Exit(a ? 0 : 1);
}
