#include "services/db/live_sessions.hpp"

#include <map>
#include <mutex>

namespace services::db {
namespace {

// A count per id, so that two marks of one id (a command and a helper it calls) need two ends.
struct Live {
  std::mutex mutex;
  std::map<std::string, int, std::less<>> ids;
};
Live& live() {
  static Live l;
  return l;
}

}  // namespace

void mark_session_live(std::string session_id) {
  auto& l = live();
  std::lock_guard lock(l.mutex);
  ++l.ids[std::move(session_id)];
}

void mark_session_ended(std::string_view session_id) {
  auto& l = live();
  std::lock_guard lock(l.mutex);
  auto it = l.ids.find(session_id);
  if (it != l.ids.end() && --it->second <= 0) l.ids.erase(it);
}

bool is_session_live(std::string_view session_id) {
  auto& l = live();
  std::lock_guard lock(l.mutex);
  return l.ids.find(session_id) != l.ids.end();
}

LiveSession::LiveSession(std::string session_id) : id_(std::move(session_id)) { mark_session_live(id_); }

LiveSession::~LiveSession() {
  if (active_) mark_session_ended(id_);
}

}  // namespace services::db
