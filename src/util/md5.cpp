/*
 * Computes MD5 digests through an OpenSSL context owned by a hidden Ctx.
 */
#include "util/md5.hpp"

#include <array>
#include <stdexcept>

#include <openssl/evp.h>

namespace util {

struct Md5::Ctx {
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Md5::Md5() : ctx_(std::make_unique<Ctx>()) {
  // Covers a failed allocation as well as a refused algorithm, so a constructed object has an
  // initialized digest.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_md5(), nullptr) != 1)
    throw std::runtime_error("MD5 digest unavailable");
}

// Defined here because unique_ptr can delete Ctx only where the type is complete.
Md5::~Md5() = default;

void Md5::update(std::span<const std::byte> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size());
}

void Md5::update(std::string_view bytes) { update(std::as_bytes(std::span(bytes))); }

std::string Md5::hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  // Finalizing ends the context, hence one hex() per object.
  EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // The high half comes first: byte 0x3f becomes "3f".
    text.push_back(kDigits[out[i] >> 4]);
    text.push_back(kDigits[out[i] & 0x0f]);
  }
  return text;
}

std::string md5_hex(std::string_view bytes) {
  Md5 md;
  md.update(bytes);
  return md.hex();
}

}  // namespace util
