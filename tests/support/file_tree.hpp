#pragma once
// A temporary folder tree for tests of folder walks: files, folders and links made with
// plain system calls (names are byte strings, so names that are not UTF-8 work too).
#include <functional>
#include <string>

namespace testing_support {

class FileTree {
 public:
  FileTree();  // a new empty folder below the system's temporary folder, mode 0755
  ~FileTree();
  FileTree(const FileTree&) = delete;
  FileTree& operator=(const FileTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates the file (and its missing parent folders) holding `content`.
  void file(const std::string& rel, const std::string& content = "x");
  void folder(const std::string& rel);
  // A symbolic link at `rel` whose target text is `target` (taken as is).
  void link(const std::string& target, const std::string& rel);
  void chmod(const std::string& rel, unsigned mode);

 private:
  std::string root_;
};

// Runs `fn` in a child process that the file permissions bind. Root reads every folder
// whatever its mode through two capabilities (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH); the
// child drops them, so it stays root, owner of the test's files, and a folder of mode 000
// is as closed to it as to any user. Threads the child starts inherit the reduced set, and
// programs it runs do not regain the two. The fork copies no worker of the shared task pool:
// once this process has started it, commands that run on it are run in the child through
// corvane-invoke (run_invoke).
// Answers what `fn` returned; a child that fails to run answers "child failed", one that
// cannot drop the capabilities answers kCannotDropPrivileges.
inline constexpr const char* kCannotDropPrivileges = "cannot drop privileges";
std::string run_unprivileged(const std::function<std::string()>& fn);

}  // namespace testing_support
