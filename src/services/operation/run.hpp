#pragma once
// The run object of one long job (a folder upload, a large upload, a HEIC conversion run, a
// compression run): the job's operation session from its start to its final state, the
// job's cancel and pause flags, and the one way its progress reaches the page.
//
// The command makes the run with the job's flags and its database; the job's service opens
// the session, records each file's outcome and finishes it. Opening marks the session live
// before storing it, so the stuck-session repair never sees it unmarked; the mark ends once
// the final state is stored, or when the run goes without being finished (an unfinished
// session is then left to the next repair). A job that the page drives across several
// commands keeps the mark past one call (`keep_live`) and finishes the session later
// through a run reopened from its stored id.
//
// Thread safety: `record`, `record_all`, `emit`, the flag reads and `now` may be called from
// any thread of the job; opening, counting and finishing belong to the thread that runs it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/app.hpp"
#include "core/state.hpp"
#include "records/history.hpp"
#include "services/db/database.hpp"
#include "util/json.hpp"

namespace services::operation {

// The flags that stop a job. A job that cannot be paused keeps the default pause flag,
// which nothing sets.
struct Flags {
  state::SharedFlag cancel = state::new_shared_flag();
  state::SharedFlag pause = state::new_shared_flag();
};

// What the final status of a finished job is decided on.
struct Ending {
  std::uint32_t succeeded = 0;
  std::uint32_t failed = 0;
  bool stage_failed = false;  // a stage of the job ended in an error of its own
};

// The one status rule: "cancelled" when the job was cancelled; "failed" when a stage failed
// or when files failed and none succeeded; otherwise "completed".
records::SessionStatus final_status(bool cancelled, const Ending& ending);

// The fields of a new session; the id, the start time and the status are the run's.
struct SessionFields {
  std::optional<std::string> event_id = std::nullopt;
  std::optional<std::string> input_folder = std::nullopt;
  std::optional<std::string> output_folder = std::nullopt;
  std::optional<std::string> config = std::nullopt;  // JSON text; never carries credentials
  std::uint32_t total_files = 0;
};

class OperationRun {
 public:
  OperationRun(const core::App& app, services::db::Database db, Flags flags = {});
  ~OperationRun();
  OperationRun(OperationRun&& o) noexcept;
  OperationRun(const OperationRun&) = delete;
  OperationRun& operator=(const OperationRun&) = delete;
  OperationRun& operator=(OperationRun&&) = delete;

  // Makes the session (fresh id, started now, running), marks it live, then stores it.
  // Err: the database's error text; the run keeps the session and its mark either way, so
  // a job may go on without a stored session.
  std::expected<void, std::string> open(records::OperationType type, SessionFields fields);

  // A stored session, to be finished by a later command of a job the page drives. When it
  // is of type `owner`, the run takes over the live mark that the opening run kept, and
  // ends it once it has stored the session's final state; a session of another type keeps
  // the mark its own job holds. Err: the database's error text, or "Session not found: {id}".
  static std::expected<OperationRun, std::string> reopen(const core::App& app, services::db::Database db,
                                                         const std::string& session_id,
                                                         records::OperationType owner);

  // Keeps the live mark after this run goes: the page goes on with the job, and a reopened
  // run ends the mark.
  void keep_live() { keep_mark_ = true; }

  const std::string& session_id() const { return session_.session_id; }
  // The session as the run holds it; the job sets its counts and metadata here.
  records::OperationSession& session() { return session_; }
  const records::OperationSession& session() const { return session_; }
  const services::db::Database& db() const { return db_; }
  const core::App& app() const { return *app_; }
  std::int64_t now() const { return app_->now_unix(); }

  bool cancelled() const { return flags_.cancel->load(); }
  bool paused() const { return flags_.pause->load(); }
  const state::SharedFlag& cancel_flag() const { return flags_.cancel; }
  const state::SharedFlag& pause_flag() const { return flags_.pause; }

  // Stores one file's outcome, or several in one commit. Err: the database's error text.
  std::expected<void, std::string> record(const records::OperationFile& file) const;
  std::expected<void, std::string> record_all(const std::vector<records::OperationFile>& files) const;

  // Sends one progress event of the job to the page. Err: the event sink's text.
  std::expected<void, std::string> emit(const std::string& event, const Json& payload) const;
  template <core::EventPayload Payload>
  std::expected<void, std::string> emit(const core::Event<Payload>& event, const Payload& payload) const {
    return emit(event.name, core::event_json(event, payload));
  }

  // Sets the session's four counts from its stored file rows, or, while it has none, from
  // the job's own figures.
  void count_files(std::uint32_t total, std::uint32_t succeeded, std::uint32_t failed, std::uint32_t skipped);

  // The failure text most of the session's failed rows share, with its count; none while no
  // failed row carries one, or when the rows cannot be read.
  std::optional<records::FailureReason> top_failure() const;

  // Applies the status rule (the cancel flag and `ending`), stores the session with its end
  // time and ends the live mark. Answers the status, or the database's error text.
  std::expected<records::SessionStatus, std::string> finish(const Ending& ending);
  // Stores the session with `status` and its end time, for a job whose end the page states.
  std::expected<void, std::string> finish_as(records::SessionStatus status);
  // Stores the session's counts and metadata while it stays running (a paused job: the next
  // repair closes it) and ends the live mark.
  std::expected<void, std::string> leave_running();

 private:
  std::expected<void, std::string> store_final();
  void end_mark();

  const core::App* app_;
  services::db::Database db_;
  Flags flags_;
  records::OperationSession session_;
  bool marked_ = false;     // this run holds a live mark of the session
  bool keep_mark_ = false;  // the mark outlives this run
};

}  // namespace services::operation
