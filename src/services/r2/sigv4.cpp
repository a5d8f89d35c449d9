/*
 * Builds the canonical request, the string to sign and the Authorization value for one request,
 * with OpenSSL supplying SHA-256 and HMAC. sign() gathers the headers into a sorted map, joins
 * them with the already encoded path and the freshly encoded query, hashes that text and signs the
 * result with a key that derive_signing_key chains from the secret. A caller may keep that key and
 * pass it in again for as long as SigningKey::fits accepts it. No state is kept between calls.
 */
#include "services/r2/sigv4.hpp"

#include <algorithm>
#include <map>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/text.hpp"

namespace services::r2::sigv4 {
namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Gives the raw 32 bytes, not hex, so that a result can serve as the key of the next HMAC; zero
// bytes inside survive because the length is passed along.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Trims the value and collapses each run of blanks inside it to one space.
std::string trimall(std::string_view v) {
  std::string r;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // The space is written only when a later non-blank arrives, which drops trailing blanks, and
    // the empty test drops leading ones: "  a \t b " becomes "a b".
    if (blank && !r.empty()) r.push_back(' ');
    blank = false;
    r.push_back(c);
  }
  return r;
}

}  // namespace

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string r;
  r.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    r.push_back(digits[p[i] >> 4]);
    r.push_back(digits[p[i] & 15]);
  }
  return r;
}

std::string sha256_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return hex(out, len);
}

std::string uri_encode(std::string_view s, bool keep_slash) {
  static const char* digits = "0123456789ABCDEF";
  std::string r;
  r.reserve(s.size() * 3);
  for (char ch : s) {
    // Without the cast a byte above 0x7F could be negative and index outside digits; 0xC3 gives
    // "%C3".
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || (keep_slash && c == '/')) {
      r.push_back(ch);
    } else {
      r.push_back('%');
      r.push_back(digits[c >> 4]);
      r.push_back(digits[c & 15]);
    }
  }
  return r;
}

std::string object_path(std::string_view bucket, std::string_view key) {
  return "/" + uri_encode(bucket, false) + "/" + uri_encode(key, true);
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(uri_encode(k, false), uri_encode(v, false));
  // Sorting must follow the encoding, which can change the order: "é" becomes "%C3%A9" and sorts
  // before "a", though its raw bytes sort after it.
  std::sort(enc.begin(), enc.end());
  std::string r;
  for (const auto& [k, v] : enc) {
    if (!r.empty()) r.push_back('&');
    r += k;
    r.push_back('=');
    r += v;
  }
  return r;
}

SigningKey::~SigningKey() { std::fill(key.begin(), key.end(), '\0'); }

bool SigningKey::fits(const Input& in) const {
  // The credentials are not compared, so a kept key belongs to one secret.
  return date == std::string_view(in.amz_date).substr(0, 8) && region == in.region && service == in.service;
}

SigningKey derive_signing_key(const Input& in, const Credentials& creds) {
  SigningKey out;
  out.date = in.amz_date.substr(0, 8);
  out.region = in.region;
  out.service = in.service;
  std::string secret = "AWS4" + creds.secret_key;
  // Each result is the key of the next HMAC, so the order date, region, service, "aws4_request" is
  // fixed.
  std::string k = hmac(secret, out.date);
  std::fill(secret.begin(), secret.end(), '\0');
  for (std::string_view next :
       {std::string_view(out.region), std::string_view(out.service), std::string_view("aws4_request")}) {
    std::string derived = hmac(k, next);
    std::fill(k.begin(), k.end(), '\0');
    k = std::move(derived);
  }
  out.key = std::move(k);
  return out;
}

Output sign(const Input& in, const Credentials& creds) {
  return sign(in, creds, derive_signing_key(in, creds));
}

Output sign(const Input& in, const Credentials& creds, const SigningKey& key) {
  // Sorted by lower-case name; repeated names keep their order and join with ",".
  std::map<std::string, std::string> headers;
  headers["host"] = trimall(in.host);
  for (const auto& [name, value] : in.headers) {
    std::string n = util::ascii_lower(name);
    // emplace leaves an existing entry alone. As host is already in the map, a Host entry in
    // in.headers would be appended to it with a comma.
    auto [it, fresh] = headers.emplace(n, trimall(value));
    if (!fresh) it->second += "," + trimall(value);
  }
  Output out;
  std::string canonical_headers;
  for (const auto& [n, v] : headers) {
    canonical_headers += n + ":" + v + "\n";
    if (!out.signed_headers.empty()) out.signed_headers.push_back(';');
    out.signed_headers += n;
  }
  // canonical_headers already ends in "\n", so the one added here makes the blank line the format
  // needs before the signed names.
  out.canonical_request = in.method + "\n" + in.canonical_uri + "\n" + canonical_query(in.query) + "\n" +
                          canonical_headers + "\n" + out.signed_headers + "\n" + in.payload_hash;
  // The scope comes from the key but the time stamp below from `in`; a key of another day would
  // make the two disagree.
  std::string scope = key.date + "/" + key.region + "/" + key.service + "/aws4_request";
  out.string_to_sign =
      "AWS4-HMAC-SHA256\n" + in.amz_date + "\n" + scope + "\n" + sha256_hex(out.canonical_request);
  std::string sig = hmac(key.key, out.string_to_sign);
  out.signature = hex(reinterpret_cast<const unsigned char*>(sig.data()), sig.size());
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + creds.access_key + "/" + scope +
                      ", SignedHeaders=" + out.signed_headers + ", Signature=" + out.signature;
  return out;
}

}  // namespace services::r2::sigv4
