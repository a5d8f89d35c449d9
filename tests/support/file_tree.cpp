/*
 * Builds scratch trees with raw system calls and runs a function in a forked child that file modes
 * bind. The FileTree calls that create entries first make the missing parents, and a failed call
 * throws with its errno number. run_unprivileged() carries the function's string back through a
 * pipe, while the exit status tells success from failure.
 */
#include "file_tree.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "temp_dir.hpp"

namespace testing_support {
namespace {

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::to_string(errno));
}

// Makes each prefix that ends before a slash: /t/a/b gives /t and /t/a, not b. Folders that exist
// already are accepted.
void make_parents(const std::string& path) {
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    std::string p = path.substr(0, i);
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) check(false, "mkdir " + p);
  }
}

// Drops the capabilities that let root past file modes from this thread's effective and
// permitted sets (a process may always lower its own), and from its bounding set, so that a
// program it runs does not get them back.
bool drop_file_mode_override() {
  // Dropping from the bounding set needs CAP_SETPCAP, so a process without it answers false here.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
    // The sets span two 32-bit words; capabilities 1 and 2 are both bits of word 0.
    const auto bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

FileTree::FileTree() : root_(make_temp_folder("corvane-tree").string()) {
  check(::chmod(root_.c_str(), 0755) == 0, "chmod root");
}

FileTree::~FileTree() { remove_temp_folder(root_); }

void FileTree::file(const std::string& rel, const std::string& content) {
  auto p = path(rel);
  make_parents(p);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  check(fd >= 0, "open " + p);
  check(::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()), "write");
  ::close(fd);
}

void FileTree::folder(const std::string& rel) {
  // The added slash makes make_parents() create the last component too.
  auto p = path(rel) + "/";
  make_parents(p);
}

void FileTree::link(const std::string& target, const std::string& rel) {
  auto p = path(rel);
  make_parents(p);
  check(::symlink(target.c_str(), p.c_str()) == 0, "symlink " + p);
}

void FileTree::chmod(const std::string& rel, unsigned mode) {
  check(::chmod(path(rel).c_str(), mode) == 0, "chmod " + rel);
}

std::string run_unprivileged(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "child failed";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed";
  if (pid == 0) {
    ::close(p[0]);
    // Exit code 3 is kept for this case. _exit skips the exit handlers and stdio buffers copied
    // from the parent.
    if (!drop_file_mode_override()) ::_exit(3);
    std::string out = fn();
    const char* d = out.data();
    std::size_t left = out.size();
    while (left > 0) {
      ssize_t n = ::write(p[1], d, left);
      if (n <= 0) ::_exit(4);
      d += n;
      left -= static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  // Reads to the end before waiting: a child with more output than the pipe holds would otherwise
  // block in write and never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) return kCannotDropPrivileges;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

}  // namespace testing_support
