// UTF-8 checks, decoding and encoding for bytes that come from outside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace teskel::core {

/// The well-formed UTF-8 sequence a first byte starts: its `length` (1 to 4; 0 when the byte can
/// start none) and the range `low`-`high` its second byte must lie in (the others lie in 80-BF).
/// These are the byte ranges of Unicode's table of well-formed sequences: no overlongs, surrogates
/// or values above U+10FFFF.
struct Utf8Lead {
  std::size_t length;
  unsigned char low;
  unsigned char high;
};

constexpr Utf8Lead utf8_lead(unsigned char b0) noexcept {
  Utf8Lead lead{0, 0x80, 0xBF};
  if (b0 < 0x80) {
    lead.length = 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    lead.length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    lead.length = 3;
    if (b0 == 0xE0) lead.low = 0xA0;
    if (b0 == 0xED) lead.high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    lead.length = 4;
    if (b0 == 0xF0) lead.low = 0x90;
    if (b0 == 0xF4) lead.high = 0x8F;
  }
  return lead;
}

/// Length (1 to 4) of the well-formed UTF-8 sequence that starts at `p` (`p < end`), or 0 when
/// the bytes there are not one.
inline std::size_t utf8_sequence_length(const char* p, const char* end) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(p[k]); };
  const Utf8Lead lead = utf8_lead(byte(0));
  if (lead.length <= 1) return lead.length;
  if (static_cast<std::size_t>(end - p) < lead.length) return 0;
  if (byte(1) < lead.low || byte(1) > lead.high) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return lead.length;
}

/// The same for the sequence at `s[i]` (`i < s.size()`).
inline std::size_t utf8_sequence_length(std::string_view s, std::size_t i) noexcept {
  return utf8_sequence_length(s.data() + i, s.data() + s.size());
}

/// Length of the maximal prefix of the ill-formed sequence at `s[i]` (at least 1): the bytes that
/// still fit the sequence the first byte starts, which one U+FFFD then stands for.
std::size_t utf8_invalid_prefix_length(std::string_view s, std::size_t i) noexcept;

/// The length of `bytes` without a last character that its end cuts short (at most three bytes,
/// which a text read piece by piece carries over into its next piece).
inline std::size_t utf8_whole_prefix_length(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(bytes[size - back]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: the character starts further back
    return utf8_lead(b).length > back ? size - back : size;
  }
  return size;
}

/// The code point of the well-formed sequence of `length` bytes at `s[i]`.
inline char32_t utf8_decode(std::string_view s, std::size_t i, std::size_t length) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (length) {
    case 1: return byte(0);
    case 2: return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3: return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default: return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
  }
}

/// Writes the UTF-8 form of `code` (at most U+10FFFF) at `to`; returns the end of what it wrote.
inline char* write_utf8(char* to, char32_t code) noexcept {
  if (code < 0x80) {
    *to++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *to++ = static_cast<char>(0xC0 | (code >> 6));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *to++ = static_cast<char>(0xE0 | (code >> 12));
    *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *to++ = static_cast<char>(0xF0 | (code >> 18));
    *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return to;
}

/// Appends the UTF-8 form of `code` (at most U+10FFFF) to `out`.
inline void append_utf8(std::string& out, char32_t code) {
  char bytes[4];
  out.append(bytes, write_utf8(bytes, code));
}

// ---- \uXXXX escapes: UTF-16 units written as four hex digits ------------------------------------

/// The value of the hex digit `c` (either case), or -1.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_high_surrogate(std::uint32_t unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(std::uint32_t unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

/// The code point of the surrogate pair `high` (D800-DBFF), `low` (DC00-DFFF).
constexpr char32_t code_point_of_pair(std::uint32_t high, std::uint32_t low) noexcept {
  return static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
}

// ---- whole texts --------------------------------------------------------------------------------

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Copies `bytes`, replacing each maximal invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// Removes Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_unicode_whitespace(std::string_view text);

}  // namespace teskel::core
