// The escaping of texts into JSON strings, as the JSON library writes them: one escaper for every writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace teskel::json {

/// Appends `text` escaped as a JSON string's content (quotes left out), as the JSON library writes
/// it: the short escapes \" \\ \b \f \n \r \t, \u00xx (lower case) for the other control
/// characters, "/" and all other characters as they are, and U+FFFD for each maximal ill-formed
/// UTF-8 sequence.
void append_json_string_content(std::string& out, std::string_view text);

/// Appends to `out` the escaped form of the front of `window`, the next bytes of a longer text that
/// is escaped a piece at a time: up to `piece_bytes` bytes that end on a whole character, so that a
/// character cut by the piece's end goes with the next piece (one longer than the piece goes whole).
/// `window` holds the next `piece_bytes` + 3 bytes of the text, or all that is left when `at_end`;
/// then what fits the piece is taken whole. Yields how many bytes it took: at least one, unless
/// `window` is empty. The pieces joined are the escaped form of the whole text.
std::size_t append_escaped_front(std::string_view window, bool at_end, std::size_t piece_bytes, std::string& out);

}  // namespace teskel::json
