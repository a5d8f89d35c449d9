/*
 * Launches corvane-invoke with posix_spawn and turns its output lines into JSON values. Both entry
 * points build the child through spawn_tool(); start_invoke() hands back the pid at once, while
 * run_invoke() reads the output pipe to its end, reaps the child and then splits the text.
 * Standard error goes to a file, so there is only one pipe to read and the child cannot stall on a
 * second.
 */
#include "invoke_tool.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {
namespace {

// An interrupted read is retried; another error ends the loop like end of file, with the text read
// so far.
std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Starts the tool with XDG_DATA_HOME set to `data_home`, its standard output on `out_fd`
// (`close_fd` closed in the child), its standard error written to `err_path` and its
// standard input read from `stdin_path` when one is given. Answers the child's pid, or -1
// when it cannot be started.
pid_t spawn_tool(const std::string& data_home, const std::string& command, const std::string& args_json,
                 const std::vector<std::string>& env, int out_fd, int close_fd, const std::string& err_path,
                 const std::string& stdin_path) {
  std::string tool = std::string(CORVANE_BINARY_DIR) + "/corvane-invoke";
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    // 14 is the length of the name with its equals sign. The inherited entry is left out because a
    // lookup would find it before the new one.
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) == 0) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("XDG_DATA_HOME=" + data_home);
  for (const auto& e : env) env_store.push_back(e);
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since a later push_back could move the
  // strings.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store = {tool, command, args_json};
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The actions run in the order added. dup2 clears close-on-exec on the copy, so a descriptor
  // opened with O_CLOEXEC still serves as standard output.
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&fa, close_fd);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!stdin_path.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

}  // namespace

pid_t start_invoke(const std::string& data_home, const std::string& command, const std::string& args_json) {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) throw std::runtime_error("cannot open /dev/null");
  pid_t pid = spawn_tool(data_home, command, args_json, {}, null_fd, -1, "/dev/null", {});
  ::close(null_fd);
  if (pid < 0) throw std::runtime_error("cannot start corvane-invoke");
  return pid;
}

InvokeResult run_invoke(const std::string& data_home, const std::string& command,
                        const std::string& args_json, const std::vector<std::string>& env,
                        const std::string& stdin_path) {
  // The name is fixed, so runs at the same time need different data homes.
  std::string err_path = data_home + "/.invoke-stderr";
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = spawn_tool(data_home, command, args_json, env, out_pipe[1], out_pipe[0], err_path, stdin_path);
  ::close(out_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start corvane-invoke");
  }
  std::string out = read_all(out_pipe[0]);
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);

  InvokeResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::istringstream lines(out);
  std::string line;
  std::vector<Json> all;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    // With exceptions off, a line that is not JSON becomes a discarded value; as the last line it
    // makes ok() false.
    all.push_back(Json::parse(line, nullptr, false));
  }
  // Three lines give two events and the answer; no output leaves the answer null.
  if (!all.empty()) {
    r.answer = all.back();
    all.pop_back();
  }
  r.events = std::move(all);
  int efd = ::open(err_path.c_str(), O_RDONLY);
  if (efd >= 0) {
    r.stderr_text = read_all(efd);
    ::close(efd);
  }
  ::unlink(err_path.c_str());
  return r;
}

}  // namespace testing_support
