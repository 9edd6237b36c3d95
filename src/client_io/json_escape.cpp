// Escaping texts into JSON strings, whole or one piece at a time.
#include "client_io/json_escape.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace teskel::client_io {

void append_json_escaped(std::string_view text, std::string& out) {
  const auto append = [&out](std::string_view piece) { out += piece; };
  std::size_t plain_from = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80 && !needs_escape(b)) {
      ++i;
      continue;
    }
    if (b >= 0x80) {
      if (const std::size_t length = core::utf8_sequence_length(text, i); length > 0) {
        i += length;
        continue;
      }
    }
    out.append(text, plain_from, i - plain_from);
    if (b < 0x80) {
      append_escape(b, append);
      ++i;
    } else {
      out += "\xEF\xBF\xBD";
      i += core::utf8_invalid_prefix_length(text, i);
    }
    plain_from = i;
  }
  out.append(text, plain_from, i - plain_from);
}

std::size_t append_escaped_front(std::string_view window, bool at_end, std::size_t piece_bytes, std::string& out) {
  if (window.empty()) return 0;
  std::size_t usable = window.size();
  if (!at_end || window.size() > piece_bytes) {
    usable = core::utf8_whole_prefix_length(window.substr(0, std::min(piece_bytes, window.size())));
    if (usable == 0) {
      // A character longer than the piece goes whole, and so do the bytes that one U+FFFD stands for.
      usable = core::utf8_sequence_length(window, 0);
      if (usable == 0) usable = core::utf8_invalid_prefix_length(window, 0);
    }
  }
  append_json_escaped(window.substr(0, usable), out);
  return usable;
}

}  // namespace teskel::client_io
