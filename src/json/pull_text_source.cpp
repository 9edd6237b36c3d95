// The pull reader over JSON text: strict syntax, a depth limit, and positioned errors.
#include "json/pull_text_source.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>

#include "core/utf8.hpp"

namespace teskel::json {

namespace {

// Only JSON's four white-space characters count here; a form feed, for one, is not skipped.
bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// True for the bytes that end the plain run of a string: quote, backslash, control, non-ASCII.
bool is_special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

/// Offset of the first special byte at or after `from` (or the size). Eight bytes per step.
std::size_t find_special(std::string_view text, std::size_t from) {
  // Each step loads eight bytes with memcpy, which has no alignment or aliasing limits. `has_zero`
  // is nonzero when some byte of its argument is zero. XOR with a repeated quote or backslash
  // turns matching bytes into zero. The subtraction of 0x20 per byte flags bytes below 0x20, and
  // the high-bit mask flags bytes from 0x80 up. The word test only decides when to leave the fast
  // loop. The byte loop after it finds the exact offset, including in a tail shorter than eight
  // bytes.
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const char* data = text.data();
  std::size_t i = from;
  while (text.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    // Any byte that is a quote, a backslash, below 0x20 or at/above 0x80 stops the fast scan.
    const std::uint64_t hit = has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\')) |
                              ((word - ones * 0x20) & ~word & highs) | (word & highs);
    if (hit != 0) break;
    i += 8;
  }
  while (i < text.size() && !is_special(static_cast<unsigned char>(data[i]))) ++i;
  return i;
}

}  // namespace

core::Error TextSource::error_at(std::string message, std::size_t offset) const {
  offset = std::min(offset, text_.size());
  const std::string_view before = text_.substr(0, offset);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_break = before.rfind('\n');
  const std::size_t column = last_break == std::string_view::npos ? offset : offset - last_break - 1;
  message += " at line ";
  message += std::to_string(line);
  message += " column ";
  message += std::to_string(column);
  return core::Error(std::move(message));
}

core::Error TextSource::peek_error(std::string message) const { return error_at(std::move(message), pos_ + 1); }

void TextSource::skip_white_space() {
  while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
}

// `next_key` leaves the colon after a key to be consumed here, on the next peek. The flag stays
// set if the colon is missing.
core::Status TextSource::consume_colon() {
  skip_white_space();
  if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  colon_pending_ = false;
  return {};
}

// Peek consumes a pending colon and white space, so `pos_` moves even though the value itself is
// not consumed. The kind comes from one byte only; the read that follows checks the full literal
// or number.
core::Result<Kind> TextSource::peek() {
  if (colon_pending_) {
    if (auto colon = consume_colon(); !colon) return std::unexpected(std::move(colon.error()));
  }
  skip_white_space();
  if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (text_[pos_]) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return Kind::number;
    default: return std::unexpected(peek_error("expected value"));
  }
}

// The offending byte is consumed before the error is returned.
core::Status TextSource::expect_literal(std::string_view rest) {
  for (char expected : rest) {
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a value"));
    if (text_[pos_++] != expected) return std::unexpected(error("expected ident"));
  }
  return {};
}

// Peek has left `pos_` on the 'n', so one step plus "ull" consumes the literal.
core::Status TextSource::read_null() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::null) return std::unexpected(peek_error("expected ident"));
  ++pos_;
  return expect_literal("ull");
}

core::Result<bool> TextSource::read_bool() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::boolean) return std::unexpected(peek_error("expected ident"));
  // Peek guarantees the byte is 't' or 'f'; the rest of the word is then checked.
  const bool value = text_[pos_++] == 't';
  if (auto rest = expect_literal(value ? "rue" : "alse"); !rest) return std::unexpected(std::move(rest.error()));
  return value;
}

// The JSON number grammar is checked here by hand while the integer magnitude is built. A plain
// integer that fits is returned as one. Everything else is handed whole to `from_chars` as a
// double. Example: "-12" gives `of_negative(-12)`. "18446744073709551616" overflows 64 bits and
// becomes a double.
core::Result<Number> TextSource::read_number() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::number) return std::unexpected(peek_error("invalid number"));
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  const bool negative = text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ == size) return std::unexpected(error("EOF while parsing a value"));

  // Integer part: no leading zeros; accumulate while it fits 64 bits.
  std::uint64_t magnitude = 0;
  bool overflow = false;
  std::size_t integer_digits = 0;  // significant digits before the point
  // A leading zero must stand alone: "01" fails on the second digit, while "0.5" and "0e1" go on.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
  } else if (is_digit(text_[pos_])) {
    while (pos_ < size && is_digit(text_[pos_])) {
      const auto digit = static_cast<std::uint64_t>(text_[pos_] - '0');
      // `magnitude * 10 + digit` exceeds the maximum exactly when `magnitude` exceeds `(max -
      // digit) / 10`. Once overflow is set, digits are only counted.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) magnitude = magnitude * 10 + digit;
      ++integer_digits;
      ++pos_;
    }
  } else {
    // Here a '-' was followed by a non-digit, as in "-x". That byte is consumed.
    ++pos_;
    return std::unexpected(error("invalid number"));
  }

  bool floating = false;
  std::size_t leading_fraction_zeros = 0;
  if (pos_ < size && text_[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ == size) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    // Zeros after the point are counted only until the first significant digit, and only when the
    // integer part had none. For "0.0012" the count is 2.
    bool significant = integer_digits > 0;
    while (pos_ < size && is_digit(text_[pos_])) {
      if (!significant && text_[pos_] == '0') ++leading_fraction_zeros;
      if (text_[pos_] != '0') significant = true;
      ++pos_;
    }
  }
  long long exponent = 0;
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    floating = true;
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) negative_exponent = text_[pos_++] == '-';
    if (pos_ == size) return std::unexpected(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return std::unexpected(peek_error("invalid number"));
    while (pos_ < size && is_digit(text_[pos_])) {
      // The exponent stops growing once it passes 100000. That is far beyond any finite double,
      // and it keeps the value from overflowing.
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (negative_exponent) exponent = -exponent;
  }

  if (!floating && !overflow) {
    if (!negative) return Number::of_unsigned(magnitude);
    constexpr std::uint64_t limit = std::uint64_t{1} << 63;
    if (magnitude != 0 && magnitude <= limit) {
      // -(2^63) fits although its magnitude does not as a positive value.
      return Number::of_negative(magnitude == limit ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(magnitude));
    }
    // "-0" and integers below -2^63 read as doubles.
  }
  double value = 0;
  // The grammar was already checked, so `from_chars` parses the exact token, sign included.
  const auto [end, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
  (void)end;
  // `leading` is the decimal exponent of the first significant digit. For "123e400" it is 2, and 2
  // + 400 is positive, so the number is out of range. For "0.001e-400" it is -3, the sum is
  // negative, and the value underflows to a zero that keeps its sign.
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: the decimal exponent of the leading digit says which.
    const long long leading = integer_digits > 0 ? static_cast<long long>(integer_digits) - 1
                                                 : -1 - static_cast<long long>(leading_fraction_zeros);
    if (leading + exponent > 0) return std::unexpected(error("number out of range"));
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return std::unexpected(error("invalid number"));
  }
  return Number::of_floating(value);
}

core::Result<std::string_view> TextSource::read_string() {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != Kind::string) return std::unexpected(peek_error("expected `\"`"));
  return scan_string();
}

// A string without escapes is returned as a view into the text, and `stable_` marks it as such. At
// the first backslash, the text read so far is copied into `scratch_`, and every later run and
// decoded escape is appended there. The returned view then lasts only until `scratch_` is next
// reused.
core::Result<std::string_view> TextSource::scan_string() {
  ++pos_;  // the opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  while (true) {
    const std::size_t run_start = pos_;
    pos_ = find_special(text_, pos_);
    // The run just skipped is appended before the special byte that ended it is handled.
    if (escaped) scratch_.append(text_.data() + run_start, pos_ - run_start);
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      if (!escaped) {
        stable_ = true;
        // The view excludes both quotes: `pos_ - 1` is the closing quote.
        return text_.substr(start, pos_ - 1 - start);
      }
      stable_ = false;
      return std::string_view(scratch_);
    }
    if (c == '\\') {
      if (!escaped) {
        escaped = true;
        scratch_.assign(text_.data() + start, pos_ - start);
      }
      ++pos_;
      if (auto decoded = decode_escape(); !decoded) return std::unexpected(std::move(decoded.error()));
      continue;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    // Each non-ASCII sequence must be valid UTF-8. A length of 0 means it is not, and its first
    // byte is consumed before the error.
    const std::size_t length = core::utf8_sequence_length(text_, pos_);
    if (length == 0) {
      ++pos_;
      return std::unexpected(error("invalid unicode code point"));
    }
    if (escaped) scratch_.append(text_.data() + pos_, length);
    pos_ += length;
  }
}

core::Result<unsigned> TextSource::read_hex4() {
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
    // Digits are read most significant first, so "00e9" gives 0xe9.
    const int digit = core::hex_digit_value(text_[pos_++]);
    if (digit < 0) return std::unexpected(error("invalid escape"));
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// Here `pos_` is just past the backslash. Every branch appends the decoded character to
// `scratch_`.
core::Status TextSource::decode_escape() {
  if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
  const char c = text_[pos_++];
  switch (c) {
    case '"': scratch_ += '"'; return {};
    case '\\': scratch_ += '\\'; return {};
    case '/': scratch_ += '/'; return {};
    case 'b': scratch_ += '\b'; return {};
    case 'f': scratch_ += '\f'; return {};
    case 'n': scratch_ += '\n'; return {};
    case 'r': scratch_ += '\r'; return {};
    case 't': scratch_ += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error("invalid escape"));
  }
  auto first = read_hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  char32_t code = *first;
  if (core::is_low_surrogate(*first)) return std::unexpected(error("lone leading surrogate in hex escape"));
  if (core::is_high_surrogate(*first)) {
    if (pos_ == text_.size()) return std::unexpected(error("EOF while parsing a string"));
    if (text_[pos_] != '\\' || pos_ + 1 == text_.size() || text_[pos_ + 1] != 'u') {
      return std::unexpected(peek_error("unexpected end of hex escape"));
    }
    pos_ += 2;
    auto second = read_hex4();
    if (!second) return std::unexpected(std::move(second.error()));
    if (!core::is_low_surrogate(*second)) return std::unexpected(error("lone leading surrogate in hex escape"));
    code = core::code_point_of_pair(*first, *second);
  }
  core::append_utf8(scratch_, code);
  return {};
}

// Peek runs first, which consumes a pending colon and white space. The depth is checked before the
// bracket is consumed, so with `max_depth` 127, opening the 128th nested level fails. `depth_`
// drops again where the closing bracket or brace is consumed.
core::Result<Cursor> TextSource::open(char bracket, bool object) {
  auto kind = peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (text_[pos_] != bracket) return std::unexpected(peek_error(object ? "expected `{`" : "expected `[`"));
  if (depth_ >= max_depth) return std::unexpected(peek_error("recursion limit exceeded"));
  ++depth_;
  ++pos_;
  Cursor cursor;
  cursor.object = object;
  return cursor;
}

core::Result<Cursor> TextSource::begin_array() { return open('[', false); }
core::Result<Cursor> TextSource::begin_object() { return open('{', true); }

// True means ']' was consumed and the array is closed. False leaves `pos_` on the non-blank byte
// that follows.
core::Result<bool> TextSource::close_list_at_end(Cursor& array) {
  skip_white_space();
  if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  if (text_[pos_] != ']') return false;
  ++pos_;
  --depth_;
  array.closed = true;
  return true;
}

core::Result<bool> TextSource::next_element(Cursor& array) {
  if (array.closed) return false;
  auto ended = close_list_at_end(array);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended) return false;
  // This byte is always in range, because `close_list_at_end` has already failed at the end of the
  // text.
  const char c = text_[pos_];
  if (array.first) {
    array.first = false;
    return true;
  }
  // The first element needs no comma; each later one must be preceded by exactly one, and a comma
  // directly before ']' is a trailing comma.
  if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
  ++pos_;
  skip_white_space();
  if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
  if (text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  return true;
}

core::Result<std::optional<std::string_view>> TextSource::next_key(Cursor& object) {
  if (object.closed) return std::optional<std::string_view>();
  // `skip_value` starts with a peek, which consumes the pending colon and then the unread value.
  if (colon_pending_) {
    // The previous key's value was never read; a misuse, but keep the text consistent.
    if (auto skipped = skip_value(); !skipped) return std::unexpected(std::move(skipped.error()));
  }
  skip_white_space();
  if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    object.closed = true;
    return std::optional<std::string_view>();
  }
  if (object.first) {
    object.first = false;
  } else {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_white_space();
    if (pos_ == text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    c = text_[pos_];
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  // A key is scanned like a string, so its view lives as long as a string's. The colon is left
  // pending for the next peek.
  auto key = scan_string();
  if (!key) return std::unexpected(std::move(key.error()));
  colon_pending_ = true;
  return std::optional<std::string_view>(*key);
}

// The field count goes unused here because the error is positioned instead. An element left after
// the last field fails at that point. A lone comma before ']' is reported as a trailing comma.
core::Status TextSource::end_record_array(Cursor& array, std::size_t) {
  if (array.closed) return {};
  auto ended = close_list_at_end(array);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended) return {};
  const char c = text_[pos_];
  if (c == ',') {
    ++pos_;
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  return std::unexpected(peek_error("trailing characters"));
}

// Only white space may follow the top-level value.
core::Status TextSource::finish() {
  skip_white_space();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

}  // namespace teskel::json
