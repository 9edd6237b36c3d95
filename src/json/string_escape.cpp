// Escaping texts into JSON string content, sixteen bytes at a time, whole or one piece at a time.
#include "json/string_escape.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "core/utf8.hpp"
#include "json/string_scan.hpp"

namespace teskel::json {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

/// The escape of each ASCII byte, padded to eight bytes, and its length: the short forms for '"',
/// '\\' and five control characters, \u00xx for the other control characters (zero for the bytes
/// written as they are). A table rather than a switch: dense escapes then cost no mispredicted jump.
struct EscapeTable {
  std::array<std::array<char, 8>, 0x80> bytes{};
  std::array<std::uint8_t, 0x80> length{};
};

constexpr EscapeTable escape_table = [] {
  EscapeTable table;
  constexpr std::string_view hex_digits = "0123456789abcdef";
  for (std::size_t c = 0; c < 0x20; ++c) {
    table.bytes[c] = {'\\', 'u', '0', '0', hex_digits[c >> 4], hex_digits[c & 0xF]};
    table.length[c] = 6;
  }
  constexpr std::pair<char, char> short_forms[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto& [c, form] : short_forms) {
    table.bytes[static_cast<unsigned char>(c)] = {'\\', form};
    table.length[static_cast<unsigned char>(c)] = 2;
  }
  return table;
}();

/// Writes the escape of the ASCII byte `c`, which is a control character, '"' or '\\', at `to`,
/// which has room for eight bytes; returns the end of the escape (at most six bytes).
char* write_escape(char* to, unsigned char c) {
  std::memcpy(to, escape_table.bytes[c].data(), 8);
  return to + escape_table.length[c];
}

/// Input bytes escaped per call into the output buffer, so that its worst case (six bytes out for
/// each byte in) stays small for a long text.
constexpr std::size_t escape_block = 4096;

/// Writes the byte at `at`, which is not plain, as its escape, as the UTF-8 sequence it starts, or
/// as U+FFFD for an ill-formed one, and moves `at` past what it stood for.
char* write_special(char* to, const char*& at, std::string_view text) {
  const auto c = static_cast<unsigned char>(*at);
  if (c < 0x80) {
    ++at;
    return write_escape(to, c);
  }
  const char* const end = text.data() + text.size();
  if (const std::size_t length = core::utf8_sequence_length(at, end); length != 0) {
    to = copy_short_run<4>(to, at, length, end);  // a sequence has at most four bytes
    at += length;
    return to;
  }
  std::memcpy(to, replacement_character.data(), replacement_character.size());
  at += core::utf8_invalid_prefix_length(text, static_cast<std::size_t>(at - text.data()));
  return to + replacement_character.size();
}

/// Escapes the text from `at` up to `block_end` into `to`, which has room for six bytes per byte
/// in, three more (a sequence that starts in the block may end up to three bytes past it; an
/// escape's eight-byte store fits in the room of its byte and those three) and `json_store_room`.
/// Returns the end of what it wrote and moves `at_end` past what it read.
char* escape_block_into(char* to, const char*& at_end, const char* block_end, std::string_view text) {
  // A local, not the caller's: a store through `to` may alias it and would force it to be reloaded.
  const char* at = at_end;
  const char* const end = text.data() + text.size();
  constexpr auto width = static_cast<std::ptrdiff_t>(json_scan_width);
  const auto special = [&text](const char*& special_at, char*& special_to) {
    special_to = write_special(special_to, special_at, text);
    return true;
  };
  while (block_end - at >= width) copy_json_scan(at, to, end, special);
  // Fewer than sixteen bytes left in the block: one at a time.
  while (at < block_end) {
    const std::size_t plain = copy_plain_json_prefix(at, to, static_cast<std::size_t>(block_end - at));
    at += plain;
    to += plain;
    if (at < block_end) to = write_special(to, at, text);
  }
  at_end = at;
  return to;
}

}  // namespace

void append_json_string_content(std::string& out, std::string_view text) {
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    const char* const block_end = at + std::min<std::size_t>(static_cast<std::size_t>(end - at), escape_block);
    const std::size_t written_before = out.size();
    const std::size_t most = 6 * static_cast<std::size_t>(block_end - at) + 3 + json_store_room;
    out.resize_and_overwrite(written_before + most, [&](char* buffer, std::size_t) {
      return static_cast<std::size_t>(escape_block_into(buffer + written_before, at, block_end, text) - buffer);
    });
  }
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
  append_json_string_content(out, window.substr(0, usable));
  return usable;
}

}  // namespace teskel::json
