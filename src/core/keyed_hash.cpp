// SipHash-2-4, and the random key of this process.
#include "core/keyed_hash.hpp"

#include <sys/random.h>

#include <array>
#include <bit>
#include <cstring>
#include <random>

namespace teskel::core {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void absorb(std::uint64_t word) {
    v3 ^= word;
    round();
    round();
    v0 ^= word;
  }
};

/// The little-endian word of up to eight bytes at `bytes`.
std::uint64_t little_endian(const char* bytes, std::size_t count) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < count; ++i) word |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * i);
  return word;
}

std::array<std::uint64_t, 2> process_key() {
  std::array<std::uint64_t, 2> key{};
  // getrandom only fails on kernels without it; a key from the clock and the address space still
  // differs from run to run.
  if (::getrandom(key.data(), sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
    std::random_device device;
    key = {(std::uint64_t{device()} << 32) ^ device(), reinterpret_cast<std::uintptr_t>(&key) ^ device()};
  }
  return key;
}

}  // namespace

std::uint64_t siphash24(std::string_view text, std::uint64_t key0, std::uint64_t key1) {
  SipState state{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL, key0 ^ 0x6c7967656e657261ULL,
                 key1 ^ 0x7465646279746573ULL};
  const char* at = text.data();
  const std::size_t whole = text.size() / 8 * 8;
  for (const char* end = at + whole; at != end; at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, 8);
    if constexpr (std::endian::native == std::endian::big) word = little_endian(at, 8);
    state.absorb(word);
  }
  state.absorb(little_endian(at, text.size() - whole) | (std::uint64_t{text.size()} << 56));
  state.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

std::size_t keyed_hash(std::string_view text) {
  static const std::array<std::uint64_t, 2> key = process_key();
  return static_cast<std::size_t>(siphash24(text, key[0], key[1]));
}

}  // namespace teskel::core
