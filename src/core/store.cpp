#include "core/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

namespace core {

Store::Store(std::filesystem::path path) : path_(std::move(path)) {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  Json parsed = Json::parse(buf.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) copy_ = std::move(parsed);
}

std::optional<Json> Store::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = copy_.find(key);
  if (it == copy_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  copy_[key] = std::move(value);
}

void Store::clear() {
  std::lock_guard lock(mutex_);
  copy_ = Json::object();
}

std::expected<void, std::string> Store::save() {
  std::lock_guard lock(mutex_);
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("failed to create folder: {}", ec.message()));
  std::string text = copy_.dump(2);
  auto tmp = path_;
  tmp += fmt::format(".{}.tmp", ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    off += static_cast<std::size_t>(n);
  }
  bool ok = ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::string(std::strerror(err)));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::shared_ptr<Store> open_store(const std::filesystem::path& dir, const std::string& file_name) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, std::shared_ptr<Store>>();
  auto path = (dir / file_name).lexically_normal();
  std::lock_guard lock(mutex);
  auto& slot = (*stores)[path.string()];
  if (!slot) slot = std::make_shared<Store>(path);
  return slot;
}

}  // namespace core
