// The list task: a detached coroutine that reports the catalog through the event output.
#include "host/list_agents.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "host/event_output.hpp"
#include "host/events.hpp"
#include "platform/blocking_pool.hpp"
#include "registry/catalog.hpp"
#include "registry/leftovers.hpp"
#include "registry/registry_fetch.hpp"

namespace teskel::host {

namespace {

using boost::asio::awaitable;

struct CatalogReport {
  std::string registry_version;
  bool cached = false;
  Event agents;
};

// Fetch, summarize and write the catalog; everything here reads files or the network, so it runs
// off the loop, on a thread of its own: the download may stall for its whole time-out, and must
// not hold a worker of the pool that serves the agent's file requests meanwhile.
core::Result<CatalogReport> build_catalog(const std::string& url, const std::filesystem::path& storage_dir) {
  auto fetched = registry::fetch_registry_blocking(url, storage_dir);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Installers that died left their temporary directories behind; those in use are locked.
  registry::remove_abandoned_installs_of_all_agents(storage_dir);
  auto agents = registry::catalog_to_json(registry::summarize(fetched->registry, storage_dir));
  if (!agents) return std::unexpected(std::move(agents.error()));
  return CatalogReport{std::move(fetched->registry.version), fetched->from_cache, std::move(*agents)};
}

awaitable<void> list_task(command::ListAgents command) {
  auto status = emit(catalog_loading_event());
  if (status) {
    // A named job: g++ 12 mishandles lambda temporaries with non-trivial captures inside co_await.
    auto job = [url = std::move(command.registry_url), dir = std::filesystem::path(std::move(command.storage_dir))] {
      return build_catalog(url, dir);
    };
    auto report = co_await platform::run_on_own_thread(std::move(job));
    if (report) {
      status = emit(catalog_event(std::move(report->registry_version), report->cached, std::move(report->agents)));
    } else {
      status = std::unexpected(std::move(report.error()));
    }
  }
  if (!status) (void)emit_error(status.error());  // a failing error report has nowhere to go
}

}  // namespace

void start_list_task(const boost::asio::any_io_executor& executor, command::ListAgents command) {
  boost::asio::co_spawn(executor, list_task(std::move(command)), boost::asio::detached);
}

}  // namespace teskel::host
