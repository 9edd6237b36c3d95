// SHA-256 through OpenSSL's EVP interface.
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>

namespace teskel::platform {

core::Result<std::string> sha256_hex(std::span<const char> data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return core::fail("computing SHA-256 digest failed");
  }
  static constexpr char hex_digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex_digits[digest[i] >> 4];
    text += hex_digits[digest[i] & 0x0f];
  }
  return text;
}

}  // namespace teskel::platform
