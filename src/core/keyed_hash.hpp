// A hash of text keyed with a secret of this process, for indexes over keys that come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace teskel::core {

/// SipHash-2-4 of `text` under `key` (two 64-bit words), as its authors define it.
std::uint64_t siphash24(std::string_view text, std::uint64_t key0, std::uint64_t key1);

/// SipHash-2-4 of `text` under a random key drawn once per process. An index over keys that an
/// agent, a registry or the extension chose stays fast only while they cannot make its keys
/// collide; without the secret, they cannot.
std::size_t keyed_hash(std::string_view text);

/// keyed_hash as the hasher of an unordered container of strings or string views.
struct KeyedHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return keyed_hash(text); }
  std::size_t operator()(const std::string& text) const { return keyed_hash(text); }
};

}  // namespace teskel::core
