// A fast reader of JSON text into a Json tree, for the agent's lines on the connection's hot path.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/value.hpp"

namespace teskel::json {

/// Reads `text` as exactly one JSON value (RFC 8259; white space around it allowed) into `out`.
/// It yields the same value as nlohmann's parser: non-negative integers unsigned, negative ones
/// signed, integers out of range and numbers with a fraction or exponent as double (a number too
/// large for a double is refused), strings checked as UTF-8, a repeated key keeping its first
/// place and its last value. False when the text is not such a value or nests arrays and objects
/// deeper than `max_depth`; `out` is then unspecified.
bool parse_json_text(std::string_view text, Json& out, std::size_t max_depth);

/// One member of the outermost object, to be seen as it was written.
struct WatchedMember {
  std::string_view key;
  /// The text of its value in the input, without white space around it (of the last one when the
  /// key stands twice); empty when the object has no such member.
  std::string_view text;
  /// Lets its value be a number of any size, for a reader to whom its text is what counts: one too
  /// large for a double then reads as an infinity of its sign.
  bool any_number = false;
};

/// parse_json_text, also setting `watched.text`.
bool parse_json_text(std::string_view text, Json& out, std::size_t max_depth, WatchedMember& watched);

}  // namespace teskel::json
