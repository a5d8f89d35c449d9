/*
 * Offers three commands: compressing a discovered set of files into a folder, cancelling that
 * work, and reporting totals from the stored history. A compression run clears the shared cancel
 * flag, loads the settings, opens the database and hands all of it to the pipeline through an
 * OperationRun. The cancel command touches nothing but that flag, which lives in the application
 * state and is the only link between the two. After the pipeline returns, the completion event
 * goes out first, and only then are history failures turned into an error.
 */
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/db.hpp"
#include "commands/registry.hpp"
#include "commands/settings.hpp"
#include "records/discovery.hpp"
#include "services/compression/pipeline.hpp"
#include "services/compression/results.hpp"
#include "services/db/database.hpp"
#include "services/operation/run.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace commands::compression {
namespace {

constexpr std::string_view kLog = "lumenpost_lib::commands::compression";
namespace svc = services::compression;

constexpr core::Event<svc::CompressionSummary> kCompleteEvent{"compression-complete"};

struct CompressFolderFastArgs {
  records::FileDiscoveryResult fileDiscovery;
  std::string outputFolder;
};
// The type_identity argument carries only a type, so this overload is chosen without building an
// args object. The strings must follow the member names when a field is renamed.
constexpr auto describe_record(std::type_identity<CompressFolderFastArgs>) {
  using A = CompressFolderFastArgs;
  using describe::member;
  return describe::record("CompressFolderFastArgs", member("fileDiscovery", &A::fileDiscovery, Unique{}),
                          member("outputFolder", &A::outputFolder, describe::Path{}));
}

// Errors come back as text. Files that fail to compress do not make the command fail; they are
// counted in the returned result.
std::expected<svc::CompressionResult, std::string> compress_folder_fast(Context& c,
                                                                        CompressFolderFastArgs& a) {
  auto cancel = c.app.state<state::CompressionCancelFlag>()->flag;
  // Must come before any other work: a request left over from an earlier run would stop this one
  // at the check below, and clearing later could wipe out a new request.
  state::reset_cancel_flag(cancel);
  // Taken out of the arguments so that the file list can be moved on into the pipeline rather than
  // copied.
  auto discovery = std::move(a.fileDiscovery);
  const std::string& output_folder = a.outputFolder;

  auto config = settings::load(c.app, settings::kCompression);
  if (!config) return std::unexpected(config.error());
  core::log::info(kLog, "Starting optimized compression of {} files with quality: {}", discovery.total_count,
                  config->jpeg_quality);
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());

  // Nothing to do counts as success with zero counts. No folder is created and no completion event
  // is sent, but settings and database errors have already been reported above.
  if (discovery.files.empty()) {
    auto empty = svc::make_result(0, 0, 0, 0, 0);
    empty.average_compression_ratio = 0.0;
    return empty;
  }
  std::error_code ec;
  // An existing folder is not an error here. The error_code form reports failures as a value
  // instead of throwing.
  std::filesystem::create_directories(output_folder, ec);
  if (ec) return std::unexpected(fmt::format("Failed to create output directory: {}", ec.message()));
  // Catches a request that arrived since the flag was cleared, before any file is handed to the
  // pipeline.
  if (cancel->load()) return std::unexpected(std::string("Compression was cancelled before starting"));

  svc::PipelineSettings settings;
  settings.threads = config->max_concurrent_compression;
  settings.jpeg_quality = config->jpeg_quality;
  settings.keep_metadata = config->keep_metadata;
  settings.progressive = config->progressive;
  // The run takes over the database handle, so db must not be used after this line. It shares the
  // flag that cancel_compression sets.
  services::operation::OperationRun op(c.app, std::move(*db), {.cancel = cancel});
  auto run = svc::run_compression_pipeline(std::move(discovery.files), output_folder, settings, op);
  if (!run) return std::unexpected(fmt::format("Failed to start compression threads: {}", run.error()));
  const auto& history = run->history;

  // The summary counts this run's rows alone, the compressed files the history could not
  // take included; rows that another run writes meanwhile are not this run's.
  if (auto sent = op.emit(kCompleteEvent, svc::get_session_stats(history.totals)); !sent)
    return std::unexpected(sent.error());
  if (!history.unrecorded.empty()) {
    // Without their rows the next run compresses these files again: never a success.
    const std::size_t n = history.unrecorded.size();
    // One file gives "for 1 compressed file: ...; the compressed file was kept", three give "for 3
    // compressed files: ...; the compressed files were kept".
    auto text = fmt::format("Failed to record history for {} compressed {}: {}; the compressed {} kept", n,
                            n == 1 ? "file" : "files", history.error, n == 1 ? "file was" : "files were");
    core::log::error(kLog, "{}", text);
    return std::unexpected(std::move(text));
  }
  const auto& result = run->result;
  core::log::info(kLog, "Compression completed: {} successful, {} failed, {:.1f}% average compression",
                  result.successful, result.failed, result.average_compression_ratio);
  return result;
}

// Sets the flag and returns without waiting for a run to stop. With no run active the flag stays
// set until the next compress_folder_fast clears it.
void cancel_compression(Context& c, NoArgs&) {
  state::set_cancel_flag(c.app.state<state::CompressionCancelFlag>()->flag);
  core::log::info(kLog, "Compression cancellation requested - all pipelines will stop gracefully");
}

// Opens its own handle and derives the figures from stored totals, so it needs no run in progress.
std::expected<svc::CompressionPerformanceStats, std::string> get_compression_performance_stats(Context& c,
                                                                                               NoArgs&) {
  auto db = commands::open_db(c.app);
  if (!db) return std::unexpected(db.error());
  auto stats = db->get_compression_stats();
  if (!stats) return std::unexpected(stats.error().message);
  return svc::make_performance_stats(stats->total_compressions, stats->successful_compressions,
                                     stats->total_input_size, stats->total_compressed_size);
}

}  // namespace

void register_commands(Registry& r) {
  r.add("compress_folder_fast", RunMode::Task, compress_folder_fast);
  r.add("cancel_compression", RunMode::Task, cancel_compression);
  r.add("get_compression_performance_stats", RunMode::Task, get_compression_performance_stats);
  r.event(svc::kProgressEvent);
  r.event(kCompleteEvent);
}

}  // namespace commands::compression
