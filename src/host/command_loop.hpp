// The command loop: owns the single active connection and routes every host command.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "host/host_command.hpp"
#include "host/session_context.hpp"
#include "platform/channel.hpp"

namespace teskel::host {

/// Serves commands until the command channel closes (success) or one of its own emissions fails.
boost::asio::awaitable<core::Status> run_command_loop(platform::Receiver<HostCommand> commands,
                                                      AgentTimeouts timeouts = {});

}  // namespace teskel::host
