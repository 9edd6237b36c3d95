// The compact JSON writer: the value's structure and numbers here, its strings through string_escape.
#include "json/compact_writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "json/string_escape.hpp"

namespace teskel::json {

namespace {

template <class Integer>
void append_integer(std::string& out, Integer value) {
  std::array<char, 24> digits{};
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  out.append(digits.data(), written.ptr);
}

void append_double(std::string& out, double value) {
  // The library's own text of a number (its shortest round-trip digits, "null" when not finite),
  // through its public interface. Doubles are rare in events: the string it returns costs nothing
  // that shows.
  out += Json(value).dump();
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  append_json_string_content(out, text);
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

}  // namespace teskel::json
