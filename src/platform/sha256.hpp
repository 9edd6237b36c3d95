// SHA-256 digests, of data at hand or of data as it arrives.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "core/error.hpp"

struct evp_md_ctx_st;

namespace teskel::platform {

/// A digest fed piece by piece, so that data too large to hold is hashed as it passes.
class Sha256 {
 public:
  /// Fails only when OpenSSL cannot provide the algorithm.
  static core::Result<Sha256> create();

  core::Status update(std::span<const char> data);

  /// The digest of everything fed so far as 64 lower-case hexadecimal digits. Call it once.
  core::Result<std::string> finish_hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  explicit Sha256(std::unique_ptr<evp_md_ctx_st, Free> context) : context_(std::move(context)) {}
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

/// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits; fails only when OpenSSL
/// cannot provide the algorithm.
core::Result<std::string> sha256_hex(std::span<const char> data);

}  // namespace teskel::platform
