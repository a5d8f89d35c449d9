#pragma once
// AWS Signature Version 4 for S3 requests (header form). Pure functions: no clock, no I/O,
// so they can be checked against published examples and a reference signer.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace services::r2::sigv4 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte outside A-Z a-z 0-9 - _ . ~ as %XX (upper-case hex), once.
// With keep_slash, "/" is kept as it is (object keys in paths).
std::string uri_encode(std::string_view s, bool keep_slash);

// "/" + bucket + "/" + key, both encoded with uri_encode (the key keeping its "/"s). Keys
// are never normalised: "//", "." and ".." segments stay where they are.
std::string object_path(std::string_view bucket, std::string_view key);

// The query in canonical form: each name and value encoded, sorted by encoded name then
// encoded value, joined by "&"; a parameter without value gives "name=".
std::string canonical_query(const Pairs& query);

struct Credentials {
  std::string access_key;
  std::string secret_key;
  std::string session_token;  // sent and signed as x-amz-security-token, also when empty
};

struct Input {
  std::string method;         // "GET", "PUT", ...
  std::string host;           // the Host header's value, e.g. "127.0.0.1:9000"
  std::string canonical_uri;  // already encoded (object_path)
  Pairs query;                // raw names and values, encoded here
  Pairs headers;              // headers to sign besides host, any case; values as sent
  std::string payload_hash;   // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::string amz_date;       // "YYYYMMDDTHHMMSSZ"
  std::string region = "auto";
  std::string service = "s3";
};

struct Output {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-content-sha256;x-amz-date"
  std::string signature;       // hex
  std::string authorization;   // the Authorization header's value
};

// The key derived from the secret for one day, region and service. It changes only with
// them, so a client signing many requests derives it once a day instead of for every request.
struct SigningKey {
  std::string date;  // "YYYYMMDD"
  std::string region;
  std::string service;
  std::string key;  // raw HMAC bytes
  // Whether this is the key for `in`'s day, region and service.
  bool fits(const Input& in) const;
  SigningKey() = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  SigningKey(SigningKey&&) = default;
  SigningKey& operator=(SigningKey&&) = default;
  ~SigningKey();
};
SigningKey derive_signing_key(const Input& in, const Credentials& creds);

// Signs host plus every header in `in.headers` (names lower-cased, values trimmed with
// inner runs of blanks collapsed; repeated names joined by ","). The caller adds
// x-amz-date, x-amz-content-sha256 and x-amz-security-token (empty or not).
Output sign(const Input& in, const Credentials& creds);
// The same with the key already derived; `key` must fit `in`.
Output sign(const Input& in, const Credentials& creds, const SigningKey& key);

// Hex helpers over OpenSSL.
std::string sha256_hex(std::string_view data);
std::string hex(const unsigned char* p, std::size_t n);

}  // namespace services::r2::sigv4
