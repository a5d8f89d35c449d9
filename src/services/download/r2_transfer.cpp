/*
 * Talks to the object store for a run and puts bodies on disk. One client, built with the cancel
 * flag, first lists the keys; then, per key, a file already on disk may be checked, and otherwise
 * the body is fetched through a sink that the client calls back as bytes arrive. The sink writes
 * to a temporary file, and only its commit gives the data the final name. Errors come back as
 * text, with a run's stop marked apart from real failures so that the caller does not retry it.
 * Two signals end work early: the cancel flag inside the client and the stop token inside the
 * sink.
 */
#include "services/download/r2_transfer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <system_error>

#include "core/log.hpp"
#include "services/file/scan.hpp"
#include "util/posix.hpp"
#include "util/temp_file.hpp"

namespace services::download::r2 {
namespace {

namespace fs = std::filesystem;
using services::r2::GetObjectError;

std::string fs_message(const std::error_code& ec) { return util::os_error_text(ec.value()); }

// Writes a body into a temporary file beside the target, made at the first byte (or at
// the end for an empty body), and refuses further bytes once the run stops.
class TempFileSink : public http::Sink {
 public:
  TempFileSink(fs::path target, const std::stop_token& stop) : target_(std::move(target)), stop_(stop) {}

  bool begin() override { return !stopped() && open(); }

  // A stalled transfer that sends nothing still ends within a second of the stop.
  bool keep_going() override { return !stopped(); }

  // Needs a begin() that succeeded first, as file_ is used here without a check.
  bool write(const char* p, std::size_t n) override {
    if (stopped()) return false;
    if (std::fwrite(p, 1, n, file_->stream()) != n) {
      write_error_ = fs_message(util::errno_code(errno != 0 ? errno : EIO));
      return false;
    }
    return true;
  }

  // Renames the complete file onto the target.
  std::expected<void, std::string> commit() {
    // With no file yet, the body was empty and the target still has to come into being. If opening
    // fails here, create_error_ is set; if the rename fails, it stays empty, and the caller words
    // its message by that difference.
    if (!file_ && !open()) return std::unexpected(create_error_);
    auto done = file_->commit();
    // Dropping the handle on both paths means that a failed commit also leaves no temporary file
    // behind.
    file_.reset();
    if (!done) return std::unexpected(fs_message(done.error()));
    return {};
  }

  bool was_stopped() const { return was_stopped_; }
  const std::string& create_error() const { return create_error_; }
  const std::string& write_error() const { return write_error_; }

 private:
  // Latches: once a callback has seen the stop, the answer stays true. A stop that comes after the
  // last callback is not recorded, so a body that is already whole is still committed.
  bool stopped() {
    if (stop_.stop_requested()) was_stopped_ = true;
    return was_stopped_;
  }
  bool open() {
    // Being in the target's own directory keeps the later rename within one filesystem.
    auto f = util::TempFile::create_beside(target_);
    if (!f) {
      create_error_ = fs_message(f.error());
      return false;
    }
    file_.emplace(std::move(*f));
    return true;
  }

  fs::path target_;
  std::stop_token stop_;
  std::optional<util::TempFile> file_;  // removed with its name unless committed
  bool was_stopped_ = false;
  std::string create_error_;
  std::string write_error_;
};

}  // namespace

services::r2::Client create_download_client(const std::string& endpoint, const std::string& access_key_id,
                                            const std::string& secret_access_key,
                                            const std::string& session_token,
                                            const state::SharedFlag& cancel) {
  services::r2::R2Config config;
  config.endpoint = endpoint;
  config.access_key = access_key_id;
  config.secret_key = secret_access_key;
  config.session_token = session_token;
  services::r2::ClientOptions options;
  // Requests made through this client watch the same flag as the run, including listings and size
  // checks, which have no sink to stop them.
  options.cancel = cancel;
  return services::r2::Client(config, options);
}

// Keys keep the order of the prefixes and, within one, of the pages. Overlapping prefixes list a
// key twice, and both entries stay. One failed page discards the whole result, so the caller never
// works from a partial list.
std::expected<std::vector<std::string>, std::string> list_image_keys(const services::r2::Client& client,
                                                                     const std::string& bucket,
                                                                     const std::vector<std::string>& paths) {
  std::vector<std::string> keys;
  for (const auto& prefix : paths) {
    core::log::info(kTransferLog, "Listing objects in bucket '{}' with prefix '{}'", bucket, prefix);
    // Built anew for each prefix, so a continuation token never carries over from the previous
    // one.
    services::r2::ListObjectsRequest req;
    req.bucket = bucket;
    req.prefix = prefix;
    for (;;) {
      auto page = client.list_objects_v2(req);
      if (!page) return std::unexpected(fmt::format("Failed to list objects: {}", page.error().short_text()));
      for (const auto& object : page->objects)
        if (!object.key.empty() && services::file::is_supported_image(object.key)) keys.push_back(object.key);
      if (!page->is_truncated) break;
      // A truncated page without a token cannot be followed: the objects after it are
      // unknown, so this listing has failed rather than ended.
      if (!page->next_continuation_token || page->next_continuation_token->empty())
        return std::unexpected(fmt::format(
            "Failed to list objects: the listing of '{}' was cut short without a continuation token",
            prefix));
      req.continuation_token = page->next_continuation_token;
    }
  }
  return keys;
}

// True means keep the file, false means download it. An error is not final: unless the run was
// cancelled, the caller logs it and downloads the object anyway.
std::expected<bool, std::string> check_existing_file(const services::r2::Client& client,
                                                     const std::string& bucket, const std::string& key,
                                                     const fs::path& local, bool verify_file_size) {
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) return false;
  // Without size checking, existence alone is enough, and no request is sent.
  if (!verify_file_size) {
    core::log::debug(kTransferLog, "File exists, skipping: {}", local.string());
    return true;
  }
  std::error_code ec;
  auto local_size = fs::file_size(local, ec);
  if (ec) return std::unexpected(fmt::format("Failed to get local file metadata: {}", fs_message(ec)));
  auto head = client.head_object(bucket, key);
  if (!head)
    return std::unexpected(fmt::format("Failed to head object '{}': {}", key, head.error().short_text()));
  // A missing or negative length counts as 0, so a local file with content does not match and is
  // fetched again.
  auto remote_size = static_cast<std::uint64_t>(std::max<std::int64_t>(head->content_length.value_or(0), 0));
  if (remote_size == local_size) {
    core::log::debug(kTransferLog, "File exists with matching size, skipping: {}", local.string());
    return true;
  }
  core::log::info(kTransferLog, "File exists but size mismatch (local: {}, remote: {}), re-downloading: {}",
                  local_size, remote_size, local.string());
  return false;
}

std::expected<void, TransferFailure> download_object_to_file(const services::r2::Client& client,
                                                             const std::string& bucket,
                                                             const std::string& key, const fs::path& local,
                                                             const std::stop_token& stop) {
  // Failures built here have `stopped` false, so the caller counts them as a used attempt and may
  // try again.
  auto fail = [](std::string text) { return std::unexpected(TransferFailure{std::move(text), false}); };
  if (local.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(local.parent_path(), ec);
    if (ec) return fail(fmt::format("Failed to create directory: {}", fs_message(ec)));
  }
  core::log::debug(kTransferLog, "Downloading {} to {}", key, local.string());
  TempFileSink sink(local, stop);
  auto got = client.get_object_to_sink(bucket, key, sink);
  // Must come before the look at `got`: a callback refused because of the stop also makes the
  // transfer fail, and would otherwise be reported as a file error with an empty text.
  if (sink.was_stopped()) return std::unexpected(TransferFailure{{}, true});
  if (!got) {
    const GetObjectError& e = got.error();
    switch (e.stage) {
      case GetObjectError::Stage::Request:
        return fail(fmt::format("Failed to get object '{}': {}", key, e.error.short_text()));
      case GetObjectError::Stage::ReadBody:
        return fail(fmt::format("Failed to read response body: {}", e.error.message));
      case GetObjectError::Stage::CreateFile:
      case GetObjectError::Stage::WriteFile:
        // The sink's own text decides between the two messages, whichever of the two stages the
        // client reported.
        if (!sink.create_error().empty())
          return fail(fmt::format("Failed to create file: {}", sink.create_error()));
        return fail(fmt::format("Failed to write to file: {}", sink.write_error()));
    }
  }
  // Returning before this point destroys the sink and its temporary file with it, so an older file
  // at `local` is left as it was.
  if (auto done = sink.commit(); !done) {
    if (!sink.create_error().empty()) return fail(fmt::format("Failed to create file: {}", done.error()));
    return fail(fmt::format("Failed to write to file: {}", done.error()));
  }
  core::log::debug(kTransferLog, "Successfully downloaded {} to {}", key, local.string());
  return {};
}

}  // namespace services::download::r2
