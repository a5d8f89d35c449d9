#pragma once
// The key-value store facility: one JSON object per file. Each file has one in-memory copy
// per process, loaded at the first open (a missing, unreadable or non-object file leaves
// it empty). Every operation on the copy is atomic under the store's lock; save() writes
// the whole copy, indented by two spaces, to a temporary file "<file>.<pid>.tmp" in the
// same folder and renames it over the file, under the same lock, so concurrent saves never
// lose a key and a crash never leaves half a file. The open removes such temporary files
// of processes that no longer run. A file that could not be read is renamed to
// "<file>.unreadable" (replacing an older one) by the first save, so that what it held is
// never lost.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace core {

class Store {
 public:
  explicit Store(std::filesystem::path path);

  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  void clear();
  // Writes the whole copy to the file, creating the folder when missing.
  std::expected<void, std::string> save();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  Json copy_ = Json::object();
  bool keep_unreadable_ = false;  // the file could not be read: keep it aside at the next save
};

// Opens the store of `file_name` inside `dir`, sharing one copy per resolved path.
std::shared_ptr<Store> open_store(const std::filesystem::path& dir, const std::string& file_name);

}  // namespace core
