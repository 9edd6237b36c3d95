// What the session driver and its helpers share for one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "acp/agent_responses.hpp"
#include "acp/connection.hpp"
#include "client_io/permission_broker.hpp"
#include "host/host_command.hpp"
#include "json/value.hpp"
#include "platform/channel.hpp"
#include "registry/launch_spec.hpp"

namespace teskel::host {

/// Request deadlines towards the agent. The host uses the defaults; tests build shorter ones.
struct AgentTimeouts {
  std::chrono::steady_clock::duration initialize = std::chrono::seconds(30);
  std::chrono::steady_clock::duration session_request = std::chrono::seconds(60);
  std::chrono::steady_clock::duration list_page = std::chrono::seconds(20);
};

struct SessionContext {
  acp::Connection connection;
  std::uint64_t connection_id;
  std::string cwd;
  registry::LaunchSpec launch;
  platform::Receiver<HostCommand>& commands;
  client_io::PermissionBroker permissions;
  AgentTimeouts timeouts;
  // From the agent's "initialize" answer.
  acp::AgentCapabilities agent_capabilities{};
  json::Json auth_methods = json::Json::array();
};

}  // namespace teskel::host
