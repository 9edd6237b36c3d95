// Reading the agent's answers once: through the schema, then into the values the driver uses.
#include "acp/agent_responses.hpp"

#include "acp/value_fields.hpp"

namespace teskel::acp {

namespace {

// When agentCapabilities is absent, this returns all flags false with an empty object, so the host
// treats the agent as offering none of the optional calls. Otherwise the whole object is taken
// into capabilities.json first, and the flags are read from that stored copy. A loadSession that
// fields::flag rejects fails the whole initialize read.
core::Result<AgentCapabilities> read_capabilities(Json& result) {
  AgentCapabilities capabilities;
  if (!fields::present(result, "agentCapabilities")) return capabilities;
  capabilities.json = fields::take(result, "agentCapabilities");
  const Json& json = capabilities.json;
  auto load = fields::flag(json, "loadSession");
  if (!load) return std::unexpected(std::move(load.error()));
  capabilities.load_session = *load;
  // image is read only when promptCapabilities exists; without it prompt_image stays false, and a
  // rejected image flag fails the read.
  if (fields::present(json, "promptCapabilities")) {
    auto image = fields::flag(json["promptCapabilities"], "image");
    if (!image) return std::unexpected(std::move(image.error()));
    capabilities.prompt_image = *image;
  }
  // The three session flags depend on fields::present alone; the contents of list, resume and
  // delete are never inspected.
  if (fields::present(json, "sessionCapabilities")) {
    const Json& session = json["sessionCapabilities"];
    capabilities.session_list = fields::present(session, "list");
    capabilities.session_resume = fields::present(session, "resume");
    capabilities.session_delete = fields::present(session, "delete");
  }
  return capabilities;
}

// Nothing here checks either part beyond the schema read that came before; each is taken as it
// stands and relayed.
SessionSetup read_setup(Json& result) {
  return SessionSetup{.config_options = fields::take(result, "configOptions"), .modes = fields::take(result, "modes")};
}

}  // namespace

// read_as runs the schema read for InitializeResponse first and passes the shaped JSON to the
// lambda only if that succeeds. The lambda then fills the fields in order, and the first failing
// field ends the read.
core::Result<InitializeResponse> InitializeResponse::read(Json&& result) {
  return fields::read_as<InitializeResponse>(
      AcpType::InitializeResponse, std::move(result), [](Json& shaped) -> core::Result<InitializeResponse> {
        InitializeResponse response;
        auto version = fields::optional_unsigned<std::uint16_t>(shaped, "protocolVersion");
        // A reader error and an absent member are both reported as invalid("protocolVersion"),
        // which replaces the reader's own error. The test is on the optional being engaged, not on
        // its value, so a present 0 is accepted.
        if (!version || !*version) return std::unexpected(fields::invalid("protocolVersion"));
        response.protocol_version = **version;
        auto capabilities = read_capabilities(shaped);
        if (!capabilities) return std::unexpected(std::move(capabilities.error()));
        response.agent_capabilities = std::move(*capabilities);
        // Without authMethods the default empty array remains, so a later search by id finds no
        // match.
        if (fields::present(shaped, "authMethods")) response.auth_methods = fields::take(shaped, "authMethods");
        // agentInfo itself is optional, but once it is present its name must read as text or the
        // whole answer fails.
        if (fields::present(shaped, "agentInfo")) {
          auto name = fields::text(shaped["agentInfo"], "name");
          if (!name) return std::unexpected(std::move(name.error()));
          response.agent_name = std::move(*name);
        }
        return response;
      });
}

core::Result<NewSessionResponse> NewSessionResponse::read(Json&& result) {
  return fields::read_as<NewSessionResponse>(
      AcpType::NewSessionResponse, std::move(result), [](Json& shaped) -> core::Result<NewSessionResponse> {
        auto id = fields::text(shaped, "sessionId");
        if (!id) return std::unexpected(std::move(id.error()));
        // sessionId must read as text before the setup is taken; a missing id fails the read and
        // no setup is kept.
        return NewSessionResponse{.session_id = std::move(*id), .setup = read_setup(shaped)};
      });
}

// One definition serves both load and resume. The body lives in this file, so the explicit
// instantiations below are what make both types available to other files.
template <AcpType type>
core::Result<SessionSetupResponse<type>> SessionSetupResponse<type>::read(Json&& result) {
  return fields::read_as<SessionSetupResponse>(type, std::move(result),
                                               [](Json& shaped) { return SessionSetupResponse{read_setup(shaped)}; });
}

template struct SessionSetupResponse<AcpType::LoadSessionResponse>;
template struct SessionSetupResponse<AcpType::ResumeSessionResponse>;

core::Result<ListSessionsResponse> ListSessionsResponse::read(Json&& result) {
  return fields::read_as<ListSessionsResponse>(AcpType::ListSessionsResponse, std::move(result),
                                               [](Json& shaped) -> core::Result<ListSessionsResponse> {
                                                 ListSessionsResponse response;
                                                 // An absent sessions member keeps the default empty
                                                 // array. Any present value that is not an array
                                                 // fails with "sessions", null included.
                                                 if (fields::present(shaped, "sessions"))
                                                   response.sessions = fields::take(shaped, "sessions");
                                                 if (!response.sessions.is_array())
                                                   return std::unexpected(fields::invalid("sessions"));
                                                 // An absent nextCursor leaves next_cursor empty,
                                                 // while a present one that is not text fails the
                                                 // read.
                                                 auto cursor = fields::optional_text(shaped, "nextCursor");
                                                 if (!cursor) return std::unexpected(std::move(cursor.error()));
                                                 response.next_cursor = std::move(*cursor);
                                                 return response;
                                               });
}

core::Result<PromptResponse> PromptResponse::read(Json&& result) {
  return fields::read_as<PromptResponse>(
      AcpType::PromptResponse, std::move(result), [](Json& shaped) -> core::Result<PromptResponse> {
        auto stop_reason = fields::text(shaped, "stopReason");
        if (!stop_reason) return std::unexpected(std::move(stop_reason.error()));
        // stopReason must be text. usage is taken as it stands, without checks of its own.
        return PromptResponse{.stop_reason = std::move(*stop_reason), .usage = fields::take(shaped, "usage")};
      });
}

core::Result<SetSessionConfigOptionResponse> SetSessionConfigOptionResponse::read(Json&& result) {
  return fields::read_as<SetSessionConfigOptionResponse>(
      AcpType::SetSessionConfigOptionResponse, std::move(result),
      [](Json& shaped) { return SetSessionConfigOptionResponse{fields::take(shaped, "configOptions")}; });
}

core::Result<AuthenticateResponse> AuthenticateResponse::read(Json&& result) {
  // The lambda ignores the shaped value, so passing the schema read is the only condition for
  // success.
  return fields::read_as<AuthenticateResponse>(AcpType::AuthenticateResponse, std::move(result),
                                               [](Json&) { return AuthenticateResponse{}; });
}

core::Result<DeleteSessionResponse> DeleteSessionResponse::read(Json&& result) {
  return fields::read_as<DeleteSessionResponse>(AcpType::DeleteSessionResponse, std::move(result),
                                                [](Json&) { return DeleteSessionResponse{}; });
}

}  // namespace teskel::acp
