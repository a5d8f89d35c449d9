/*
 * Encodes bytes as one padded Base64 string through OpenSSL.
 */
#include "util/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace util {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock takes an int length: encode in slices well below INT_MAX.
  constexpr std::size_t kSlice = 3 * (1 << 24);
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
    // Slices before the last are a multiple of three bytes, so padding can appear only at the end.
    std::size_t n = std::min(kSlice, bytes.size() - at);
    written += static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                        reinterpret_cast<const unsigned char*>(bytes.data() + at), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

}  // namespace util
