// One prompt turn: send session/prompt, keep serving cancel and permission answers until it ends.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "host/host_command.hpp"
#include "host/session_context.hpp"

namespace teskel::host {

enum class TurnOutcome {
  idle,            // back to the idle loop
  channel_closed,  // the command channel closed: the driver ends successfully
};

/// Runs the turn for a "prompt" command on `session_id` (none: no session is active).
boost::asio::awaitable<core::Result<TurnOutcome>> run_prompt_turn(SessionContext& context,
                                                                  const std::optional<std::string>& session_id,
                                                                  command::Prompt prompt);

}  // namespace teskel::host
