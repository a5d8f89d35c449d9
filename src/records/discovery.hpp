#pragma once
// The records in which a folder walk tells the page what a folder holds, and the large-file
// entries that the page sends back to the large upload. Writers put every field in declared
// order; readers take a JSON object (any key order, unknown keys skipped, a doubled key
// refused, every field required) or an array of the field values in declared order.
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <vector>

#include "records/describe.hpp"
#include "util/json.hpp"

namespace records {

// Each record's description follows it.
using describe::member;
using describe::Path;

// One file a discovery took. Paths are UTF-8 text; see services/file/scan.hpp for how each
// walk fills `relative_path`.
struct FileInfoV2 {
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::uint64_t size = 0;
  bool operator==(const FileInfoV2&) const = default;
};
constexpr auto describe_record(std::type_identity<FileInfoV2>) {
  using R = FileInfoV2;
  return describe::record("FileInfoV2", member("absolute_path", &R::absolute_path, Path{}),
                          member("relative_path", &R::relative_path, Path{}),
                          member("file_name", &R::file_name, Path{}), member("size", &R::size));
}

// One file a discovery did not take, with the reason in words.
struct SkippedFileInfo {
  std::string file_name;
  std::string relative_path;
  std::string reason;
  bool operator==(const SkippedFileInfo&) const = default;
};
constexpr auto describe_record(std::type_identity<SkippedFileInfo>) {
  using R = SkippedFileInfo;
  return describe::record("SkippedFileInfo", member("file_name", &R::file_name),
                          member("relative_path", &R::relative_path), member("reason", &R::reason));
}

// Answer of discover_files; comes back whole as compress_folder_fast's `fileDiscovery`.
struct FileDiscoveryResult {
  std::vector<FileInfoV2> files;
  std::uint64_t total_count = 0;
  std::uint64_t jpeg_count = 0;
  std::uint64_t total_size = 0;
  std::vector<SkippedFileInfo> skipped_files;
  std::uint64_t total_files_scanned = 0;
  bool operator==(const FileDiscoveryResult&) const = default;
};
constexpr auto describe_record(std::type_identity<FileDiscoveryResult>) {
  using R = FileDiscoveryResult;
  return describe::record("FileDiscoveryResult", member("files", &R::files),
                          member("total_count", &R::total_count), member("jpeg_count", &R::jpeg_count),
                          member("total_size", &R::total_size), member("skipped_files", &R::skipped_files),
                          member("total_files_scanned", &R::total_files_scanned));
}

// Answer of discover_heic_files (only written).
struct HeicDiscoveryResult {
  std::vector<FileInfoV2> files;
  std::uint64_t total_count = 0;
  std::uint64_t total_size = 0;
  std::vector<SkippedFileInfo> skipped_files;
  std::uint64_t total_files_scanned = 0;
};
constexpr auto describe_record(std::type_identity<HeicDiscoveryResult>) {
  using R = HeicDiscoveryResult;
  return describe::record("HeicDiscoveryResult", member("files", &R::files),
                          member("total_count", &R::total_count), member("total_size", &R::total_size),
                          member("skipped_files", &R::skipped_files),
                          member("total_files_scanned", &R::total_files_scanned));
}

// Answer of list_files (only written): the absolute paths of the taken files.
struct FileListResult {
  std::vector<std::string> files;
  std::vector<SkippedFileInfo> skipped_files;
  std::uint64_t total_files_scanned = 0;
};
constexpr auto describe_record(std::type_identity<FileListResult>) {
  using R = FileListResult;
  return describe::record("FileListResult", member("files", &R::files),
                          member("skipped_files", &R::skipped_files),
                          member("total_files_scanned", &R::total_files_scanned));
}

// Answer of collect_files_to_folder (only written).
struct CollectFilesResult {
  std::uint32_t copied = 0;
  std::uint32_t not_found = 0;
  std::uint32_t failed = 0;
  std::vector<std::string> not_found_files;
  std::vector<std::string> failed_files;
  std::string destination_folder;
};
constexpr auto describe_record(std::type_identity<CollectFilesResult>) {
  using R = CollectFilesResult;
  return describe::record(
      "CollectFilesResult", member("copied", &R::copied), member("not_found", &R::not_found),
      member("failed", &R::failed), member("not_found_files", &R::not_found_files),
      member("failed_files", &R::failed_files), member("destination_folder", &R::destination_folder));
}

// One file of a large upload: made by discover_large_files, sent back to start_large_upload.
// `relative_path` uses "/" between components; the object key is built from it.
struct UploadFileEntry {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::string relative_path;
  bool operator==(const UploadFileEntry&) const = default;
};
constexpr auto describe_record(std::type_identity<UploadFileEntry>) {
  using R = UploadFileEntry;
  return describe::record("UploadFileEntry", member("path", &R::path, Path{}),
                          member("name", &R::name, Path{}), member("size", &R::size),
                          member("relative_path", &R::relative_path, Path{}));
}

using describe::to_json;

// Readers: the record, or the reader's description of the mismatch (serde's wording:
// "missing field `skipped_files`", "invalid type: integer `-1`, expected u64").
inline std::expected<FileInfoV2, std::string> read_file_info(const Json& v) {
  return describe::read_record<FileInfoV2>(v);
}
inline std::expected<SkippedFileInfo, std::string> read_skipped_file_info(const Json& v) {
  return describe::read_record<SkippedFileInfo>(v);
}
inline std::expected<FileDiscoveryResult, std::string> read_file_discovery_result(const Json& v) {
  return describe::read_record<FileDiscoveryResult>(v);
}
inline std::expected<UploadFileEntry, std::string> read_upload_file_entry(const Json& v) {
  return describe::read_record<UploadFileEntry>(v);
}
inline std::expected<std::vector<UploadFileEntry>, std::string> read_upload_file_entries(const Json& v) {
  return describe::read_value<std::vector<UploadFileEntry>>(v, describe::Plain{});
}

}  // namespace records
