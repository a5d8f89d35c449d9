#pragma once
// The paths the page may read and write through the fs facility. It starts empty; files and
// folders enter it when the user picks them in a dialog and stay until the process ends.
// Every path is resolved (symbolic links followed, "." and ".." removed) both when it is
// added and when it is checked, so neither a link nor ".." leads out of a picked folder.
// Thread-safe.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace shell {

class FsScope {
 public:
  void allow_file(const std::filesystem::path& file);
  // A folder is allowed with the entries directly inside it, or with everything below it
  // when `recursive`.
  void allow_folder(const std::filesystem::path& folder, bool recursive);

  bool is_allowed(const std::filesystem::path& path) const;

  // The resolved form of a path, as the checks compare it.
  static std::filesystem::path resolve(const std::filesystem::path& path);

 private:
  struct Folder {
    std::filesystem::path path;
    bool recursive;
  };
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  std::vector<Folder> folders_;
};

}  // namespace shell
