// The JSON string escapes of single bytes, as the JSON writer writes them.
#pragma once

#include <string_view>

namespace teskel::client_io {

/// True for the bytes a JSON string cannot hold as they are: the control characters, '"' and '\'.
constexpr bool needs_escape(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }

/// Calls `append(std::string_view)` with the escape of `b` (one for which needs_escape holds): the
/// short forms where JSON has one, \u00xx in lower case otherwise.
template <class Append>
void append_escape(unsigned char b, Append& append) {
  switch (b) {
    case '"': append(R"(\")"); return;
    case '\\': append(R"(\\)"); return;
    case '\b': append(R"(\b)"); return;
    case '\f': append(R"(\f)"); return;
    case '\n': append(R"(\n)"); return;
    case '\r': append(R"(\r)"); return;
    case '\t': append(R"(\t)"); return;
    default: break;
  }
  static constexpr char hex[] = "0123456789abcdef";
  const char escaped[] = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 0xF]};
  append(std::string_view(escaped, sizeof escaped));
}

}  // namespace teskel::client_io
