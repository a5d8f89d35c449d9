#pragma once
// The S3 client of one command call, over the HTTP transport (services/http). A Client is
// a shared handle: copies refer to one client, and any number of threads may use copies at
// once (no lock of the caller's is needed). Each client has its own transport: each
// request uses its own curl easy handle, and DNS answers and TLS sessions are shared.
//
// Requests are signed with our SigV4 (region "auto", service "s3") and addressed path
// style: the bucket is the first path segment. Keys are percent-encoded on the wire
// exactly as they are signed and are never normalised. Bodies stream from disk; a whole
// file is never held in memory. Over TLS bodies are sent as UNSIGNED-PAYLOAD, over plain
// HTTP with their SHA-256 (computed by reading the range once before sending).
//
// Transient failures (connection errors, 500, 502, 503, 504, throttling) are retried a few
// times with a growing random wait (services/r2/retry.hpp); anything else is answered at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "services/http/transport.hpp"
#include "services/r2/config.hpp"
#include "services/r2/error.hpp"
#include "services/r2/types.hpp"

namespace services::r2 {

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // While a body moves (a part's on its way out, a download's on its way in), ten seconds in
  // which not one byte moves are taken for a dead connection: a transfer that moves at all
  // (a large part on a slow line) goes on to its end.
  std::chrono::milliseconds stall_time{10'000};
  // Once a request's body is sent, the wait for the head of the answer.
  std::chrono::milliseconds answer_wait{30'000};
  // CompleteMultipartUpload: a store assembles the object before it answers, which S3
  // documents can take minutes (it keeps the connection open meanwhile). Bounds all of the
  // exchange after the part list went out, between any two bytes of the answer.
  std::chrono::milliseconds complete_wait{15 * 60'000};
  unsigned max_attempts = 3;  // 1: no retries
  std::chrono::milliseconds retry_base{200};
  // The job's cancel flag: once it is set, a request in flight is abandoned within about a
  // second and none is sent or retried, each ending in a Cancelled error. The abort of a
  // multipart upload, the clean-up after a cancel, is sent all the same.
  std::shared_ptr<const std::atomic<bool>> cancel;
};

// Failure of get_object_to_file: where it failed, the request's error (request and body
// stages) or the file system's message (file stages).
struct GetObjectError {
  enum class Stage { Request, CreateFile, ReadBody, WriteFile };
  Stage stage = Stage::Request;
  Error error;
  std::string io_message;
  std::string to_string() const;
};

class Client {
 public:
  explicit Client(const R2Config& config, ClientOptions options = {});

  // One ListObjectsV2 page (list-type=2, no delimiter).
  std::expected<ListObjectsPage, Error> list_objects_v2(const ListObjectsRequest& req) const;

  std::expected<ObjectHead, Error> head_object(const std::string& bucket, const std::string& key) const;

  // Streams the body into `path` (created or truncated once the answer is a success; a
  // failed request creates no file). A body that breaks off leaves what was written.
  std::expected<ObjectHead, GetObjectError> get_object_to_file(const std::string& bucket,
                                                               const std::string& key,
                                                               const std::filesystem::path& path) const;

  // Streams the body of a success answer into `sink`; a failed request writes nothing to
  // it. A sink that refuses ends the transfer with a WriteFile error whose io_message is
  // empty (the sink holds the reason). A body that breaks off is a ReadBody error.
  std::expected<ObjectHead, GetObjectError> get_object_to_sink(const std::string& bucket,
                                                               const std::string& key,
                                                               http::Sink& sink) const;

  // PutObject with the whole file as the body, streamed. Each metadata entry becomes an
  // x-amz-meta- header; a name that is not an HTTP token, a duplicate name (ignoring case)
  // or a value with control or non-ASCII characters fails with a construction error
  // before anything is sent. `digest`, when given, is the file's SHA-256 as the caller took
  // it: a signed body is signed with it, without hashing the file again, while the opened
  // file still has the digest's stamp.
  std::expected<PutObjectResult, Error> put_object_from_file(const std::string& bucket,
                                                             const std::string& key,
                                                             const std::filesystem::path& path,
                                                             const UserMetadata& metadata = {},
                                                             const KnownDigest* digest = nullptr) const;

  // The same with the body read from `fd`, a regular file the caller opened and keeps open
  // until this returns (its size is taken from it when the request is made).
  std::expected<PutObjectResult, Error> put_object_from_open_file(const std::string& bucket,
                                                                  const std::string& key, int fd,
                                                                  const UserMetadata& metadata = {},
                                                                  const KnownDigest* digest = nullptr) const;

  // Whether file bodies are sent with their SHA-256 signed (plain HTTP), rather than as
  // UNSIGNED-PAYLOAD (TLS).
  bool signs_file_bodies() const;

  std::expected<CreateMultipartResult, Error> create_multipart_upload(const std::string& bucket,
                                                                      const std::string& key) const;

  // One part: `range` of a local file as the body.
  std::expected<UploadPartResult, Error> upload_part(const std::string& bucket, const std::string& key,
                                                     const std::string& upload_id, int part_number,
                                                     const FileRange& range) const;

  // A 200 answer whose body is an <Error> is a service error, as S3 documents.
  std::expected<CompleteMultipartResult, Error> complete_multipart_upload(
      const std::string& bucket, const std::string& key, const std::string& upload_id,
      const std::vector<CompletedPart>& parts) const;

  std::expected<void, Error> abort_multipart_upload(const std::string& bucket, const std::string& key,
                                                    const std::string& upload_id) const;

  // The multipart uploads open under keys beginning with `prefix` (one ListMultipartUploads
  // page: up to 1000).
  std::expected<std::vector<OpenMultipartUpload>, Error> list_multipart_uploads(
      const std::string& bucket, const std::string& prefix) const;

  // Every part the store holds for the upload (ListParts, page after page). An upload the
  // store no longer has is a service error with the code "NoSuchUpload".
  std::expected<std::vector<StoredPart>, Error> list_parts(const std::string& bucket, const std::string& key,
                                                           const std::string& upload_id) const;

  // A copy of this client whose requests ignore the job's cancel flag: for the clean-up
  // and the settling of what a cancelled job left at the store.
  Client ignoring_cancel() const;

  struct Impl;

 private:
  std::shared_ptr<const Impl> impl_;
  bool cancellable_ = true;
};

// The checks put_object_from_file makes on user metadata before a request is built: names
// that are HTTP tokens, given once (ignoring case), values of printable ASCII.
std::expected<void, Error> check_user_metadata(const UserMetadata& metadata);

// Builds the client of one command call. Writes the six lines on standard output that
// name the endpoint, the bucket and the lengths of the three credentials (never the
// credentials themselves). Never fails: an unusable endpoint or credential shows as the
// failure of the first request.
Client create_r2_client(const R2Config& config, ClientOptions options = {});

}  // namespace services::r2
