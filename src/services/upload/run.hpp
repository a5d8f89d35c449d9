#pragma once
// What the stages and workers of one upload run share (internal to services/upload).
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "services/upload/pipeline.hpp"
#include "util/channel.hpp"

namespace services::upload {

inline constexpr std::string_view kPipelineLog = "lumenpost_lib::services::upload_pipeline";
inline constexpr std::string_view kCommandLog = "lumenpost_lib::commands::upload";

// One run's shared context. The application and the run object outlive the run: the driver
// waits for every task it started before it returns.
struct Run {
  const services::operation::OperationRun& op;  // the session, the cancel flag, the events
  const core::App& app;
  std::string event_id;
  std::string session_id;
  std::string bucket;
  std::string folder;
  services::db::Database db;
  records::UploadConfig settings;
  services::r2::Client client;
  mutable PipelineCounters counters;  // moved by every task of the run

  bool cancelled() const { return op.cancelled(); }
  std::int64_t now() const { return op.now(); }
  void progress(std::optional<std::string> file, std::string_view stage) const {
    emit_pipeline_progress(op, counters, std::move(file), stage);
  }
  // Writes a per-file outcome; a failure is only logged.
  void record(const records::OperationFile& file) const;
};

// One line, or several joined by newlines, on standard output in one write (diagnostics
// meant for the console, not the log).
void console_line(std::string_view line);

// Runs `fn` on the pool. The future gives "" when it returned, or the text of what it threw.
std::future<std::string> spawn_joinable(core::TaskPool& pool, std::string name, std::function<void()> fn);

// The per-file bodies run by the workers of the processing and upload stages.
void process_file(const Run& run, records::FileInfoV2 entry, util::Sender<ProcessedFile>& check_queue);
void upload_file(Run& run, ProcessedFile record);

}  // namespace services::upload
