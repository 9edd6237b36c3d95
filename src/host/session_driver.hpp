// The session driver: the handshake, the connect-time selection and the idle command loop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "host/session_context.hpp"

namespace teskel::host {

/// Runs one connection's sessions until the command channel closes (success) or a failure that
/// ends the connection.
boost::asio::awaitable<core::Status> drive_session(SessionContext& context, SessionSelection selection);

}  // namespace teskel::host
