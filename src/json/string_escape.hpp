// The JSON string escapes of single bytes and of whole texts, as the JSON writer writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace teskel::json {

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

/// Appends `text` escaped as a JSON string's content (quotes left out); each maximal invalid UTF-8
/// sequence becomes U+FFFD.
void append_json_escaped(std::string_view text, std::string& out);

/// Appends to `out` the escaped form of the front of `window`, the next bytes of a longer text that
/// is escaped a piece at a time: up to `piece_bytes` bytes that end on a whole character, so that a
/// character cut by the piece's end goes with the next piece (one longer than the piece goes whole).
/// `window` holds the next `piece_bytes` + 3 bytes of the text, or all that is left when `at_end`;
/// then what fits the piece is taken whole. Yields how many bytes it took: at least one, unless
/// `window` is empty. The pieces joined are the escaped form of the whole text.
std::size_t append_escaped_front(std::string_view window, bool at_end, std::size_t piece_bytes, std::string& out);

}  // namespace teskel::json
