// Building the host's run time: the event loop and what it needs from the system, all at start-up.
#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "core/error.hpp"

namespace teskel::platform {

/// Builds the event loop (one thread) together with its reactor, and starts the blocking pool and
/// the writer of the host's stderr. Everything is created now rather than at first use, so that a
/// missing resource (descriptors, threads) fails the start, not some task later on. The error holds
/// the system's description alone.
core::Result<std::unique_ptr<boost::asio::io_context>> build_runtime();

}  // namespace teskel::platform
