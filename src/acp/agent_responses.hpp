// The agent's answers to the host's requests, as the plain values the session driver reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acp/protocol_error.hpp"
#include "acp/schema_reader.hpp"
#include "core/error.hpp"

namespace teskel::acp {

// Each `read` takes the answer's raw "result", reads it through the schema as its ACP type and
// takes out what the host uses; parts that the host only relays to the extension stay JSON, as
// they were read. It fails with the schema reader's message or with the field that does not convert.

/// What the host decides by in the agent's capabilities, and the whole object as it is relayed.
struct AgentCapabilities {
  bool load_session = false;    // loadSession
  bool prompt_image = false;    // promptCapabilities.image
  bool session_list = false;    // sessionCapabilities.list
  bool session_resume = false;  // sessionCapabilities.resume
  bool session_delete = false;  // sessionCapabilities.delete
  Json json = Json::object();
};

/// "initialize" (InitializeResponse).
struct InitializeResponse {
  std::uint16_t protocol_version = 0;
  AgentCapabilities agent_capabilities;
  Json auth_methods = Json::array();      // relayed, and searched by id when the extension authenticates
  std::optional<std::string> agent_name;  // agentInfo.name

  static core::Result<InitializeResponse> read(Json&& result);
};

/// What the host relays of a session it opened: both null when the agent gave none.
struct SessionSetup {
  Json config_options;
  Json modes;
};

/// "session/new" (NewSessionResponse).
struct NewSessionResponse {
  std::string session_id;
  SessionSetup setup;

  static core::Result<NewSessionResponse> read(Json&& result);
};

/// The answer to "session/load" or "session/resume", read as the ACP type `type`: both carry only
/// the session's setup.
template <AcpType type>
struct SessionSetupResponse {
  SessionSetup setup;

  static core::Result<SessionSetupResponse> read(Json&& result);
};

using LoadSessionResponse = SessionSetupResponse<AcpType::LoadSessionResponse>;
using ResumeSessionResponse = SessionSetupResponse<AcpType::ResumeSessionResponse>;

/// One page of "session/list" (ListSessionsResponse).
struct ListSessionsResponse {
  Json sessions = Json::array();  // relayed one by one
  std::optional<std::string> next_cursor;

  static core::Result<ListSessionsResponse> read(Json&& result);
};

/// "session/prompt" (PromptResponse).
struct PromptResponse {
  std::string stop_reason;
  Json usage;  // null when absent

  static core::Result<PromptResponse> read(Json&& result);
};

/// "session/set_config_option" (SetSessionConfigOptionResponse).
struct SetSessionConfigOptionResponse {
  Json config_options;

  static core::Result<SetSessionConfigOptionResponse> read(Json&& result);
};

/// "authenticate" (AuthenticateResponse): nothing the host uses, but it must read.
struct AuthenticateResponse {
  static core::Result<AuthenticateResponse> read(Json&& result);
};

/// "session/delete" (DeleteSessionResponse): nothing the host uses, but it must read.
struct DeleteSessionResponse {
  static core::Result<DeleteSessionResponse> read(Json&& result);
};

}  // namespace teskel::acp
