// The install task: the events of one installation around the registry's installer.
#include "host/install_agent.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/utf8.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "platform/blocking_pool.hpp"
#include "registry/catalog.hpp"
#include "registry/installer.hpp"
#include "registry/registry_fetch.hpp"

namespace teskel::host {

namespace {

using boost::asio::awaitable;

/// Any failure is returned as it is; the task reports it.
awaitable<core::Status> install_agent(std::string agent_id, std::filesystem::path storage_dir,
                                      std::string registry_url) {
  if (auto emitted = emit(installing_agent_event(agent_id)); !emitted) co_return emitted;

  auto fetched = co_await registry::fetch_registry(std::move(registry_url), storage_dir);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));

  auto launch = co_await registry::install(fetched->registry, agent_id, storage_dir);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  // Only a package tool found through a PATH entry that is not UTF-8 can give such a command.
  if (!core::is_valid_utf8(launch->command)) {
    co_return core::fail("launch command of agent `" + agent_id + "` is not valid UTF-8 text");
  }
  if (auto emitted = emit(agent_installed_event(agent_id, registry::to_json(*launch))); !emitted) co_return emitted;

  std::string registry_version = fetched->registry.version;
  // A named job: g++ 12 mishandles lambda temporaries with non-trivial captures inside co_await.
  auto job = [document = std::move(fetched->registry), storage_dir]() {
    return registry::summarize(document, storage_dir);
  };
  auto catalog = co_await platform::run_blocking(std::move(job));
  auto agents = registry::catalog_to_json(catalog);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  // An installation's catalog never reports the source of the document.
  co_return emit(catalog_event(std::move(registry_version), false, std::move(*agents)));
}

awaitable<void> install_task(command::InstallAgent command) {
  auto status = co_await install_agent(std::move(command.agent_id), std::move(command.storage_dir),
                                       std::move(command.registry_url));
  if (!status) (void)emit_error(status.error());  // a failing error report has nowhere to go
}

}  // namespace

void start_install_task(const boost::asio::any_io_executor& executor, command::InstallAgent command) {
  boost::asio::co_spawn(executor, install_task(std::move(command)), boost::asio::detached);
}

}  // namespace teskel::host
