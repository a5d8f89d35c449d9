#include "records/settings.hpp"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "util/json_read.hpp"

namespace records {

using json_read::assign;
using json_read::Field;
using json_read::invalid_type;
using json_read::read_struct;

const char* to_string(ThreadingMode mode) {
  switch (mode) {
    case ThreadingMode::Conservative: return "Conservative";
    case ThreadingMode::Balanced: return "Balanced";
    case ThreadingMode::Aggressive: return "Aggressive";
    case ThreadingMode::Custom: return "Custom";
  }
  return "Balanced";
}

namespace {
constexpr const char* kModeNames[] = {"Conservative", "Balanced", "Aggressive", "Custom"};

std::expected<ThreadingMode, std::string> mode_by_name(const std::string& s) {
  for (int i = 0; i < 4; ++i)
    if (s == kModeNames[i]) return static_cast<ThreadingMode>(i);
  return std::unexpected(fmt::format(
      "unknown variant `{}`, expected one of `Conservative`, `Balanced`, `Aggressive`, `Custom`",
      s));
}
}  // namespace

std::expected<ThreadingMode, std::string> read_threading_mode(const Json& v) {
  if (v.is_string()) return mode_by_name(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1)
      return std::unexpected(json_read::invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto mode = mode_by_name(it.key());
    if (!mode) return mode;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return mode;
  }
  return std::unexpected(invalid_type(v, "enum ThreadingMode"));
}

std::uint64_t clamp_count(std::uint64_t n, std::uint64_t lo, std::uint64_t hi) {
  if (n < lo) n = lo;
  if (n > hi) n = hi;
  return n;
}

AppSettings AppSettings::defaults(unsigned processors) {
  return AppSettings{processors, clamp_count(processors, 2, 10), 30};
}

EnhancedCompressionConfig EnhancedCompressionConfig::defaults(unsigned processors) {
  EnhancedCompressionConfig c;
  c.max_concurrent_compression = clamp_count(processors, 4, 6);
  return c;
}

Json to_json(const AppSettings& r) {
  Json j = Json::object();
  j["cpu_cores"] = r.cpu_cores;
  j["max_concurrent_operations"] = r.max_concurrent_operations;
  j["cleanup_retention_days"] = r.cleanup_retention_days;
  return j;
}

Json to_json(const UploadConfig& r) {
  Json j = Json::object();
  j["threading_mode"] = to_string(r.threading_mode);
  j["max_concurrent_uploads"] = r.max_concurrent_uploads;
  j["retry_attempts"] = r.retry_attempts;
  j["retry_delay_ms"] = r.retry_delay_ms;
  return j;
}

Json to_json(const DownloadConfig& r) {
  Json j = Json::object();
  j["threading_mode"] = to_string(r.threading_mode);
  j["max_concurrent_downloads"] = r.max_concurrent_downloads;
  j["retry_attempts"] = r.retry_attempts;
  j["retry_delay_ms"] = r.retry_delay_ms;
  j["skip_existing_files"] = r.skip_existing_files;
  j["verify_file_size"] = r.verify_file_size;
  return j;
}

Json to_json(const EnhancedCompressionConfig& r) {
  Json j = Json::object();
  j["threading_mode"] = to_string(r.threading_mode);
  j["jpeg_quality"] = r.jpeg_quality;
  j["keep_metadata"] = r.keep_metadata;
  j["progressive"] = r.progressive;
  j["max_concurrent_compression"] = r.max_concurrent_compression;
  return j;
}

Json to_json(const LargeUploadSettings& r) {
  Json j = Json::object();
  j["chunk_size_mb"] = r.chunk_size_mb ? Json(*r.chunk_size_mb) : Json(nullptr);
  j["parallel_parts"] = r.parallel_parts;
  j["max_concurrent_files"] = r.max_concurrent_files;
  j["retry_attempts"] = r.retry_attempts;
  j["auto_resume_on_network"] = r.auto_resume_on_network;
  j["stale_session_days"] = r.stale_session_days;
  return j;
}

Json to_json(const HeicConversionConfig& r) {
  Json j = Json::object();
  j["quality"] = r.quality;
  j["parallel_conversions"] = r.parallel_conversions;
  j["output_format"] = r.output_format;
  return j;
}

std::expected<AppSettings, std::string> read_app_settings(const Json& v) {
  AppSettings r;
  const Field fields[] = {
      {"cpu_cores", [&](const Json& x) { return assign(r.cpu_cores, json_read::read_usize(x)); }},
      {"max_concurrent_operations",
       [&](const Json& x) { return assign(r.max_concurrent_operations, json_read::read_usize(x)); }},
      {"cleanup_retention_days",
       [&](const Json& x) { return assign(r.cleanup_retention_days, json_read::read_u64(x)); },
       true},
  };
  if (auto e = read_struct(v, "AppSettings", fields, 2)) return std::unexpected(*e);
  return r;
}

std::expected<UploadConfig, std::string> read_upload_config(const Json& v) {
  UploadConfig r;
  const Field fields[] = {
      {"threading_mode", [&](const Json& x) { return assign(r.threading_mode, read_threading_mode(x)); }},
      {"max_concurrent_uploads",
       [&](const Json& x) { return assign(r.max_concurrent_uploads, json_read::read_usize(x)); }},
      {"retry_attempts", [&](const Json& x) { return assign(r.retry_attempts, json_read::read_u32(x)); }},
      {"retry_delay_ms", [&](const Json& x) { return assign(r.retry_delay_ms, json_read::read_u64(x)); }},
  };
  if (auto e = read_struct(v, "UploadConfig", fields, 4)) return std::unexpected(*e);
  return r;
}

std::expected<DownloadConfig, std::string> read_download_config(const Json& v) {
  DownloadConfig r;
  const Field fields[] = {
      {"threading_mode", [&](const Json& x) { return assign(r.threading_mode, read_threading_mode(x)); }},
      {"max_concurrent_downloads",
       [&](const Json& x) { return assign(r.max_concurrent_downloads, json_read::read_usize(x)); }},
      {"retry_attempts", [&](const Json& x) { return assign(r.retry_attempts, json_read::read_u32(x)); }},
      {"retry_delay_ms", [&](const Json& x) { return assign(r.retry_delay_ms, json_read::read_u64(x)); }},
      {"skip_existing_files",
       [&](const Json& x) { return assign(r.skip_existing_files, json_read::read_bool(x)); }},
      {"verify_file_size", [&](const Json& x) { return assign(r.verify_file_size, json_read::read_bool(x)); }},
  };
  if (auto e = read_struct(v, "DownloadConfig", fields, 6)) return std::unexpected(*e);
  return r;
}

std::expected<EnhancedCompressionConfig, std::string> read_compression_config(const Json& v) {
  EnhancedCompressionConfig r;
  const Field fields[] = {
      {"threading_mode", [&](const Json& x) { return assign(r.threading_mode, read_threading_mode(x)); }},
      {"jpeg_quality", [&](const Json& x) { return assign(r.jpeg_quality, json_read::read_u32(x)); }},
      {"keep_metadata", [&](const Json& x) { return assign(r.keep_metadata, json_read::read_bool(x)); }},
      {"progressive", [&](const Json& x) { return assign(r.progressive, json_read::read_bool(x)); }},
      {"max_concurrent_compression",
       [&](const Json& x) { return assign(r.max_concurrent_compression, json_read::read_usize(x)); }},
  };
  if (auto e = read_struct(v, "EnhancedCompressionConfig", fields, 5)) return std::unexpected(*e);
  return r;
}

std::expected<LargeUploadSettings, std::string> read_large_upload_settings(const Json& v) {
  LargeUploadSettings r;
  const Field fields[] = {
      {"chunk_size_mb",
       [&](const Json& x) -> std::optional<std::string> {
         if (x.is_null()) {
           r.chunk_size_mb.reset();
           return std::nullopt;
         }
         auto n = json_read::read_u64(x);
         if (!n) return n.error();
         r.chunk_size_mb = *n;
         return std::nullopt;
       },
       true},
      {"parallel_parts", [&](const Json& x) { return assign(r.parallel_parts, json_read::read_usize(x)); }},
      {"max_concurrent_files",
       [&](const Json& x) { return assign(r.max_concurrent_files, json_read::read_usize(x)); }},
      {"retry_attempts", [&](const Json& x) { return assign(r.retry_attempts, json_read::read_u32(x)); }},
      {"auto_resume_on_network",
       [&](const Json& x) { return assign(r.auto_resume_on_network, json_read::read_bool(x)); }},
      {"stale_session_days",
       [&](const Json& x) { return assign(r.stale_session_days, json_read::read_u32(x)); }},
  };
  if (auto e = read_struct(v, "LargeUploadSettings", fields, 6)) return std::unexpected(*e);
  return r;
}

std::expected<HeicConversionConfig, std::string> read_heic_conversion_config(const Json& v) {
  HeicConversionConfig r;
  const Field fields[] = {
      {"quality", [&](const Json& x) { return assign(r.quality, json_read::read_f64(x)); }},
      {"parallel_conversions",
       [&](const Json& x) { return assign(r.parallel_conversions, json_read::read_u32(x)); }},
      {"output_format", [&](const Json& x) { return assign(r.output_format, json_read::read_string(x)); }},
  };
  if (auto e = read_struct(v, "HeicConversionConfig", fields, 3)) return std::unexpected(*e);
  return r;
}

}  // namespace records
