// Serving one "list_agents" command: the registry's catalog, as a detached task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "host/host_command.hpp"

namespace teskel::host {

/// Starts the list task: "catalog_loading", then "catalog" or one "error" event.
void start_list_task(const boost::asio::any_io_executor& executor, command::ListAgents command);

}  // namespace teskel::host
