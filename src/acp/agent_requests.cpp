// The wire form of each request the host sends to the agent.
#include "acp/agent_requests.hpp"

#include "acp/schema_reader.hpp"

namespace teskel::acp {

// The capability flags are literals rather than members, so every initialize advertises text-file
// reading and writing, terminals and terminal login; only protocolVersion and the clientInfo name
// and version change between calls. The strings are moved out, which is why this overload needs an
// rvalue request.
Json InitializeRequest::to_json() && {
  Json fs = Json::object();
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  Json auth = Json::object();
  auth["terminal"] = true;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = true;
  capabilities["auth"] = std::move(auth);
  Json client_info = Json::object();
  client_info["name"] = std::move(client_name);
  client_info["version"] = std::move(client_version);
  Json params = Json::object();
  params["protocolVersion"] = protocol_version;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client_info);
  return params;
}

Json AuthenticateRequest::to_json() && {
  Json params = Json::object();
  params["methodId"] = std::move(method_id);
  return params;
}

// mcpServers is written as a literal empty array, so the cwd member is the only caller-supplied
// content of this request.
Json NewSessionRequest::to_json() && {
  Json params = Json::object();
  params["cwd"] = std::move(cwd);
  params["mcpServers"] = Json::array();
  return params;
}

Json LoadSessionRequest::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  params["cwd"] = std::move(cwd);
  params["mcpServers"] = Json::array();
  return params;
}

Json ResumeSessionRequest::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  params["cwd"] = std::move(cwd);
  return params;
}

Json ListSessionsRequest::to_json() && {
  Json params = Json::object();
  params["cwd"] = std::move(cwd);
  // An engaged cursor is sent as given, even when it is an empty string: only an absent optional
  // leaves the member out.
  if (cursor) params["cursor"] = std::move(*cursor);
  return params;
}

Json DeleteSessionRequest::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  return params;
}

// The value is checked by read_session_config_option_value before any request exists. On failure,
// that reader's error is returned unchanged and nothing is built. On success, its result is
// stored, not the caller's original JSON.
core::Result<SetSessionConfigOptionRequest> SetSessionConfigOptionRequest::with_value(std::string session_id,
                                                                                      std::string config_id,
                                                                                      const Json& value) {
  auto fields = read_session_config_option_value(value);
  if (!fields) return std::unexpected(std::move(fields.error()));
  return SetSessionConfigOptionRequest{
      .session_id = std::move(session_id), .config_id = std::move(config_id), .value = std::move(*fields)};
}

Json SetSessionConfigOptionRequest::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  params["configId"] = std::move(config_id);
  // The members of the read value are moved into params beside sessionId and configId, not nested
  // under a key of their own. Because assignment replaces, a member with the same key as one set
  // above would take its place.
  for (auto& [key, field] : value.items()) params[key] = std::move(field);
  return params;
}

Json PromptRequest::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  // The content blocks become one JSON array in vector order; an empty prompt is still sent, as
  // [].
  params["prompt"] = Json(std::move(prompt));
  return params;
}

// This is a notification, so unlike the requests above it names no Response type; its params carry
// only the session id.
Json CancelNotification::to_json() && {
  Json params = Json::object();
  params["sessionId"] = std::move(session_id);
  return params;
}

}  // namespace teskel::acp
