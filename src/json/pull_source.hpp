// The pull interface that strict record readers use, over JSON text or over recorded tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace teskel::json {

/// Arrays and objects nest at most this deep, the outermost value counting as level 1.
inline constexpr std::size_t max_depth = 127;

/// What the next value is, known from its first character.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

/// A JSON number as the reader classifies it: a non-negative integer that fits 64 bits, a negative
/// integer that fits 64 bits, or anything else (fraction, exponent, too large, -0) as a double.
struct Number {
  enum class Type : std::uint8_t { unsigned_integer, negative_integer, floating };
  Type type = Type::unsigned_integer;
  union {
    std::uint64_t u = 0;
    std::int64_t i;
    double f;
  };

  static Number of_unsigned(std::uint64_t v) {
    Number n;
    n.u = v;
    return n;
  }
  static Number of_negative(std::int64_t v) {
    Number n;
    n.type = Type::negative_integer;
    n.i = v;
    return n;
  }
  static Number of_floating(double v) {
    Number n;
    n.type = Type::floating;
    n.f = v;
    return n;
  }
};

/// State of one open array or object while its members are read.
struct Cursor {
  bool object = false;
  bool first = true;
  bool closed = false;  // the closing bracket was consumed
};

/// A stream of JSON values read front to back. Readers call `peek` to learn the next value's kind
/// and then exactly one matching read, `begin_*`, `skip_value` or `invalid_type`.
class Source {
 public:
  Source() = default;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  /// The kind of the next value, not consumed. Fails on malformed text or at the end of input.
  virtual core::Result<Kind> peek() = 0;
  virtual core::Status read_null() = 0;
  virtual core::Result<bool> read_bool() = 0;
  virtual core::Result<Number> read_number() = 0;
  /// The string's unescaped text; the view stays valid until the next call on this source unless
  /// `last_string_stable()` says it outlives the source.
  virtual core::Result<std::string_view> read_string() = 0;

  virtual core::Result<Cursor> begin_array() = 0;
  /// True when another element follows (read it next); false once the closing bracket is consumed.
  virtual core::Result<bool> next_element(Cursor& array) = 0;
  virtual core::Result<Cursor> begin_object() = 0;
  /// The next member's key (read its value next), or nothing once the closing brace is consumed.
  /// The view lives like a string's.
  virtual core::Result<std::optional<std::string_view>> next_key(Cursor& object) = 0;

  /// Consumes the next value whole, checking it as it goes.
  virtual core::Status skip_value();

  /// Ends a record written as an array after its `fields` field values: fails when elements remain.
  virtual core::Status end_record_array(Cursor& array, std::size_t fields) = 0;

  /// Whether the last string or key view points into storage that outlives this source.
  [[nodiscard]] virtual bool last_string_stable() const = 0;
  /// True when replaying buffered tokens: there an unsigned integer may name a variant by index.
  [[nodiscard]] virtual bool buffered() const = 0;
  /// An error for a fault at the current point; a text source appends " at line L column C".
  [[nodiscard]] virtual core::Error error(std::string message) const = 0;

  /// "invalid type: {found}, expected {expected}" for the next value; a scalar is consumed to
  /// describe it, an array or object is described as "sequence" or "map" and left in place.
  core::Error invalid_type(std::string_view expected);
};

/// "integer `5`", "integer `-5`" or "floating point `1.5`".
std::string describe(const Number& number);
/// "string \"x\"", the text quoted and escaped as a debug rendering does.
std::string describe_string(std::string_view text);
/// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
/// "1 element" or "N elements".
std::string count_elements(std::size_t count);
/// The shortest text that reads back as `value`, always with a fraction or an exponent ("1.0", "1e300").
std::string format_double(double value);

}  // namespace teskel::json
