// The host's requests to the agent, as typed params: each names its method and its answer's type,
// and writes its own wire form, so that the shape of a call is written in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/agent_responses.hpp"
#include "acp/methods.hpp"
#include "core/error.hpp"

namespace teskel::acp {

// Each `to_json` consumes the request (a prompt's content can be large) and yields its "params" with
// the members in the order given here; an absent optional member is left out.

/// "initialize" (InitializeRequest). The client capabilities are fixed: the host always serves
/// text files and terminals, and can run an agent's login in a terminal.
struct InitializeRequest {
  static constexpr std::string_view method = methods::initialize;
  using Response = InitializeResponse;

  std::uint16_t protocol_version = 1;  // the ACP version the host speaks
  std::string client_name;             // clientInfo
  std::string client_version;

  Json to_json() &&;
};

/// "authenticate" (AuthenticateRequest).
struct AuthenticateRequest {
  static constexpr std::string_view method = methods::authenticate;
  using Response = AuthenticateResponse;

  std::string method_id;

  Json to_json() &&;
};

// Sessions are opened with no MCP servers: the host offers the agent none. session/resume, where
// the list is optional, leaves it out.

/// "session/new" (NewSessionRequest).
struct NewSessionRequest {
  static constexpr std::string_view method = methods::session_new;
  using Response = NewSessionResponse;

  std::string cwd;

  Json to_json() &&;
};

/// "session/load" (LoadSessionRequest).
struct LoadSessionRequest {
  static constexpr std::string_view method = methods::session_load;
  using Response = LoadSessionResponse;

  std::string session_id;
  std::string cwd;

  Json to_json() &&;
};

/// "session/resume" (ResumeSessionRequest).
struct ResumeSessionRequest {
  static constexpr std::string_view method = methods::session_resume;
  using Response = ResumeSessionResponse;

  std::string session_id;
  std::string cwd;

  Json to_json() &&;
};

/// One page of "session/list" (ListSessionsRequest).
struct ListSessionsRequest {
  static constexpr std::string_view method = methods::session_list;
  using Response = ListSessionsResponse;

  std::string cwd;
  std::optional<std::string> cursor;  // none: the first page

  Json to_json() &&;
};

/// "session/delete" (DeleteSessionRequest).
struct DeleteSessionRequest {
  static constexpr std::string_view method = methods::session_delete;
  using Response = DeleteSessionResponse;

  std::string session_id;

  Json to_json() &&;
};

/// "session/set_config_option" (SetSessionConfigOptionRequest).
struct SetSessionConfigOptionRequest {
  static constexpr std::string_view method = methods::session_set_config_option;
  using Response = SetSessionConfigOptionResponse;

  std::string session_id;
  std::string config_id;
  Json value;  // a SessionConfigOptionValue as read_session_config_option_value yields it: its members follow configId

  /// The request with `value` read as a SessionConfigOptionValue; fails with the reader's error.
  static core::Result<SetSessionConfigOptionRequest> with_value(std::string session_id, std::string config_id,
                                                                const Json& value);

  Json to_json() &&;
};

/// "session/prompt" (PromptRequest).
struct PromptRequest {
  static constexpr std::string_view method = methods::session_prompt;
  using Response = PromptResponse;

  std::string session_id;
  std::vector<Json> prompt;  // ContentBlock values

  Json to_json() &&;
};

/// The notification "session/cancel" (CancelNotification).
struct CancelNotification {
  static constexpr std::string_view method = methods::session_cancel;

  std::string session_id;

  Json to_json() &&;
};

}  // namespace teskel::acp
