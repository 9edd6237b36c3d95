// Serving one "install_agent" command: registry, installation, and the events that report them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "host/host_command.hpp"

namespace teskel::host {

/// Starts the install task: "installing_agent", then the installation of the agent (or the
/// preparation of its package launch), "agent_installed" with the launch and a fresh "catalog"
/// ("cached" false); or one "error" event when any step fails.
void start_install_task(const boost::asio::any_io_executor& executor, command::InstallAgent command);

}  // namespace teskel::host
