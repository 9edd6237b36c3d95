// Escaping texts into JSON strings, whole or one piece at a time.
#include "json/string_escape.hpp"

#include <algorithm>

#include "core/utf8.hpp"

namespace teskel::json {

void append_json_escaped(std::string_view text, std::string& out) {
  // Written straight into room for the most the text can grow to (six characters for a control
  // byte), then cut to what was written: one call per text, not one per escape.
  const std::size_t start = out.size();
  out.resize_and_overwrite(start + 6 * text.size(), [text, start](char* buffer, std::size_t) {
    char* to = buffer + start;
    const auto append = [&to](std::string_view piece) { to = std::copy(piece.begin(), piece.end(), to); };
    for (std::size_t i = 0; i < text.size();) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80 && !needs_escape(b)) {
        *to++ = static_cast<char>(b);
        ++i;
      } else if (b < 0x80) {
        append_escape(b, append);
        ++i;
      } else if (const std::size_t length = core::utf8_sequence_length(text, i); length > 0) {
        append(text.substr(i, length));
        i += length;
      } else {
        append("\xEF\xBF\xBD");
        i += core::utf8_invalid_prefix_length(text, i);
      }
    }
    return static_cast<std::size_t>(to - buffer);
  });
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

}  // namespace teskel::json
