// The compact JSON writer: strings are scanned a word at a time and copied in whole runs.
#include "host/event_serializer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_string_scan.hpp"
#include "core/utf8.hpp"

namespace teskel::host {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

/// Writes the escape of the ASCII byte `c`, which is a control character, '"' or '\\'; returns
/// the end of what it wrote (at most six bytes).
char* write_escape(char* to, unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: break;
  }
  *to++ = '\\';
  if (short_form != 0) {
    *to++ = short_form;
    return to;
  }
  constexpr std::string_view hex_digits = "0123456789abcdef";
  for (const char digit : {'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]}) *to++ = digit;
  return to;
}

/// Input bytes escaped per call into the output buffer, so that its worst case (six bytes out for
/// each byte in) stays small for a long text.
constexpr std::size_t escape_block = 4096;

template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form, so that the text stays what it has always been.
  std::array<char, 64> digits{};
  const char* end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    const char* const block_end = at + std::min<std::size_t>(static_cast<std::size_t>(end - at), escape_block);
    const std::size_t written_before = out.size();
    // A sequence that starts in the block may end up to three bytes past it.
    const std::size_t most = 6 * static_cast<std::size_t>(block_end - at) + 3;
    out.resize_and_overwrite(written_before + most, [&](char* buffer, std::size_t) {
      char* to = buffer + written_before;
      while (at < block_end) {
        const char* special = core::find_json_string_special(at, block_end);
        std::memcpy(to, at, static_cast<std::size_t>(special - at));
        to += special - at;
        at = special;
        if (at == block_end) break;
        const auto c = static_cast<unsigned char>(*at);
        if (c < 0x80) {
          to = write_escape(to, c);
          ++at;
        } else if (const std::size_t length = core::utf8_sequence_length(at, end); length != 0) {
          std::memcpy(to, at, length);
          to += length;
          at += length;
        } else {
          std::memcpy(to, replacement_character.data(), replacement_character.size());
          to += replacement_character.size();
          at += core::utf8_invalid_prefix_length(text, static_cast<std::size_t>(at - text.data()));
        }
      }
      return static_cast<std::size_t>(to - buffer);
    });
  }
  out += '"';
}

void append_compact_json(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : *value.get_ptr<const Json::object_t*>()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        append_compact_json(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : *value.get_ptr<const Json::array_t*>()) {
        if (!first) out += ',';
        first = false;
        append_compact_json(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::string: append_json_string(out, *value.get_ptr<const Json::string_t*>()); return;
    case Json::value_t::boolean: out += *value.get_ptr<const Json::boolean_t*>() ? "true" : "false"; return;
    case Json::value_t::number_integer: append_integer(out, *value.get_ptr<const Json::number_integer_t*>()); return;
    case Json::value_t::number_unsigned: append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>()); return;
    case Json::value_t::number_float: append_double(out, *value.get_ptr<const Json::number_float_t*>()); return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::binary:
    case Json::value_t::discarded:
      // Never part of an event; written as the library writes them all the same.
      out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace teskel::host
