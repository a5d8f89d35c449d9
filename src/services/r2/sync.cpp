/*
 * Lists an event's objects page by page and gathers hashes from two sources: ETags go to the store
 * while the pages are read, and user-metadata hashes come from head requests run on a task pool.
 * The listing thread and the workers meet in a shared Lookups, where keys go in and results come
 * out under one mutex. Only the listing thread touches the store, so it first waits for the
 * workers and then writes what they found. The remaining functions bring keys, times and metadata
 * into the form that is recorded.
 */
#include "services/r2/sync.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "services/file/object_key.hpp"
#include "util/text.hpp"

namespace services::r2 {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::services::r2";

// Shared by the sync and its lookup workers. Workers take keys from `pending`; the sync
// starts a new worker whenever keys wait and fewer than `max` run. Lives until the last
// worker is done, so a sync that ends early can leave without waiting for them.
struct Lookups {
  Client client;
  std::string bucket;
  std::string event_id;
  std::size_t max = 50;

  // Guards the members declared below it. Those above are set at construction and read by the
  // workers without the lock.
  std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::string> pending;
  std::vector<ObjectHashes> finished;  // in finishing order
  // Raised by the sync before it spawns a worker, lowered by the worker as it leaves, so it also
  // counts workers that have not begun to run.
  std::size_t active = 0;
  bool cancelled = false;

  Lookups(Client c, std::string b, std::string e, std::size_t m)
      : client(std::move(c)), bucket(std::move(b)), event_id(std::move(e)), max(m) {}
};

void lookup_worker(const std::shared_ptr<Lookups>& s) {
  for (;;) {
    std::string key;
    {
      std::lock_guard g(s->mutex);
      // Finding the queue empty and lowering `active` happen under one lock. A key pushed later
      // therefore meets the lower count and can get a new worker; with two separate locks it could
      // be left with nobody to take it.
      if (s->cancelled || s->pending.empty()) {
        --s->active;
        s->idle.notify_all();
        return;
      }
      key = std::move(s->pending.front());
      s->pending.pop_front();
    }
    std::optional<ObjectHashes> r;
    // A throw leaving the loop would skip the lowering of `active`, and the sync would wait on
    // `idle` for ever. The request itself runs without the lock, so lookups can overlap.
    try {
      r = fetch_object_metadata(s->client, s->bucket, key, s->event_id);
    } catch (...) {
      // An abnormal end of one lookup is passed over.
    }
    std::lock_guard g(s->mutex);
    // Stored before the worker can come round to lower `active`; once that count is 0, every
    // result is in `finished`.
    if (r) s->finished.push_back(std::move(*r));
  }
}

}  // namespace

std::string sync_prefix(std::string_view event_id, std::string_view folder) {
  return services::file::build_object_key(event_id, folder, "");
}

std::string last_path_component(std::string_view key) {
  // "E1/studio\a.jpg" gives "a.jpg"; a key ending in a separator gives an empty name.
  auto pos = key.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? key : key.substr(pos + 1));
}

std::vector<std::string> hash_values(const UserMetadata& metadata) {
  std::vector<std::string> out;
  for (const auto& [name, value] : metadata) {
    std::string n = util::ascii_lower(name);
    if (n.find("hash") != std::string::npos || n.find("md5") != std::string::npos) out.push_back(value);
  }
  return out;
}

std::string rfc3339_utc(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.fff]Z
  auto digits = [&](std::size_t from, std::size_t n) {
    if (t.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
      if (t[i] < '0' || t[i] > '9') return false;
    return true;
  };
  // The size test stands before the fixed positions are read and also makes t[19] valid below.
  // Only the shape is checked: month 13 passes.
  if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) && t[7] == '-' && digits(8, 2) &&
        (t[10] == 'T' || t[10] == 't') && digits(11, 2) && t[13] == ':' && digits(14, 2) && t[16] == ':' &&
        digits(17, 2)))
    return std::string(t);
  std::string out(t.substr(0, 19));
  out[10] = 'T';
  std::size_t i = 19;
  std::string fraction;
  if (t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') fraction.push_back(t[i++]);
  }
  // Exactly one character, the Z, may be left. A time with an offset such as "+02:00" goes back
  // unchanged, while ".120Z" ends up as ".12Z".
  if (i + 1 != t.size() || (t[i] != 'Z' && t[i] != 'z')) return std::string(t);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (!fraction.empty()) out += "." + fraction;
  return out + "Z";
}

ObjectHashes fetch_object_metadata(const Client& client, const std::string& bucket, const std::string& key,
                                   const std::string& event_id) {
  ObjectHashes out{event_id, {}};
  auto head = client.head_object(bucket, key);
  if (!head) {
    core::log::warn(kLog, "Failed to get metadata for {}: {}", key, head.error().to_string());
    return out;
  }
  out.values = hash_values(head->metadata);
  return out;
}

std::expected<std::vector<SyncedObject>, Error> sync_remote_metadata(
    const Client& client, const std::string& bucket, const std::string& prefix, const std::string& event_id,
    KnownHashStore& store, const SyncOptions& options) {
  core::TaskPool& pool = options.pool ? *options.pool : core::TaskPool::shared();
  // At least one worker is allowed: with 0 none would start, the queue would never empty and the
  // final wait would not end.
  auto lookups =
      std::make_shared<Lookups>(client, bucket, event_id, std::max<std::size_t>(1, options.max_lookups));
  std::vector<SyncedObject> records;
  std::optional<std::string> token;
  for (;;) {
    auto page = client.list_objects_v2({bucket, prefix, options.page_size, token});
    if (!page) {
      // Lookups still waiting are dropped; those in flight finish their request first, so
      // nothing of this sync runs after it has ended.
      std::unique_lock lock(lookups->mutex);
      lookups->cancelled = true;
      lookups->pending.clear();
      lookups->idle.wait(lock, [&] { return lookups->active == 0; });
      return std::unexpected(page.error());
    }
    for (const auto& o : page->objects) {
      SyncedObject r;
      r.key = o.key;
      if (o.etag) std::remove_copy(o.etag->begin(), o.etag->end(), std::back_inserter(r.md5_hash), '"');
      r.size = o.size.value_or(0);
      r.local_filename = last_path_component(o.key);
      if (o.last_modified) r.last_modified = rfc3339_utc(*o.last_modified);
      if (auto ok = store.insert_hash(event_id, r.md5_hash); !ok)
        core::log::warn(kLog, "Failed to insert etag hash metadata: {}", ok.error());
      std::size_t to_start = 0;
      {
        std::lock_guard g(lookups->mutex);
        lookups->pending.push_back(r.key);
        if (lookups->active < lookups->max) {
          // Counted here and not in the worker, so that a burst of keys cannot start more than
          // `max` and the final wait cannot see 0 before a spawned worker runs.
          ++lookups->active;
          to_start = 1;
        }
      }
      // The lambda holds its own shared pointer, which keeps Lookups alive for the worker.
      if (to_start) pool.spawn("fetch_object_metadata", [lookups] { lookup_worker(lookups); });
      records.push_back(std::move(r));
    }
    if (!page->next_continuation_token) break;  // the truncation flag is not consulted
    token = page->next_continuation_token;
  }

  std::vector<ObjectHashes> finished;
  {
    std::unique_lock lock(lookups->mutex);
    // Both conditions are needed: the queue is already empty while the last lookups are still in
    // flight.
    lookups->idle.wait(lock, [&] { return lookups->pending.empty() && lookups->active == 0; });
    finished = std::move(lookups->finished);
  }
  for (const auto& f : finished)
    for (const auto& v : f.values)
      if (auto ok = store.insert_hash(f.event_id, v); !ok)
        core::log::warn(kLog, "Failed to insert user metadata hash: {}", ok.error());
  return records;
}

}  // namespace services::r2
