/*
 * Converts the records of file discovery, collection and upload to JSON, and reads some of them
 * back. Writers build one object per record and nest lists through list_json. Each record reader
 * fills a local record through a table of fields that read_struct drives, and returns either the
 * whole record or an error text; read_list applies such a reader to each element of an array.
 */
#include "records/discovery.hpp"

#include <functional>
#include <span>

#include <fmt/format.h>

#include "util/json_read.hpp"

namespace records {
namespace {

using json_read::assign;
using json_read::Field;
using json_read::read_struct;

// Keeps the order of the array and stops at the first element that fails, dropping those already
// read. An empty array gives an empty list, while null is refused as not being a sequence.
template <class T, class ReadOne>
std::expected<std::vector<T>, std::string> read_list(const Json& v, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(json_read::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read_one(e);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

template <class T>
Json list_json(const std::vector<T>& items) {
  // Starting from an array makes an empty list come out as [] rather than null.
  Json a = Json::array();
  for (const auto& i : items) a.push_back(to_json(i));
  return a;
}

}  // namespace

// The keys must stay the same as those in read_file_info, or a written record can no longer be
// read back.
Json to_json(const FileInfoV2& r) {
  Json j = Json::object();
  j["absolute_path"] = r.absolute_path;
  j["relative_path"] = r.relative_path;
  j["file_name"] = r.file_name;
  j["size"] = r.size;
  return j;
}

Json to_json(const SkippedFileInfo& r) {
  Json j = Json::object();
  j["file_name"] = r.file_name;
  j["relative_path"] = r.relative_path;
  j["reason"] = r.reason;
  return j;
}

Json to_json(const FileDiscoveryResult& r) {
  Json j = Json::object();
  // The lists nest through their elements' own to_json, while the counts are written as the record
  // holds them, not worked out from the lists.
  j["files"] = list_json(r.files);
  j["total_count"] = r.total_count;
  j["jpeg_count"] = r.jpeg_count;
  j["total_size"] = r.total_size;
  j["skipped_files"] = list_json(r.skipped_files);
  j["total_files_scanned"] = r.total_files_scanned;
  return j;
}

Json to_json(const HeicDiscoveryResult& r) {
  Json j = Json::object();
  j["files"] = list_json(r.files);
  j["total_count"] = r.total_count;
  j["total_size"] = r.total_size;
  j["skipped_files"] = list_json(r.skipped_files);
  j["total_files_scanned"] = r.total_files_scanned;
  return j;
}

Json to_json(const FileListResult& r) {
  Json j = Json::object();
  // Json converts this list by itself; only the skipped files go through list_json.
  j["files"] = r.files;
  j["skipped_files"] = list_json(r.skipped_files);
  j["total_files_scanned"] = r.total_files_scanned;
  return j;
}

Json to_json(const CollectFilesResult& r) {
  Json j = Json::object();
  j["copied"] = r.copied;
  j["not_found"] = r.not_found;
  j["failed"] = r.failed;
  j["not_found_files"] = r.not_found_files;
  j["failed_files"] = r.failed_files;
  j["destination_folder"] = r.destination_folder;
  return j;
}

Json to_json(const UploadFileEntry& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["name"] = r.name;
  j["size"] = r.size;
  j["relative_path"] = r.relative_path;
  return j;
}

// Gives callers elsewhere the list form, since list_json is local to this file.
Json to_json(const std::vector<UploadFileEntry>& r) { return list_json(r); }

std::expected<FileInfoV2, std::string> read_file_info(const Json& v) {
  FileInfoV2 r;
  // The order of the table matters as well as the names: read_struct also accepts an array of the
  // values in declared order, such as ["/a/b.jpg", "b.jpg", "b.jpg", 12]. The setters hold r by
  // reference, so they are of use only while this call runs.
  const Field fields[] = {
      {"absolute_path", [&](const Json& x) { return assign(r.absolute_path, json_read::read_path(x)); }},
      {"relative_path", [&](const Json& x) { return assign(r.relative_path, json_read::read_path(x)); }},
      {"file_name", [&](const Json& x) { return assign(r.file_name, json_read::read_path(x)); }},
      {"size", [&](const Json& x) { return assign(r.size, json_read::read_u64(x)); }},
  };
  if (auto e = read_struct(v, "FileInfoV2", fields)) return std::unexpected(*e);
  return r;
}

std::expected<SkippedFileInfo, std::string> read_skipped_file_info(const Json& v) {
  SkippedFileInfo r;
  // These names are read as plain strings, so the refusal of a NUL that read_path brings for
  // FileInfoV2 does not apply to them.
  const Field fields[] = {
      {"file_name", [&](const Json& x) { return assign(r.file_name, json_read::read_string(x)); }},
      {"relative_path", [&](const Json& x) { return assign(r.relative_path, json_read::read_string(x)); }},
      {"reason", [&](const Json& x) { return assign(r.reason, json_read::read_string(x)); }},
  };
  if (auto e = read_struct(v, "SkippedFileInfo", fields)) return std::unexpected(*e);
  return r;
}

std::expected<FileDiscoveryResult, std::string> read_file_discovery_result(const Json& v) {
  FileDiscoveryResult r;
  // Each list element goes through its own record's reader, so one bad file fails the whole
  // result. The counts are taken as given and not compared with the lengths of the lists.
  const Field fields[] = {
      {"files", [&](const Json& x) { return assign(r.files, read_list<FileInfoV2>(x, read_file_info)); }},
      {"total_count", [&](const Json& x) { return assign(r.total_count, json_read::read_u64(x)); }},
      {"jpeg_count", [&](const Json& x) { return assign(r.jpeg_count, json_read::read_u64(x)); }},
      {"total_size", [&](const Json& x) { return assign(r.total_size, json_read::read_u64(x)); }},
      {"skipped_files",
       [&](const Json& x) { return assign(r.skipped_files, read_list<SkippedFileInfo>(x, read_skipped_file_info)); }},
      {"total_files_scanned", [&](const Json& x) { return assign(r.total_files_scanned, json_read::read_u64(x)); }},
  };
  if (auto e = read_struct(v, "FileDiscoveryResult", fields)) return std::unexpected(*e);
  return r;
}

std::expected<UploadFileEntry, std::string> read_upload_file_entry(const Json& v) {
  UploadFileEntry r;
  // The size is signed here, unlike in FileInfoV2: 9223372036854775808 fits the unsigned reader
  // there but is one past the largest value of this one.
  const Field fields[] = {
      {"path", [&](const Json& x) { return assign(r.path, json_read::read_path(x)); }},
      {"name", [&](const Json& x) { return assign(r.name, json_read::read_path(x)); }},
      {"size", [&](const Json& x) { return assign(r.size, json_read::read_i64(x)); }},
      {"relative_path", [&](const Json& x) { return assign(r.relative_path, json_read::read_path(x)); }},
  };
  if (auto e = read_struct(v, "UploadFileEntry", fields)) return std::unexpected(*e);
  return r;
}

std::expected<std::vector<UploadFileEntry>, std::string> read_upload_file_entries(const Json& v) {
  // One bad entry refuses the whole list, so a caller never gets a part of it.
  return read_list<UploadFileEntry>(v, read_upload_file_entry);
}

}  // namespace records
