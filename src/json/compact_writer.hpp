// Compact JSON text of values, the library's own bytes, written for the relay's pace: events and answers.
#pragma once

#include <string>
#include <string_view>

#include "json/value.hpp"

namespace teskel::json {

/// Appends `value` to `out` as compact JSON: keys in the value's order, no spaces, the short
/// escapes \" \\ \b \f \n \r \t, \u00xx (lower case) for the other control characters, "/" and
/// all other characters as they are. A byte sequence that is not well-formed UTF-8 is written as
/// U+FFFD, one per maximal ill-formed prefix. Non-finite numbers are written as null. The bytes
/// are those of `value.dump(-1, ' ', false, error_handler_t::replace)`.
void append_compact_json(std::string& out, const Json& value);

/// Appends the JSON string literal (quotes included) of `text`, escaped as above.
void append_json_string(std::string& out, std::string_view text);

}  // namespace teskel::json
