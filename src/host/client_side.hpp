// The host's end of ACP towards one agent: the handler table and the session driver as main routine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "acp/connection.hpp"
#include "client_io/permission_broker.hpp"
#include "client_io/workspace_io.hpp"
#include "core/error.hpp"
#include "host/session_context.hpp"

namespace teskel::host {

struct ClientSide {
  acp::Transport transport;
  std::string cwd;
  registry::LaunchSpec launch;
  SessionSelection selection;
  platform::Receiver<HostCommand>& commands;
  client_io::WorkspaceIo workspace;
  client_io::PermissionBroker permissions;
  std::uint64_t connection_id;
  AgentTimeouts timeouts;
};

/// How the client side ended: its result, and whether it failed because the agent hung up (its
/// output ended or failed, or its input closed under a write).
struct ClientSideEnd {
  core::Status status;
  bool agent_hung_up = false;
};

/// Runs the ACP connection until the session driver ends or the protocol fails. Fails with
/// "ACP connection failed: {}" holding the protocol error's text.
boost::asio::awaitable<ClientSideEnd> drive_client(ClientSide client);

}  // namespace teskel::host
