// Finding the next byte of a JSON string that cannot simply be copied, eight bytes at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace teskel::core {

/// True for a byte that a JSON string holds as it is: printable ASCII other than '"' and '\\'.
constexpr bool is_plain_json_string_byte(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

/// A mask with the high bit set in each byte of `word` that is not plain (a control character, '"',
/// '\\', or a byte from 0x80, part of a UTF-8 sequence that the caller checks). Bits above the
/// lowest one may be false alarms; the lowest one is exact.
constexpr std::uint64_t json_string_special_mask(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_below = [](std::uint64_t w, std::uint64_t n) { return (w - ones * n) & ~w & highs; };
  const auto has_byte = [&](std::uint64_t w, std::uint64_t b) { return has_below(w ^ (ones * b), 1); };
  return (word & highs) | has_below(word, 0x20) | has_byte(word, '"') | has_byte(word, '\\');
}

/// The first byte from `at` that is not plain, or `end`.
inline const char* find_json_string_special(const char* at, const char* end) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    while (end - at >= 8) {
      std::uint64_t word = 0;
      std::memcpy(&word, at, sizeof word);
      if (const std::uint64_t mask = json_string_special_mask(word); mask != 0) {
        return at + std::countr_zero(mask) / 8;
      }
      at += 8;
    }
  }
  while (at != end && is_plain_json_string_byte(static_cast<unsigned char>(*at))) ++at;
  return at;
}

}  // namespace teskel::core
