// Every event the host writes on stdout, one builder each, in the order of the documented list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace teskel::host {

/// One event: a JSON object whose first key is "type", its other keys in their documented order.
using Event = core::Json;

/// {"type":"error","connection_id"?,"message"}: "connection_id" only for a failure of that connection.
Event error_event(std::string message, std::optional<std::uint64_t> connection_id = std::nullopt);

/// {"type":"connecting","connection_id","command"}.
Event connecting_event(std::uint64_t connection_id, std::string command);

/// {"type":"connection_progress","connection_id","stage","message"}.
Event connection_progress_event(std::uint64_t connection_id, std::string stage, std::string message);

/// {"type":"connected","connection_id","agent","protocol_version","agent_capabilities","auth_methods"}.
Event connected_event(std::uint64_t connection_id, core::Json agent, core::Json protocol_version,
                      core::Json agent_capabilities, core::Json auth_methods);

/// {"type":"disconnected","connection_id","reason"}.
Event disconnected_event(std::uint64_t connection_id, std::string reason);

/// {"type":"catalog_loading"}.
Event catalog_loading_event();

/// {"type":"catalog","registry_version","cached","agents"}.
Event catalog_event(std::string registry_version, bool cached, core::Json agents);

/// {"type":"installing_agent","agent_id"}.
Event installing_agent_event(std::string agent_id);

/// {"type":"agent_installed","agent_id","launch"}.
Event agent_installed_event(std::string agent_id, core::Json launch);

/// {"type":"agent_sessions","supported","sessions"}.
Event agent_sessions_event(bool supported, core::Json sessions);

/// {"type":"session_list_error","message"}.
Event session_list_error_event(std::string message);

/// {"type":"session_replay_started","session_id"}.
Event session_replay_started_event(std::string session_id);

/// {"type":"session_started","session_id","method","config_options","modes"}.
Event session_started_event(std::string session_id, std::string method, core::Json config_options, core::Json modes);

/// {"type":"auth_required","message","auth_methods"}.
Event auth_required_event(std::string message, core::Json auth_methods);

/// {"type":"terminal_auth","command","args","env","name"}.
Event terminal_auth_event(std::string command, core::Json args, core::Json env, std::string name);

/// {"type":"authenticated"}.
Event authenticated_event();

/// {"type":"session_deleted","session_id"}.
Event session_deleted_event(std::string session_id);

/// {"type":"turn_started","session_id"}.
Event turn_started_event(std::string session_id);

/// {"type":"turn_completed","stop_reason","usage"}.
Event turn_completed_event(core::Json stop_reason, core::Json usage);

/// {"type":"config_options","config_options"}.
Event config_options_event(core::Json config_options);

/// Appends the line of {"type":"session_update","update"} (its compact JSON and "\n") to `out`,
/// written around the update instead of built as a tree: the relay writes every update this way.
void append_session_update_line(std::string& out, const core::Json& update);

/// {"type":"permission_request","request_id","tool_call","options"}.
Event permission_request_event(std::string request_id, core::Json tool_call, core::Json options);

}  // namespace teskel::host
