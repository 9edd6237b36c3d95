// The compact JSON writer: strings are scanned a word at a time and copied in whole runs.
#include "host/event_serializer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "core/json_string_scan.hpp"
#include "core/utf8.hpp"

namespace teskel::host {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

/// The escape of the ASCII byte `c`, which is a control character, '"' or '\\'.
void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  constexpr std::string_view hex_digits = "0123456789abcdef";
  const std::array<char, 6> escape{'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
  out.append(escape.data(), escape.size());
}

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
  const char* const end = text.data() + text.size();
  const char* run = text.data();  // the bytes from here to `at` are copied as they are
  const char* at = run;
  while (at != end) {
    at = core::skip_plain_json_string_words(at, end);
    if (at == end) break;
    const auto c = static_cast<unsigned char>(*at);
    if (c >= 0x80) {
      if (const std::size_t length = core::utf8_sequence_length(at, end); length != 0) {
        at += length;
        continue;
      }
      out.append(run, at);
      out += replacement_character;
      at += core::utf8_invalid_prefix_length(text, static_cast<std::size_t>(at - text.data()));
      run = at;
    } else if (c < 0x20 || c == '"' || c == '\\') {
      out.append(run, at);
      append_escape(out, c);
      run = ++at;
    } else {
      ++at;
    }
  }
  out.append(run, at);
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
    case Json::value_t::number_unsigned:
      append_integer(out, *value.get_ptr<const Json::number_unsigned_t*>());
      return;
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
