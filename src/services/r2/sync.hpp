#pragma once
// Remote metadata sync: learns what an event already holds in the bucket, so that the
// upload's duplicate check recognises files uploaded earlier from any machine.
//
// The sync lists every object under the prefix page by page. Each object's ETag (quotes
// removed) is recorded at once as a known hash of the event, and one metadata lookup
// (HeadObject) per object runs beside the listing, at most `max_lookups` at a time; the
// values of user-metadata entries whose lower-case name contains "hash" or "md5" are
// recorded as further known hashes once the listing is complete, in the order in which
// the lookups finished. All recording happens on the caller's thread, so the store sees
// one writer per sync. The caller stores the returned objects (file_metadata rows).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "services/r2/client.hpp"

namespace core {
class TaskPool;
}

namespace services::r2 {

// The history database's side of a sync.
class KnownHashStore {
 public:
  virtual ~KnownHashStore() = default;
  // Records `hash` as a known hash of `event_id` (insert or ignore). On failure gives the
  // database's error text; the sync logs it and goes on.
  virtual std::expected<void, std::string> insert_hash(const std::string& event_id,
                                                       const std::string& hash) = 0;
};

// One listed object, with what its file_metadata record needs: FileMetadata::new(event_id,
// key, md5_hash, {} (no extracted metadata), size, local_filename, "" (local path),
// last_modified).
struct SyncedObject {
  std::string key;             // empty when the listing gave none
  std::string md5_hash;        // the ETag without its double quotes; empty when none
  std::int64_t size = 0;       // 0 when the listing gave none
  std::string local_filename;  // last component of the key ("/" and "\" both separate)
  std::string last_modified;   // RFC 3339 in UTC ending in "Z"; empty when none
};

struct SyncOptions {
  int page_size = 1000;
  std::size_t max_lookups = 50;
  core::TaskPool* pool = nullptr;  // null: the process-wide pool
};

// Gives the listed objects in listing order, or the failure of a listing request. After a
// failure the ETags of the pages already listed stay recorded; no user-metadata value is,
// and no lookup of the sync is left running. Blocks the calling thread.
std::expected<std::vector<SyncedObject>, Error> sync_remote_metadata(
    const Client& client, const std::string& bucket, const std::string& prefix, const std::string& event_id,
    KnownHashStore& store, const SyncOptions& options = {});

// The listing prefix of an event's folder: the object key of an empty relative path under
// the upload's key rule (services/file/object_key.hpp), so a sync and an upload list the
// same objects: "E1/studio/", and "E1/" for an empty folder.
std::string sync_prefix(std::string_view event_id, std::string_view folder);

struct ObjectHashes {
  std::string event_id;
  std::vector<std::string> values;
};

// One lookup: HeadObject, then the hash values of its user metadata. A failed lookup logs
// "Failed to get metadata for {key}: {error}" at warn level and gives no values.
ObjectHashes fetch_object_metadata(const Client& client, const std::string& bucket, const std::string& key,
                                   const std::string& event_id);

// The values of the entries whose lower-case name contains "hash" or "md5".
std::vector<std::string> hash_values(const UserMetadata& metadata);

// "2024-05-01T10:20:30.000Z" -> "2024-05-01T10:20:30Z"; a non-zero fraction is kept
// without trailing zeros. Text that is not such a time is given back unchanged.
std::string rfc3339_utc(std::string_view listed);

std::string last_path_component(std::string_view key);

}  // namespace services::r2
