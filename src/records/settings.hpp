#pragma once
// The settings records kept in "settings.json", their defaults, their one JSON form and the
// strict rules by which a JSON value is read back into a record.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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

struct AppSettings {
  std::uint64_t cpu_cores = 0;
  std::uint64_t max_concurrent_operations = 0;
  std::uint64_t cleanup_retention_days = 30;
  static AppSettings defaults(unsigned processors);
};

struct UploadConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint64_t max_concurrent_uploads = 16;
  std::uint32_t retry_attempts = 3;
  std::uint64_t retry_delay_ms = 1000;
  static UploadConfig defaults() { return {}; }
};

struct DownloadConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint64_t max_concurrent_downloads = 16;
  std::uint32_t retry_attempts = 3;
  std::uint64_t retry_delay_ms = 1000;
  bool skip_existing_files = true;
  bool verify_file_size = true;
  static DownloadConfig defaults() { return {}; }
};

struct EnhancedCompressionConfig {
  ThreadingMode threading_mode = ThreadingMode::Balanced;
  std::uint32_t jpeg_quality = 80;
  bool keep_metadata = true;
  bool progressive = false;
  std::uint64_t max_concurrent_compression = 4;
  static EnhancedCompressionConfig defaults(unsigned processors);
};

struct LargeUploadSettings {
  std::optional<std::uint64_t> chunk_size_mb;
  std::uint64_t parallel_parts = 4;
  std::uint64_t max_concurrent_files = 1;
  std::uint32_t retry_attempts = 4;
  bool auto_resume_on_network = true;
  std::uint32_t stale_session_days = 7;
  static LargeUploadSettings defaults() { return {}; }
};

struct HeicConversionConfig {
  double quality = 0.85;
  std::uint32_t parallel_conversions = 3;
  std::string output_format = "jpeg";
  static HeicConversionConfig defaults() { return {}; }
};

// The clamps of the defaults: first raised to the lower bound, then lowered to the upper.
std::uint64_t clamp_count(std::uint64_t n, std::uint64_t lo, std::uint64_t hi);

// Writers: every field, in declared order. dump() of the result is the compact text form.
Json to_json(const AppSettings& r);
Json to_json(const UploadConfig& r);
Json to_json(const DownloadConfig& r);
Json to_json(const EnhancedCompressionConfig& r);
Json to_json(const LargeUploadSettings& r);
Json to_json(const HeicConversionConfig& r);

// Readers: the record, or the reader's description of the mismatch.
std::expected<AppSettings, std::string> read_app_settings(const Json& v);
std::expected<UploadConfig, std::string> read_upload_config(const Json& v);
std::expected<DownloadConfig, std::string> read_download_config(const Json& v);
std::expected<EnhancedCompressionConfig, std::string> read_compression_config(const Json& v);
std::expected<LargeUploadSettings, std::string> read_large_upload_settings(const Json& v);
std::expected<HeicConversionConfig, std::string> read_heic_conversion_config(const Json& v);

}  // namespace records
