#pragma once
// Requests and answers of the object-store operations.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/regular_file.hpp"

namespace services::r2 {

// User metadata: names without the "x-amz-meta-" prefix. Sent names are lower-cased, as
// S3 stores them; names read back come lower-case from the answer's headers.
using UserMetadata = std::map<std::string, std::string>;

struct ListObjectsRequest {
  std::string bucket;
  std::string prefix;                             // empty: no prefix parameter
  std::optional<int> max_keys;                    // none: the service's default (1000)
  std::optional<std::string> continuation_token;  // from the page before
};

struct ObjectSummary {
  std::string key;
  std::optional<std::string> etag;  // as listed, quotes included
  std::optional<std::int64_t> size;
  std::optional<std::string> last_modified;  // as listed, e.g. "2024-05-01T10:20:30.000Z"
};

struct ListObjectsPage {
  std::vector<ObjectSummary> objects;
  bool is_truncated = false;
  std::optional<std::string> next_continuation_token;
};

struct ObjectHead {
  std::optional<std::int64_t> content_length;
  std::optional<std::string> etag;           // quotes included, as the service sent it
  std::optional<std::string> last_modified;  // the HTTP date text
  std::optional<std::string> content_type;
  UserMetadata metadata;
};

struct PutObjectResult {
  std::optional<std::string> etag;
};

struct CreateMultipartResult {
  std::optional<std::string> upload_id;  // none when the answer lacked it
};

// One multipart upload the store holds open, as ListMultipartUploads names it.
struct OpenMultipartUpload {
  std::string key;
  std::string upload_id;
};

// One part of a multipart upload as ListParts names it.
struct StoredPart {
  int part_number = 0;
  std::string etag;  // as listed, quotes included
  std::int64_t size = 0;
};

struct UploadPartResult {
  std::optional<std::string> etag;  // none when the answer carried no ETag header
};

struct CompletedPart {
  int part_number = 0;
  std::string etag;  // exactly as UploadPart returned it
};

struct CompleteMultipartResult {
  std::optional<std::string> etag;  // "hex-N" in quotes for S3
};

// The SHA-256 of a whole file, taken by the caller while it read the file for its own
// needs, with the file's stamp at that time. The client signs a body with it only while the
// file it opens still has that stamp; otherwise it hashes the body itself.
struct KnownDigest {
  util::FileStamp stamp;
  std::string sha256_hex;  // 64 lower-case hex digits
};

// A byte range of a local file used as a request body. length is in bytes.
struct FileRange {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

}  // namespace services::r2
