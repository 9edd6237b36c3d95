// The event builders: each sets "type" first and its other keys in their documented order.
#include "host/events.hpp"

namespace teskel::host {

namespace {

Event typed(const char* type) {
  Event event = Event::object();
  event["type"] = type;
  return event;
}

}  // namespace

Event error_event(std::string message, std::optional<std::uint64_t> connection_id) {
  Event event = typed("error");
  if (connection_id) event["connection_id"] = *connection_id;
  event["message"] = std::move(message);
  return event;
}

Event connecting_event(std::uint64_t connection_id, std::string command) {
  Event event = typed("connecting");
  event["connection_id"] = connection_id;
  event["command"] = std::move(command);
  return event;
}

Event connection_progress_event(std::uint64_t connection_id, std::string stage, std::string message) {
  Event event = typed("connection_progress");
  event["connection_id"] = connection_id;
  event["stage"] = std::move(stage);
  event["message"] = std::move(message);
  return event;
}

Event connected_event(std::uint64_t connection_id, nlohmann::ordered_json agent,
                      nlohmann::ordered_json protocol_version, nlohmann::ordered_json agent_capabilities,
                      nlohmann::ordered_json auth_methods) {
  Event event = typed("connected");
  event["connection_id"] = connection_id;
  event["agent"] = std::move(agent);
  event["protocol_version"] = std::move(protocol_version);
  event["agent_capabilities"] = std::move(agent_capabilities);
  event["auth_methods"] = std::move(auth_methods);
  return event;
}

Event disconnected_event(std::uint64_t connection_id, std::string reason) {
  Event event = typed("disconnected");
  event["connection_id"] = connection_id;
  event["reason"] = std::move(reason);
  return event;
}

Event catalog_loading_event() { return typed("catalog_loading"); }

Event catalog_event(std::string registry_version, bool cached, nlohmann::ordered_json agents) {
  Event event = typed("catalog");
  event["registry_version"] = std::move(registry_version);
  event["cached"] = cached;
  event["agents"] = std::move(agents);
  return event;
}

Event installing_agent_event(std::string agent_id) {
  Event event = typed("installing_agent");
  event["agent_id"] = std::move(agent_id);
  return event;
}

Event agent_installed_event(std::string agent_id, nlohmann::ordered_json launch) {
  Event event = typed("agent_installed");
  event["agent_id"] = std::move(agent_id);
  event["launch"] = std::move(launch);
  return event;
}

Event agent_sessions_event(bool supported, nlohmann::ordered_json sessions) {
  Event event = typed("agent_sessions");
  event["supported"] = supported;
  event["sessions"] = std::move(sessions);
  return event;
}

Event session_list_error_event(std::string message) {
  Event event = typed("session_list_error");
  event["message"] = std::move(message);
  return event;
}

Event session_replay_started_event(std::string session_id) {
  Event event = typed("session_replay_started");
  event["session_id"] = std::move(session_id);
  return event;
}

Event session_started_event(std::string session_id, std::string method, nlohmann::ordered_json config_options,
                            nlohmann::ordered_json modes) {
  Event event = typed("session_started");
  event["session_id"] = std::move(session_id);
  event["method"] = std::move(method);
  event["config_options"] = std::move(config_options);
  event["modes"] = std::move(modes);
  return event;
}

Event auth_required_event(std::string message, nlohmann::ordered_json auth_methods) {
  Event event = typed("auth_required");
  event["message"] = std::move(message);
  event["auth_methods"] = std::move(auth_methods);
  return event;
}

Event terminal_auth_event(std::string command, nlohmann::ordered_json args, nlohmann::ordered_json env,
                          std::string name) {
  Event event = typed("terminal_auth");
  event["command"] = std::move(command);
  event["args"] = std::move(args);
  event["env"] = std::move(env);
  event["name"] = std::move(name);
  return event;
}

Event authenticated_event() { return typed("authenticated"); }

Event session_deleted_event(std::string session_id) {
  Event event = typed("session_deleted");
  event["session_id"] = std::move(session_id);
  return event;
}

Event turn_started_event(std::string session_id) {
  Event event = typed("turn_started");
  event["session_id"] = std::move(session_id);
  return event;
}

Event turn_completed_event(nlohmann::ordered_json stop_reason, nlohmann::ordered_json usage) {
  Event event = typed("turn_completed");
  event["stop_reason"] = std::move(stop_reason);
  event["usage"] = std::move(usage);
  return event;
}

Event config_options_event(nlohmann::ordered_json config_options) {
  Event event = typed("config_options");
  event["config_options"] = std::move(config_options);
  return event;
}

Event session_update_event(nlohmann::ordered_json update) {
  Event event = typed("session_update");
  event["update"] = std::move(update);
  return event;
}

Event permission_request_event(std::string request_id, nlohmann::ordered_json tool_call,
                               nlohmann::ordered_json options) {
  Event event = typed("permission_request");
  event["request_id"] = std::move(request_id);
  event["tool_call"] = std::move(tool_call);
  event["options"] = std::move(options);
  return event;
}

}  // namespace teskel::host
