// The protocol error: the value with which an ACP request, the connection or its main routine fails.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace teskel::acp {

using Json = json::Json;

struct ProtocolError {
  std::int32_t code = 0;
  std::string message;
  std::optional<Json> data;

  /// -32603 "Internal error", no data.
  static ProtocolError internal_error() { return {-32603, "Internal error", std::nullopt}; }
  /// -32601 "Method not found", no data.
  static ProtocolError method_not_found() { return {-32601, "Method not found", std::nullopt}; }
  /// -32602 "Invalid params", no data.
  static ProtocolError invalid_params() { return {-32602, "Invalid params", std::nullopt}; }
  /// -32700 "Parse error", no data (a line that is not JSON text).
  static ProtocolError parse_error() { return {-32700, "Parse error", std::nullopt}; }
  /// -32600 "Invalid Request", no data (a message whose shape is not JSON-RPC).
  static ProtocolError invalid_request() { return {-32600, "Invalid Request", std::nullopt}; }

  /// The same error carrying `value` as its data.
  [[nodiscard]] ProtocolError with_data(Json value) && {
    data = std::move(value);
    return std::move(*this);
  }

  /// The message, or the code in decimal when the message is empty; then, when data is present,
  /// ": " and the data as JSON pretty-printed with two-space indentation.
  [[nodiscard]] std::string text() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;
};

template <class T>
using ProtocolResult = std::expected<T, ProtocolError>;

}  // namespace teskel::acp
