/*
 * Carries one stored session through its life. open() or reopen() fills session_, record() and
 * record_all() write file rows, count_files() turns those rows into session counts, and finish(),
 * finish_as() and leave_running() all end in store_final(). A live mark runs beside the session:
 * marked_ says whether this object holds it, keep_mark_ whether the destructor leaves it alone.
 * Database errors come back as message text, except in count_files() and top_failure(), which fall
 * back instead.
 */
#include "services/operation/run.hpp"

#include <fmt/format.h>

#include "services/db/live_sessions.hpp"

namespace services::operation {

records::SessionStatus final_status(bool cancelled, const Ending& ending) {
  using records::SessionStatus;
  // Cancelling outranks the counts. Otherwise 3 failed and 0 succeeded gives Failed, 3 failed and
  // 1 succeeded gives Completed, and so does a job with no files at all.
  if (cancelled) return SessionStatus::Cancelled;
  if (ending.stage_failed || (ending.failed != 0 && ending.succeeded == 0)) return SessionStatus::Failed;
  return SessionStatus::Completed;
}

// Only the address of `app` is kept, so the App must outlive the run and any run moved from it.
OperationRun::OperationRun(const core::App& app, services::db::Database db, Flags flags)
    : app_(&app), db_(std::move(db)), flags_(std::move(flags)) {}

OperationRun::OperationRun(OperationRun&& o) noexcept
    : app_(o.app_),
      db_(std::move(o.db_)),
      flags_(std::move(o.flags_)),
      session_(std::move(o.session_)),
      marked_(o.marked_),
      keep_mark_(o.keep_mark_) {
  // The mark moves with the session; otherwise the destructor of the moved-from run would end it a
  // second time.
  o.marked_ = false;
}

OperationRun::~OperationRun() {
  if (!keep_mark_) end_mark();
}

void OperationRun::end_mark() {
  // Clearing marked_ makes a second call do nothing, so store_final() and the destructor can both
  // call this.
  if (!marked_) return;
  services::db::mark_session_ended(session_.session_id);
  marked_ = false;
}

std::expected<void, std::string> OperationRun::open(records::OperationType type, SessionFields fields) {
  // A run opened again first gives up the mark of its earlier session, while session_ still has
  // that id.
  end_mark();
  session_ =
      records::OperationSession::create(type, std::move(fields.event_id), std::move(fields.input_folder),
                                        std::move(fields.output_folder), std::move(fields.config), now());
  session_.total_files = fields.total_files;
  services::db::mark_session_live(session_.session_id);
  marked_ = true;
  if (auto stored = db_.create_operation_session(session_); !stored)
    return std::unexpected(stored.error().message);
  return {};
}

std::expected<OperationRun, std::string> OperationRun::reopen(const core::App& app, services::db::Database db,
                                                              const std::string& session_id,
                                                              records::OperationType owner) {
  auto found = db.get_session(session_id);
  if (!found) return std::unexpected(found.error().message);
  // Two layers: the outer one is a failed query, the inner one a query that found no row.
  if (!*found) return std::unexpected(fmt::format("Session not found: {}", session_id));
  // The run gets new flags of its own, so a cancel raised on the opening run's flag does not reach
  // finish() here.
  OperationRun run(app, std::move(db));
  run.session_ = std::move(**found);
  // The mark is the opening run's: it ends here once the final state is stored, and stays
  // when storing fails.
  run.marked_ = run.session_.operation_type == owner;
  // The destructor then leaves the mark alone, so only a successful store_final() ends it.
  run.keep_mark_ = true;
  return run;
}

std::expected<void, std::string> OperationRun::record(const records::OperationFile& file) const {
  if (auto stored = db_.insert_operation_file(file); !stored) return std::unexpected(stored.error().message);
  return {};
}

std::expected<void, std::string> OperationRun::record_all(
    const std::vector<records::OperationFile>& files) const {
  if (files.empty()) return {};
  if (auto stored = db_.insert_operation_files(files); !stored)
    return std::unexpected(stored.error().message);
  return {};
}

std::expected<void, std::string> OperationRun::emit(const std::string& event, const Json& payload) const {
  return app_->emit(event, payload);
}

std::optional<records::FailureReason> OperationRun::top_failure() const {
  // Reads the count held in session_, so count_files() has to run first or the job has to set
  // failed_files itself.
  if (session_.failed_files == 0) return std::nullopt;
  auto top = db_.most_frequent_failure(session_.session_id);
  return top ? *top : std::nullopt;
}

void OperationRun::count_files(std::uint32_t total, std::uint32_t succeeded, std::uint32_t failed,
                               std::uint32_t skipped) {
  auto count = [&](std::string_view status, std::uint32_t fallback) {
    auto n = db_.count_session_files_by_status(session_.session_id, status);
    // A count that cannot be read is replaced by the job's own figure for that status alone.
    return n ? *n : fallback;
  };
  const std::uint32_t n_success = count("success", succeeded);
  const std::uint32_t n_failed = count("failed", failed);
  const std::uint32_t n_skipped = count("skipped", skipped);
  if (n_success + n_failed + n_skipped == 0) {
    session_.total_files = total;
    session_.successful_files = succeeded;
    session_.failed_files = failed;
    session_.skipped_files = skipped;
  } else {
    // The total is the sum of the rows, not `total`: rows of 6, 1 and 0 give 7 even when the job
    // passed 10.
    session_.total_files = n_success + n_failed + n_skipped;
    session_.successful_files = n_success;
    session_.failed_files = n_failed;
    session_.skipped_files = n_skipped;
  }
}

std::expected<void, std::string> OperationRun::store_final() {
  if (auto stored = db_.update_operation_session(session_); !stored)
    return std::unexpected(stored.error().message);
  end_mark();
  return {};
}

std::expected<records::SessionStatus, std::string> OperationRun::finish(const Ending& ending) {
  const auto status = final_status(cancelled(), ending);
  if (auto stored = finish_as(status); !stored) return std::unexpected(stored.error());
  return status;
}

std::expected<void, std::string> OperationRun::finish_as(records::SessionStatus status) {
  using records::SessionStatus;
  const std::int64_t end = now();
  switch (status) {
    case SessionStatus::Completed: session_.complete(end); break;
    case SessionStatus::Failed: session_.fail(end); break;
    case SessionStatus::Cancelled: session_.cancel(end); break;
    // No end time is set on this path.
    case SessionStatus::Running: return leave_running();
  }
  return store_final();
}

std::expected<void, std::string> OperationRun::leave_running() { return store_final(); }

}  // namespace services::operation
