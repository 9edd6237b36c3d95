// "session/list" paging with a bound, reported as one event.
#include "host/session_listing.hpp"

#include <set>

#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"

namespace teskel::host {

namespace {

using Json = json::Json;

boost::asio::awaitable<core::Status> refresh_sessions(SessionContext& context) {
  // Without the session/list capability the agent is not asked; the event reports `false` with an
  // empty list.
  if (!context.agent_capabilities.session_list) co_return emit(agent_sessions_event(false, Json::array()));

  Json sessions = Json::array();
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  std::size_t listed_bytes = 0;  // the sessions as the event writes them, with their commas
  // Pages are counted from 1 so the bound check below compares against the number of pages already
  // fetched.
  for (std::size_t page = 1;; ++page) {
    acp::ListSessionsRequest request{.cwd = context.cwd, .cursor = cursor};
    auto answer = co_await call_agent(context.connection, std::move(request), context.timeouts.list_page);
    if (!answer) {
      co_return std::unexpected(
          describe(std::move(answer.error()), "agent session/list timed out", "agent rejected session/list"));
    }
    for (auto& session : answer->sessions) {
      // Each session adds its compact JSON length plus one for a separating comma. For example, at
      // 200 bytes per session each adds 201, so the 8 MiB bound stops past about 41,700 sessions.
      listed_bytes += session.dump(-1, ' ', false, Json::error_handler_t::replace).size() + 1;
      if (listed_bytes > max_session_list_bytes) {
        co_return core::fail("agent session/list returned more than " +
                             std::to_string(max_session_list_bytes / (1024 * 1024)) + " MiB of sessions");
      }
      sessions.push_back(std::move(session));
    }
    if (!answer->next_cursor) break;
    cursor = std::move(answer->next_cursor);
    // Only cursors the agent sent are recorded; a repeated one would fetch the same pages again
    // without end.
    if (!cursors_seen.insert(*cursor).second) {
      co_return core::fail("agent repeated the session/list cursor `" + *cursor + "`");
    }
    // Checked after a page that still names a next cursor, so at most `max_session_list_pages`
    // requests are made before failing.
    if (page == max_session_list_pages) {
      co_return core::fail("agent session/list returned more than " + std::to_string(max_session_list_pages) +
                           " pages");
    }
  }
  co_return emit(agent_sessions_event(true, std::move(sessions)));
}

}  // namespace

// Every listing failure, including a timeout, a refusal or a bound being exceeded, becomes a
// "session_list_error" event with the rendered message.
boost::asio::awaitable<core::Status> report_session_list(SessionContext& context) {
  auto listed = co_await refresh_sessions(context);
  if (listed) co_return listed;
  co_return emit(session_list_error_event(listed.error().render()));
}

}  // namespace teskel::host
