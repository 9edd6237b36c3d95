// The whole host process behind main(): what the shipped binary and its test build both run.
#pragma once

#include "host/session_context.hpp"

namespace teskel::host {

/// Serves the extension on stdin and stdout until stdin ends, then ends the process. Never returns:
/// the process exits with 0 after a clean end and with 1 when the host could not start or stopped
/// on an error (reported on stdout, or on stderr when stdout is stuck).
[[noreturn]] void run_host(AgentTimeouts timeouts);

}  // namespace teskel::host
