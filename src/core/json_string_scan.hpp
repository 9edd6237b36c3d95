// Finding the end of a run of bytes that a JSON string holds as they are, eight bytes at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace teskel::core {

/// True when one of the eight bytes of `word` is not plain: a control character, '"', '\\', or a
/// byte from 0x80 (part of a UTF-8 sequence, which the caller checks).
constexpr bool has_json_string_special(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101;
  constexpr std::uint64_t highs = 0x8080808080808080;
  const auto has_below = [](std::uint64_t w, std::uint64_t n) { return (w - ones * n) & ~w & highs; };
  const auto has_byte = [&](std::uint64_t w, std::uint64_t b) { return has_below(w ^ (ones * b), 1); };
  return ((word & highs) | has_below(word, 0x20) | has_byte(word, '"') | has_byte(word, '\\')) != 0;
}

/// Where the run of plain bytes from `at` ends: past whole words of plain bytes only, so the byte
/// there may still be plain (the caller goes on byte by byte); `end` when the text ends first.
inline const char* skip_plain_json_string_words(const char* at, const char* end) noexcept {
  while (end - at >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    if (has_json_string_special(word)) break;
    at += 8;
  }
  return at;
}

}  // namespace teskel::core
