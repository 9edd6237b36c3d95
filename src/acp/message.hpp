// JSON-RPC 2.0 message shapes: reading one incoming line, writing outgoing lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "acp/protocol_error.hpp"

namespace teskel::acp {

/// Deepest nesting of arrays and objects accepted in one message; deeper messages are refused
/// because writing or reading them later recurses once per level.
inline constexpr std::size_t max_message_depth = 256;

/// Parses one line as a JSON value into `out` (reusing its storage). False when the line is not
/// exactly one JSON value or nests deeper than max_message_depth; `out` is then unspecified.
bool parse_message(std::string_view line, Json& out);
/// How a message's "id" that is a number too large for a double is read: refused with the line, as
/// any such value is, or as an infinity of its sign, for a reader to whom the id's text is what
/// counts (an answer writes it back as written).
enum class IdNumbers { finite, any_size };

/// parse_message, also setting `id_text` to the text of the message's "id" as the agent wrote it
/// (empty without one).
bool parse_message(std::string_view line, Json& out, std::string_view& id_text,
                   IdNumbers id_numbers = IdNumbers::finite);

/// The id of one of the agent's requests as the agent wrote it: the JSON text of the id, written
/// back unchanged in the answer. So a number keeps every digit it was written with, also where no
/// double holds them, and the agent finds its request by its own id.
struct RequestId {
  std::string text = "null";  // the id of an answer to a request whose id cannot be told
};

/// What can still be read of a line that parse_message refused, so that a request whose id can
/// be read is answered all the same.
struct UnreadableLine {
  enum class Shape {
    not_json,    // not a JSON text at all (broken syntax, trailing bytes)
    not_object,  // a JSON value other than an object
    object,      // an object holding a value we cannot represent or nesting too deep
  };
  Shape shape = Shape::not_json;
  bool has_id = false;
  std::optional<Json> id;    // the "id" member when it reads (any JSON value)
  std::string_view id_text;  // the "id" member's text, when it is JSON by the grammar
  bool has_method = false;
  std::optional<std::string> method;  // the "method" member when it reads as a string
  bool has_result_or_error = false;
  /// A key, or a member other than "id" and "params", does not read.
  bool flawed_outside_params = false;
};

/// Reads `line` by the JSON grammar alone: any \u escape, any byte from 0x80, numbers of any size
/// and any depth pass, and each top-level member of an object is then read on its own.
UnreadableLine inspect_unreadable(std::string_view line);

/// What an incoming message is, by its members.
enum class MessageKind {
  request,       // "method" (string) and "id"
  notification,  // "method" (string), no "id"
  response,      // no "method"; "id" with "result" or "error"
  invalid,       // an object that is none of these, or not an object
};

MessageKind classify(const Json& message);

/// True when `id` may identify a request: a string, a number or null.
bool is_request_id(const Json& id);

/// The protocol error carried in an error answer's "error" member; fields that do not read fall
/// back to code -32603 and an empty message. A null "data" counts as absent.
ProtocolError read_error_object(const Json& error);

// Each appends one complete line (compact JSON and "\n") to `out`. Strings that are not valid
// UTF-8 are written with U+FFFD in place of the broken bytes.
void append_request(std::string& out, std::int64_t id, std::string_view method, const Json& params);
void append_notification(std::string& out, std::string_view method, const Json& params);
void append_result(std::string& out, const RequestId& id, const Json& result);
/// An answer whose result is written separately: its head up to "result":, then the result's JSON
/// text, then result_tail.
void append_result_head(std::string& out, const RequestId& id);
inline constexpr std::string_view result_tail = "}\n";
void append_error(std::string& out, const RequestId& id, const ProtocolError& error);

}  // namespace teskel::acp
