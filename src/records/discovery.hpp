#pragma once
// The records in which a folder walk tells the page what a folder holds, and the large-file
// entries that the page sends back to the large upload. Writers put every field in declared
// order; readers take a JSON object (any key order, unknown keys skipped, a doubled key
// refused, every field required) or an array of the field values in declared order.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace records {

// One file a discovery took. Paths are UTF-8 text; see services/file/scan.hpp for how each
// walk fills `relative_path`.
struct FileInfoV2 {
  std::string absolute_path;
  std::string relative_path;
  std::string file_name;
  std::uint64_t size = 0;
  bool operator==(const FileInfoV2&) const = default;
};

// One file a discovery did not take, with the reason in words.
struct SkippedFileInfo {
  std::string file_name;
  std::string relative_path;
  std::string reason;
  bool operator==(const SkippedFileInfo&) const = default;
};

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

// Answer of discover_heic_files (only written).
struct HeicDiscoveryResult {
  std::vector<FileInfoV2> files;
  std::uint64_t total_count = 0;
  std::uint64_t total_size = 0;
  std::vector<SkippedFileInfo> skipped_files;
  std::uint64_t total_files_scanned = 0;
};

// Answer of list_files (only written): the absolute paths of the taken files.
struct FileListResult {
  std::vector<std::string> files;
  std::vector<SkippedFileInfo> skipped_files;
  std::uint64_t total_files_scanned = 0;
};

// Answer of collect_files_to_folder (only written).
struct CollectFilesResult {
  std::uint32_t copied = 0;
  std::uint32_t not_found = 0;
  std::uint32_t failed = 0;
  std::vector<std::string> not_found_files;
  std::vector<std::string> failed_files;
  std::string destination_folder;
};

// One file of a large upload: made by discover_large_files, sent back to start_large_upload.
// `relative_path` uses "/" between components; the object key is built from it.
struct UploadFileEntry {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  std::string relative_path;
  bool operator==(const UploadFileEntry&) const = default;
};

Json to_json(const FileInfoV2& r);
Json to_json(const SkippedFileInfo& r);
Json to_json(const FileDiscoveryResult& r);
Json to_json(const HeicDiscoveryResult& r);
Json to_json(const FileListResult& r);
Json to_json(const CollectFilesResult& r);
Json to_json(const UploadFileEntry& r);
Json to_json(const std::vector<UploadFileEntry>& r);

// Readers: the record, or the reader's description of the mismatch (serde's wording:
// "missing field `skipped_files`", "invalid type: integer `-1`, expected u64").
std::expected<FileInfoV2, std::string> read_file_info(const Json& v);
std::expected<SkippedFileInfo, std::string> read_skipped_file_info(const Json& v);
std::expected<FileDiscoveryResult, std::string> read_file_discovery_result(const Json& v);
std::expected<UploadFileEntry, std::string> read_upload_file_entry(const Json& v);
std::expected<std::vector<UploadFileEntry>, std::string> read_upload_file_entries(const Json& v);

}  // namespace records
