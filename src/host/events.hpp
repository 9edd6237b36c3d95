// Every event the host writes on stdout, one builder each, in the order of the documented list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/value.hpp"

namespace teskel::host {

/// One event: a JSON object whose first key is "type", its other keys in their documented order.
using Event = json::Json;

/// {"type":"error","connection_id"?,"message"}: "connection_id" only for a failure of that connection.
Event error_event(std::string message, std::optional<std::uint64_t> connection_id = std::nullopt);

/// {"type":"connecting","connection_id","command"}.
Event connecting_event(std::uint64_t connection_id, std::string command);

/// {"type":"connection_progress","connection_id","stage","message"}.
Event connection_progress_event(std::uint64_t connection_id, std::string stage, std::string message);

/// {"type":"connected","connection_id","agent","protocol_version","agent_capabilities","auth_methods"}.
Event connected_event(std::uint64_t connection_id, json::Json agent, json::Json protocol_version,
                      json::Json agent_capabilities, json::Json auth_methods);

/// {"type":"disconnected","connection_id","reason"}.
Event disconnected_event(std::uint64_t connection_id, std::string reason);

/// {"type":"catalog_loading"}.
Event catalog_loading_event();

/// {"type":"catalog","registry_version","cached","agents"}.
Event catalog_event(std::string registry_version, bool cached, json::Json agents);

/// {"type":"installing_agent","agent_id"}.
Event installing_agent_event(std::string agent_id);

/// {"type":"agent_installed","agent_id","launch"}.
Event agent_installed_event(std::string agent_id, json::Json launch);

/// {"type":"agent_sessions","supported","sessions"}.
Event agent_sessions_event(bool supported, json::Json sessions);

/// {"type":"session_list_error","message"}.
Event session_list_error_event(std::string message);

/// {"type":"session_replay_started","session_id"}.
Event session_replay_started_event(std::string session_id);

/// {"type":"session_started","session_id","method","config_options","modes"}.
Event session_started_event(std::string session_id, std::string method, json::Json config_options, json::Json modes);

/// {"type":"auth_required","message","auth_methods"}.
Event auth_required_event(std::string message, json::Json auth_methods);

/// {"type":"terminal_auth","command","args","env","name"}.
Event terminal_auth_event(std::string command, json::Json args, json::Json env, std::string name);

/// {"type":"authenticated"}.
Event authenticated_event();

/// {"type":"session_deleted","session_id"}.
Event session_deleted_event(std::string session_id);

/// {"type":"turn_started","session_id"}.
Event turn_started_event(std::string session_id);

/// {"type":"turn_completed","stop_reason","usage"}.
Event turn_completed_event(json::Json stop_reason, json::Json usage);

/// {"type":"config_options","config_options"}.
Event config_options_event(json::Json config_options);

/// Appends the line of {"type":"session_update","update"} (its compact JSON and "\n") to `out`,
/// written around the update instead of built as a tree: the relay writes every update this way.
void append_session_update_line(std::string& out, const json::Json& update);

/// {"type":"permission_request","request_id","tool_call","options"}.
Event permission_request_event(std::string request_id, json::Json tool_call, json::Json options);

}  // namespace teskel::host
