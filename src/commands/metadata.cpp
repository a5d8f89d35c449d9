/*
 * Brings the database in line with what the store holds for one event. The config and event id
 * give a listing prefix; sync_remote_metadata lists the objects under it and is handed a hash
 * store over the open database, and each object returned then becomes one file_metadata row. Both
 * steps work through the same database handle.
 */
#include <fmt/format.h>

#include "commands/registry.hpp"
#include "records/history.hpp"
#include "commands/db.hpp"
#include "services/r2/database_hash_store.hpp"
#include "services/db/database.hpp"
#include "services/r2/client.hpp"
#include "services/r2/config.hpp"
#include "services/r2/sync.hpp"
#include "core/log.hpp"

namespace commands::metadata {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::metadata";

using services::r2::DatabaseHashStore;

struct SyncMetadataArgs {
  std::string config;
  std::string eventId;
};
constexpr auto describe_record(std::type_identity<SyncMetadataArgs>) {
  using describe::member;
  return describe::record("SyncMetadataArgs", member("config", &SyncMetadataArgs::config),
                          member("eventId", &SyncMetadataArgs::eventId));
}

// Lists the event's objects in the store and records their hashes and file_metadata rows.
std::expected<void, std::string> sync_metadata(Context& c, SyncMetadataArgs& a) {
  auto config = services::r2::read_r2_config(a.config);
  if (!config) return std::unexpected(config.error());
  const std::string& event_id = a.eventId;
  auto client = services::r2::create_r2_client(*config);
  std::string prefix = services::r2::sync_prefix(event_id, config->folder);
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());

  // Built over *db, which the loop below uses again, so db has to outlive it and must not be moved
  // away.
  DatabaseHashStore hashes(*db);
  auto objects = services::r2::sync_remote_metadata(client, config->bucket, prefix, event_id, hashes);
  if (!objects)
    return std::unexpected(fmt::format("Failed to list folder contents: {}", objects.error().to_string()));
  core::log::info(kLog, "Found {} items in R2", objects->size());

  for (auto& o : *objects) {
    // The strings are moved out of each object, so after this only its size may still be read.
    auto record = records::FileMetadata::create(event_id, std::move(o.key), std::move(o.md5_hash), {}, o.size,
                                                std::move(o.local_filename), "", std::move(o.last_modified),
                                                c.app.now_unix());
    // The first failed insert ends the command. No transaction is opened here: if the third of
    // five inserts fails, the first two rows have already been handed over and the last two are
    // not tried.
    if (auto stored = db->insert_file_metadata(record); !stored)
      return std::unexpected(stored.error().message);
  }
  return {};
}

}  // namespace

void register_commands(Registry& r) { r.add("sync_metadata", RunMode::Task, sync_metadata); }

}  // namespace commands::metadata
