// Finding the bytes of a JSON string that cannot simply be copied, sixteen at a time.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace teskel::core {

/// For each byte value, whether a JSON string holds it as it is: printable ASCII other than '"'
/// and '\\'. A table: the byte-by-byte loops over short texts then test each byte with one load.
inline constexpr std::array<bool, 256> plain_json_string_bytes = [] {
  std::array<bool, 256> plain{};
  for (std::size_t c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  return plain;
}();

/// True for a byte that a JSON string holds as it is.
constexpr bool is_plain_json_string_byte(unsigned char c) noexcept { return plain_json_string_bytes[c]; }

/// Bytes that `plain_json_prefix` looks at in one go.
inline constexpr std::size_t json_scan_width = 16;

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

/// How many of the `json_scan_width` bytes at `at` (all readable) are plain before the first one
/// that is not; `json_scan_width` when all are.
inline std::size_t plain_json_prefix(const char* at) noexcept {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Compared as signed bytes, "below 0x20" holds for the control characters and for every byte from 0x80.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
  return mask == 0 ? json_scan_width : static_cast<std::size_t>(std::countr_zero(mask));
#else
  for (std::size_t offset = 0; offset < json_scan_width; offset += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at + offset, sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
      if (const std::uint64_t mask = json_string_special_mask(word); mask != 0) {
        return offset + static_cast<std::size_t>(std::countr_zero(mask)) / 8;
      }
    } else {
      for (std::size_t k = 0; k < 8; ++k) {
        if (!is_plain_json_string_byte(static_cast<unsigned char>(at[offset + k]))) return offset + k;
      }
    }
  }
  return json_scan_width;
#endif
}

/// Copies the plain bytes at the start of the `limit` bytes at `at` to `to`; returns how many.
/// With `limit` at least `json_scan_width`, the whole width is stored at `to` whatever it holds (so
/// `to` needs that room): the caller overwrites what lies past the plain bytes next, and a run
/// then costs no call to memcpy.
inline std::size_t copy_plain_json_prefix(const char* at, char* to, std::size_t limit) noexcept {
  if (limit >= json_scan_width) {
    std::memcpy(to, at, json_scan_width);
    return plain_json_prefix(at);
  }
  std::size_t plain = 0;
  while (plain != limit && is_plain_json_string_byte(static_cast<unsigned char>(at[plain]))) {
    to[plain] = at[plain];
    ++plain;
  }
  return plain;
}

}  // namespace teskel::core
