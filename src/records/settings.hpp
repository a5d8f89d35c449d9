#pragma once
// The settings records kept in "settings.json", their defaults, their one JSON form and the
// strict rules by which a JSON value is read back into a record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>

#include "records/describe.hpp"
#include "util/json.hpp"

namespace records {

// The threading mode of uploads, downloads and compression: the same four values, stored
// and sent as their names.
enum class ThreadingMode { Conservative = 0, Balanced = 1, Aggressive = 2, Custom = 3 };
using UploadThreading = ThreadingMode;
using DownloadThreading = ThreadingMode;
using CompressionThreading = ThreadingMode;

const char* to_string(ThreadingMode mode);
// Accepts one of the four names (exact case), or an object with exactly one member named
// by one of them whose value is null.
std::expected<ThreadingMode, std::string> read_threading_mode(const Json& v);
constexpr const char* enum_name(std::type_identity<ThreadingMode>) { return "ThreadingMode"; }
constexpr int enum_size(std::type_identity<ThreadingMode>) { return 4; }
inline std::expected<ThreadingMode, std::string> read_enum(const Json& v, std::type_identity<ThreadingMode>) {
  return read_threading_mode(v);
}

// Each record's description follows it. Writers put every member in declared order
// (dump() of the result is the compact text form); readers take an object or an array of
// all the values in declared order.
using describe::absent_ok;
using describe::member;
using describe::Usize;

struct AppSettings {
  std::uint64_t cpu_cores = 0;
  std::uint64_t max_concurrent_operations = 0;
  std::uint64_t cleanup_retention_days = 30;
  static AppSettings defaults(unsigned processors);
};
// Exception: `cleanup_retention_days` may be absent (it keeps its default of 30), and the
// array form may hold only the first two values.
constexpr auto describe_record(std::type_identity<AppSettings>) {
  using R = AppSettings;
  return describe::record("AppSettings", member("cpu_cores", &R::cpu_cores, Usize{}),
                          member("max_concurrent_operations", &R::max_concurrent_operations, Usize{}),
                          absent_ok("cleanup_retention_days", &R::cleanup_retention_days))
      .with_min_len(2);
}

struct UploadConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint64_t max_concurrent_uploads = 16;
  std::uint32_t retry_attempts = 3;
  std::uint64_t retry_delay_ms = 1000;
  static UploadConfig defaults() { return {}; }
};
constexpr auto describe_record(std::type_identity<UploadConfig>) {
  using R = UploadConfig;
  return describe::record("UploadConfig", member("threading_mode", &R::threading_mode),
                          member("max_concurrent_uploads", &R::max_concurrent_uploads, Usize{}),
                          member("retry_attempts", &R::retry_attempts),
                          member("retry_delay_ms", &R::retry_delay_ms));
}

struct DownloadConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint64_t max_concurrent_downloads = 16;
  std::uint32_t retry_attempts = 3;
  std::uint64_t retry_delay_ms = 1000;
  bool skip_existing_files = true;
  bool verify_file_size = true;
  static DownloadConfig defaults() { return {}; }
};
constexpr auto describe_record(std::type_identity<DownloadConfig>) {
  using R = DownloadConfig;
  return describe::record("DownloadConfig", member("threading_mode", &R::threading_mode),
                          member("max_concurrent_downloads", &R::max_concurrent_downloads, Usize{}),
                          member("retry_attempts", &R::retry_attempts),
                          member("retry_delay_ms", &R::retry_delay_ms),
                          member("skip_existing_files", &R::skip_existing_files),
                          member("verify_file_size", &R::verify_file_size));
}

struct EnhancedCompressionConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint32_t jpeg_quality = 80;
  bool keep_metadata = true;
  bool progressive = false;
  std::uint64_t max_concurrent_compression = 4;
  static EnhancedCompressionConfig defaults(unsigned processors);
};
constexpr auto describe_record(std::type_identity<EnhancedCompressionConfig>) {
  using R = EnhancedCompressionConfig;
  return describe::record("EnhancedCompressionConfig", member("threading_mode", &R::threading_mode),
                          member("jpeg_quality", &R::jpeg_quality),
                          member("keep_metadata", &R::keep_metadata), member("progressive", &R::progressive),
                          member("max_concurrent_compression", &R::max_concurrent_compression, Usize{}));
}

struct LargeUploadSettings {
  std::optional<std::uint64_t> chunk_size_mb;
  std::uint64_t parallel_parts = 4;
  std::uint64_t max_concurrent_files = 1;
  std::uint32_t retry_attempts = 4;
  bool auto_resume_on_network = true;
  std::uint32_t stale_session_days = 7;
  static LargeUploadSettings defaults() { return {}; }
};
// Exception: `chunk_size_mb` (null: the size is chosen per file) may also be absent from the
// object form.
constexpr auto describe_record(std::type_identity<LargeUploadSettings>) {
  using R = LargeUploadSettings;
  return describe::record("LargeUploadSettings", absent_ok("chunk_size_mb", &R::chunk_size_mb),
                          member("parallel_parts", &R::parallel_parts, Usize{}),
                          member("max_concurrent_files", &R::max_concurrent_files, Usize{}),
                          member("retry_attempts", &R::retry_attempts),
                          member("auto_resume_on_network", &R::auto_resume_on_network),
                          member("stale_session_days", &R::stale_session_days));
}

struct HeicConversionConfig {
  double quality = 0.85;
  std::uint32_t parallel_conversions = 3;
  std::string output_format = "jpeg";
  static HeicConversionConfig defaults() { return {}; }
};
constexpr auto describe_record(std::type_identity<HeicConversionConfig>) {
  using R = HeicConversionConfig;
  return describe::record("HeicConversionConfig", member("quality", &R::quality),
                          member("parallel_conversions", &R::parallel_conversions),
                          member("output_format", &R::output_format));
}

// The clamps of the defaults: first raised to the lower bound, then lowered to the upper.
std::uint64_t clamp_count(std::uint64_t n, std::uint64_t lo, std::uint64_t hi);

using describe::to_json;

// Readers: the record, or the reader's description of the mismatch.
inline std::expected<AppSettings, std::string> read_app_settings(const Json& v) {
  return describe::read_record<AppSettings>(v);
}
inline std::expected<UploadConfig, std::string> read_upload_config(const Json& v) {
  return describe::read_record<UploadConfig>(v);
}
inline std::expected<DownloadConfig, std::string> read_download_config(const Json& v) {
  return describe::read_record<DownloadConfig>(v);
}
inline std::expected<EnhancedCompressionConfig, std::string> read_compression_config(const Json& v) {
  return describe::read_record<EnhancedCompressionConfig>(v);
}
inline std::expected<LargeUploadSettings, std::string> read_large_upload_settings(const Json& v) {
  return describe::read_record<LargeUploadSettings>(v);
}
inline std::expected<HeicConversionConfig, std::string> read_heic_conversion_config(const Json& v) {
  return describe::read_record<HeicConversionConfig>(v);
}

}  // namespace records
