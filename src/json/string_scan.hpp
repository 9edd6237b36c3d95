// Finding the bytes of a JSON string that cannot simply be copied, sixteen at a time, and the room
// past a buffer's end that copying them that way needs.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace teskel::json {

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

/// Room past the end of what it keeps that a writer copying through the functions below must have
/// made: a plain run is stored a whole scan width at a time, whatever lies past the run.
inline constexpr std::size_t json_store_room = json_scan_width;

/// Room past a decoded stretch's end that a decoder of string content through `copy_json_scan` must
/// make: a scan that begins at or before the stretch's end may read up to 27 bytes past it (an
/// escaped surrogate pair, twelve bytes, begun at the scan's last byte), and stores whole widths.
inline constexpr std::size_t json_decode_room = 2 * json_scan_width;
static_assert(json_scan_width - 1 + 12 <= json_decode_room);

/// A mask of the `json_scan_width` bytes at `at` (all readable) with bit k set when byte k is not
/// plain: a control character, '"', '\\', or a byte from 0x80 (part of a UTF-8 sequence that the
/// caller checks).
inline std::uint32_t json_special_bytes(const char* at) noexcept {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  // Compared as signed bytes, "below 0x20" holds for the control characters and for every byte from 0x80.
  const __m128i low = _mm_cmplt_epi8(bytes, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
#else
  std::uint32_t mask = 0;
  for (std::size_t k = 0; k < json_scan_width; ++k) {
    if (!is_plain_json_string_byte(static_cast<unsigned char>(at[k]))) mask |= std::uint32_t{1} << k;
  }
  return mask;
#endif
}

/// How many of the `json_scan_width` bytes at `at` (all readable) are plain before the first one
/// that is not; `json_scan_width` when all are.
inline std::size_t plain_json_prefix(const char* at) noexcept {
  const std::uint32_t specials = json_special_bytes(at);
  return specials == 0 ? json_scan_width : static_cast<std::size_t>(std::countr_zero(specials));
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

/// Copies the `count` bytes (at most `width`) at `at` to `to`, which has room for `width`; with one
/// store of `width` bytes where the text has that many left before `end`, so that a short run costs
/// no call to memcpy.
template <std::size_t width = json_scan_width>
char* copy_short_run(char* to, const char* at, std::size_t count, const char* end) noexcept {
  if (end - at >= static_cast<std::ptrdiff_t>(width)) {
    std::memcpy(to, at, width);
  } else {
    std::memcpy(to, at, count);
  }
  return to + count;
}

/// Copies the `json_scan_width` bytes at `at` (all readable, and `to` with room for the width past
/// each byte it keeps) from one scan: the plain runs with one store each, and each byte that is
/// not plain through `special(at, to)`, which writes what stands for it, moves both past it (it may
/// read on past the width) and returns false to stop. False when `special` stopped; otherwise `at`
/// is past the width or past the last special byte's end, whichever is further.
template <class Special>
bool copy_json_scan(const char*& at, char*& to, const char* end, Special&& special) {
  constexpr auto width = static_cast<std::ptrdiff_t>(json_scan_width);
  const char* const base = at;
  std::uint32_t specials = json_special_bytes(base);
  if (specials == 0) {
    std::memcpy(to, at, json_scan_width);
    at += width;
    to += width;
    return true;
  }
  while (true) {
    const char* const next = base + std::countr_zero(specials);
    to = copy_short_run(to, at, static_cast<std::size_t>(next - at), end);
    at = next;
    if (!special(at, to)) return false;
    if (at - base >= width) return true;
    specials &= ~std::uint32_t{0} << (at - base);
    if (specials == 0) {
      to = copy_short_run(to, at, static_cast<std::size_t>(base + width - at), end);
      at = base + width;
      return true;
    }
  }
}

}  // namespace teskel::json
