#pragma once
// The operation sessions that an operation of this process is still working on.
//
// The stuck-session repair closes sessions left "running" by an earlier process; a session
// whose operation is still running here is not stuck and stays as it is. Every long job
// (compression, folder upload, large upload, HEIC conversion) sets these marks through its
// run object (services/operation/run.hpp): the session is marked live before it is stored
// (so the repair can never see it unmarked in between), and the mark ends once its final
// state is stored, or once the run ends without finishing it (a paused large upload: the
// next repair closes it). A HEIC run, which the page drives across several commands, keeps
// its mark from the start command until the complete or cancel command.
#include <string>
#include <string_view>

namespace services::db {

void mark_session_live(std::string session_id);
void mark_session_ended(std::string_view session_id);
bool is_session_live(std::string_view session_id);

// Marks a session live for the guard's lifetime (one command call).
class LiveSession {
 public:
  explicit LiveSession(std::string session_id);
  ~LiveSession();
  LiveSession(LiveSession&& o) noexcept : id_(std::move(o.id_)), active_(o.active_) { o.active_ = false; }
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;
  LiveSession& operator=(LiveSession&&) = delete;
  const std::string& id() const { return id_; }

 private:
  std::string id_;
  bool active_ = true;
};

}  // namespace services::db
