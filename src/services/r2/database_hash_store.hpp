#pragma once
// The known-hash store of a metadata sync backed by the history database's hash_metadata table.
#include <expected>
#include <string>

#include "services/db/database.hpp"
#include "services/r2/sync.hpp"

namespace services::r2 {

class DatabaseHashStore final : public KnownHashStore {
 public:
  explicit DatabaseHashStore(const services::db::Database& db) : db_(db) {}
  std::expected<void, std::string> insert_hash(const std::string& event_id,
                                               const std::string& hash) override {
    auto r = db_.insert_hash(event_id, hash);
    if (!r) return std::unexpected(r.error().message);
    return {};
  }

 private:
  const services::db::Database& db_;
};

}  // namespace services::r2
