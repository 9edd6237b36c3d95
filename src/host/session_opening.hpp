// Opening an ACP session (new, load or resume), with the authentication wait.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "host/events.hpp"
#include "host/host_command.hpp"
#include "host/session_context.hpp"

namespace teskel::host {

/// Opens a session by `selection` and reports it with "session_started". Yields the id of the
/// session now open, or none (browse, or the command channel closed while waiting to authenticate).
boost::asio::awaitable<core::Result<std::optional<std::string>>> start_session(SessionContext& context,
                                                                               SessionSelection selection);

/// The "terminal_auth" event for a terminal authentication method: the agent's own launch with the
/// method's arguments appended and its variables laid over the launch's.
Event terminal_auth_for(const registry::LaunchSpec& launch, const json::Json& method);

}  // namespace teskel::host
