/*
 * Forks and execs one program, then reaps it with wait4, whose rusage covers that child and the
 * descendants it waited for; getrusage(RUSAGE_CHILDREN) would add up the children reaped before it
 * too.
 */
#include "child_figures.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace testsupport {

ChildFigures measure_child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& out_path, const std::string& err_path) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("AWS_CA_BUNDLE");
    // putenv keeps the pointer instead of a copy, which is enough here because `env` lives until
    // the exec.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = err_path == out_path ? out : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
    if (err >= 0) ::dup2(err, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::_Exit(127);
  }
  ChildFigures figures;
  int status = 0;
  rusage ru{};
  if (pid > 0 && ::wait4(pid, &status, 0, &ru) == pid) {
    // A child killed by signal 9 gives 128 + 9 = 137; a failed exec gives the 127 above.
    figures.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    figures.cpu_s =
        ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
    // Linux counts ru_maxrss in KiB: 204800 becomes 200.
    figures.peak_rss_mb = ru.ru_maxrss / 1024.0;
  }
  figures.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return figures;
}

}  // namespace testsupport
