// Shared parts of JSON sources: skipping, type errors and the texts that describe values.
#include "json/pull_source.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace teskel::json {

// This is the default skip, built only from the source's own primitives. A text source therefore
// still checks the syntax of everything it skips, and the depth limit applies as the containers
// are opened.
core::Status Source::skip_value() {
  // Iterative, so that skipping never recurses however deep the value is.
  std::vector<Cursor> open;
  while (true) {
    auto kind = peek();
    if (!kind) return std::unexpected(std::move(kind.error()));
    switch (*kind) {
      case Kind::null:
        // `read_null` already returns a Status, so a failure is passed on unchanged. The other
        // reads carry a value, so their error is moved into a new Status.
        if (auto read = read_null(); !read) return read;
        break;
      case Kind::boolean:
        if (auto read = read_bool(); !read) return std::unexpected(std::move(read.error()));
        break;
      case Kind::number:
        if (auto read = read_number(); !read) return std::unexpected(std::move(read.error()));
        break;
      case Kind::string:
        if (auto read = read_string(); !read) return std::unexpected(std::move(read.error()));
        break;
      case Kind::array: {
        auto cursor = begin_array();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        open.push_back(*cursor);
        break;
      }
      case Kind::object: {
        auto cursor = begin_object();
        if (!cursor) return std::unexpected(std::move(cursor.error()));
        open.push_back(*cursor);
        break;
      }
    }
    // Close every container that has no further member, then read the next member's value.
    while (!open.empty()) {
      // Keys are read and thrown away. `more` means that a member's value comes next, so the outer
      // loop peeks and consumes it before this container is asked again.
      Cursor& top = open.back();
      bool more = false;
      if (top.object) {
        auto key = next_key(top);
        if (!key) return std::unexpected(std::move(key.error()));
        more = key->has_value();
      } else {
        auto element = next_element(top);
        if (!element) return std::unexpected(std::move(element.error()));
        more = *element;
      }
      if (more) break;
      open.pop_back();
    }
    if (open.empty()) return {};
  }
}

// A failure to peek becomes the error itself. A scalar is read in full, both to describe it and to
// step past it. An array or object gets no begin call, so it stays in place. The error is built
// after the read, so a text source positions it past a scalar.
core::Error Source::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind.error());
  std::string found;
  switch (*kind) {
    case Kind::null:
      if (auto read = read_null(); !read) return std::move(read.error());
      found = "null";
      break;
    case Kind::boolean: {
      auto read = read_bool();
      if (!read) return std::move(read.error());
      found = *read ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::number: {
      auto read = read_number();
      if (!read) return std::move(read.error());
      found = describe(*read);
      break;
    }
    case Kind::string: {
      auto read = read_string();
      if (!read) return std::move(read.error());
      found = describe_string(*read);
      break;
    }
    case Kind::array: found = "sequence"; break;
    case Kind::object: found = "map"; break;
  }
  std::string message = "invalid type: ";
  message += found;
  message += ", expected ";
  message += expected;
  return error(std::move(message));
}

std::string describe(const Number& number) {
  switch (number.type) {
    case Number::Type::unsigned_integer: return "integer `" + std::to_string(number.u) + "`";
    // `to_string` of the signed value carries the minus sign, giving "integer `-5`".
    case Number::Type::negative_integer: return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::floating: break;
  }
  // Floating values leave the switch so that every enumerator is handled in it.
  return "floating point `" + format_double(number.f) + "`";
}

// The reserve leaves room for the quotes and a few escapes; beyond that the string grows.
std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  out.reserve(text.size() + 10);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    unsigned code = 0;
    if (c < 0x20 || c == 0x7f) {
      code = c;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      code = static_cast<unsigned char>(text[i + 1]) & 0x3fu;  // C1 controls U+0080..U+009F
      code |= 0x80u;
      ++i;
    } else {
      // Every other byte, including the bytes of other multi-byte sequences, is copied unchanged.
      out += static_cast<char>(c);
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", code);
    out += "\\u{";
    out += hex;
    out += '}';
  }
  out += '"';
  return out;
}

std::string one_of(std::span<const std::string_view> names) {
  const auto quoted = [](std::string_view name) {
    std::string out;
    out.reserve(name.size() + 2);
    out += '`';
    out += name;
    out += '`';
    return out;
  };
  // Examples: no names gives "nothing", one gives "`a`", two give "`a` or `b`", and three or more
  // give "one of `a`, `b`, `c`".
  if (names.empty()) return "nothing";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

std::string count_elements(std::size_t count) {
  return count == 1 ? std::string("1 element") : std::to_string(count) + " elements";
}

std::string format_double(double value) {
  // Shortest round-trip digits, laid out as decimal text for moderate exponents and as
  // "d.ddde-7" otherwise; integral values keep a ".0" so they never read as integers.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "NaN";
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  std::string out;
  // The sign is split off first, so that the infinity and NaN tests and the digit layout see only
  // the magnitude. "-inf" keeps its sign, but every NaN prints as "NaN".
  if (!text.empty() && text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  if (text == "inf") return out + "inf";
  if (text == "nan") return "NaN";
  const auto e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  // The exponent after 'e' carries its sign, so "1e-03" gives -3 and "1e+02" gives 2.
  const long exponent = std::strtol(std::string(text.substr(e + 1)).c_str(), nullptr, 10);
  const long point = exponent + 1;  // digits before the decimal point
  const long count = static_cast<long>(digits.size());
  // Example: 1.5 is "1.5e+00" with digits "15" and point 1, giving "1.5". 100.0 is "1e+02" with
  // point 3, so two zeros are padded and ".0" added, giving "100.0". 1e16 has point 17 and falls
  // through to "1e16".
  if (point >= 1 && point <= 16) {
    if (count <= point) {
      out += digits;
      out.append(static_cast<std::size_t>(point - count), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(point));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(point));
    }
  } else if (point <= 0 && point > -5) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(exponent);
  }
  return out;
}

}  // namespace teskel::json
