// Reads JSON values as ACP types, driven by the embedded ACP schema compiled once into validators.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "json/value.hpp"

namespace teskel::acp {

namespace schema_detail {
struct Node;
}

/// The ACP types that the host reads.
enum class AcpType : std::uint8_t {
  InitializeResponse,
  AuthenticateResponse,
  NewSessionResponse,
  LoadSessionResponse,
  ResumeSessionResponse,
  ListSessionsResponse,
  DeleteSessionResponse,
  SetSessionConfigOptionResponse,
  PromptResponse,
  SessionNotification,
  RequestPermissionRequest,
  RequestPermissionResponse,
  ReadTextFileRequest,
  ReadTextFileResponse,
  WriteTextFileRequest,
  WriteTextFileResponse,
  CreateTerminalRequest,
  CreateTerminalResponse,
  TerminalOutputRequest,
  TerminalOutputResponse,
  ReleaseTerminalRequest,
  ReleaseTerminalResponse,
  WaitForTerminalExitRequest,
  WaitForTerminalExitResponse,
  KillTerminalRequest,
  KillTerminalResponse,
};

/// Reads values as one ACP type. Obtained once from type_reader(); reading is thread-safe.
class TypeReader {
 public:
  TypeReader(std::string name, const schema_detail::Node* node, const std::string* schema_error)
      : name_(std::move(name)), node_(node), schema_error_(schema_error) {}

  /// The schema name of the type.
  [[nodiscard]] const std::string& name() const { return name_; }

  /// Reads `value` into the shape of the type: known keys in schema order, unknown keys dropped
  /// (kept where the schema allows extra keys, as in `_meta`), declared defaults filled in,
  /// unions resolved, integer formats range-checked, fields the schema lets fall back on error
  /// replaced by their default or dropped. A null value reads as `{}` for an object type whose
  /// fields are all optional (peers answer such requests with a null result). Fails with a
  /// message that says what is wrong and where ("missing field `text` at update.content").
  [[nodiscard]] core::Result<json::Json> read(const json::Json& value) const;

  /// As above, but moves strings and opaque values out of `value` in place of copying them.
  [[nodiscard]] core::Result<json::Json> read(json::Json&& value) const;

 private:
  std::string name_;
  const schema_detail::Node* node_;  // null when the schema has no such type or did not compile
  const std::string* schema_error_;  // why node_ is null
};

/// The reader of one of the host's ACP types. The schema is compiled at the first call.
const TypeReader& type_reader(AcpType type);

/// The reader of any type of the schema by its name, or nullptr when the schema has none.
const TypeReader* find_type_reader(std::string_view name);

/// Shorthand for type_reader(type).read(value).
core::Result<json::Json> read_acp(AcpType type, const json::Json& value);
core::Result<json::Json> read_acp(AcpType type, json::Json&& value);

/// Reads a value as an ACP SessionConfigOptionValue, the value part of the
/// "session/set_config_option" parameters: {"type":"boolean","value":true} for a boolean, or
/// {"value":"<value id>"} for a value id. Yields the fields in the form they are sent.
core::Result<json::Json> read_session_config_option_value(const json::Json& value);

}  // namespace teskel::acp
