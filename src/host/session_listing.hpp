// Listing the agent's sessions page by page.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "core/error.hpp"
#include "host/session_context.hpp"

namespace teskel::host {

/// Lists every page and emits "agent_sessions"; a failed listing becomes "session_list_error".
/// Fails only when the event output fails.
boost::asio::awaitable<core::Status> report_session_list(SessionContext& context);

/// Bounds on one listing, so an agent that keeps answering with a cursor cannot loop us forever,
/// nor make us gather more than an "agent_sessions" event can sensibly carry: the sessions are
/// counted as the JSON text they are written as (about 40,000 sessions of a usual size).
inline constexpr std::size_t max_session_list_pages = 1000;
inline constexpr std::size_t max_session_list_bytes = std::size_t{8} * 1024 * 1024;

}  // namespace teskel::host
