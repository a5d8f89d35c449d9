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

}  // namespace

InvokeResult run_invoke(const std::string& data_home, const std::string& command,
                        const std::string& args_json, const std::vector<std::string>& env,
                        const std::string& stdin_path) {
  std::string tool = std::string(CORVANE_BINARY_DIR) + "/corvane-invoke";
  std::string err_path = data_home + "/.invoke-stderr";
  int out_pipe[2];
  if (::pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "XDG_DATA_HOME=", 14) == 0) continue;
    env_store.emplace_back(*e);
  }
  env_store.push_back("XDG_DATA_HOME=" + data_home);
  for (const auto& e : env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_store = {tool, command, args_json};
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, out_pipe[0]);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!stdin_path.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  pid_t pid;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  if (rc != 0) {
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
    all.push_back(Json::parse(line, nullptr, false));
  }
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
