#pragma once
// MD5 digests through OpenSSL's EVP interface.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace util {

// An incremental MD5 digest: feed bytes with update(), then take hex() once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void update(std::span<const std::byte> bytes);
  void update(std::string_view bytes);
  // The digest as 32 lower-case hexadecimal digits. Ends the digest.
  std::string hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// The MD5 of a byte string, as 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);

}  // namespace util
