// Registers the nine client methods and runs the session driver over the agent's pipes.
#include "host/client_side.hpp"

#include "acp/client_requests.hpp"
#include "acp/methods.hpp"
#include "client_io/client_handlers.hpp"
#include "host/event_output.hpp"
#include "host/session_driver.hpp"
#include "json/tree_release.hpp"

namespace teskel::host {

namespace {

using acp::Json;

/// How long the pipes of an agent that hung up stay open before the client side fails. Closing
/// them and exiting are one step for a process that ends, so this covers only an agent's last
/// moments on a loaded machine; closing its input earlier would give it a reason of ours to exit.
constexpr auto agent_exit_grace = std::chrono::milliseconds(500);

/// Forwards one update as it was read (its own keys only: no sessionId, no _meta).
void relay_session_update(acp::SessionNotification& notification) {
  (void)emit_session_update(notification.params.at("update"));  // a closed output only loses the update
  json::release_json_tree(notification.params);
}

// Handlers are coroutines with their state in parameters, not in lambda captures: the frame must
// not depend on the lifetime of the closure object that started it.

template <class Request, class Operation>
boost::asio::awaitable<void> serve_workspace_request(Operation operation, client_io::WorkspaceIo workspace,
                                                     Request request, acp::Responder responder) {
  auto result = co_await operation(workspace, std::move(request));
  if (!result) {
    (void)responder.fail(result.error());
  } else if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, client_io::StreamedJson>) {
    (void)responder.respond_streamed(std::move(result->pieces));
  } else {
    (void)responder.respond(*result);
  }
}

boost::asio::awaitable<void> serve_permission_request(client_io::PermissionBroker permissions,
                                                      acp::RequestPermissionRequest request, acp::Responder responder) {
  (void)responder.respond(co_await permissions.request(std::move(request.params)));
}

/// Serves one file or terminal request: its result, or -32603 with the failure's outermost message.
template <class Operation>
auto workspace_handler(client_io::WorkspaceIo workspace, Operation operation) {
  return [workspace, operation](auto request, acp::Responder responder, acp::Connection) {
    return serve_workspace_request(operation, workspace, std::move(request), std::move(responder));
  };
}

boost::asio::awaitable<acp::ProtocolResult<void>> run_session_driver(acp::Connection connection, ClientSide& client) {
  SessionContext context{connection,      client.connection_id, client.cwd,     client.launch,
                         client.commands, client.permissions,   client.timeouts};
  auto driven = co_await drive_session(context, std::move(client.selection));
  // The driver's whole chain travels as the data of an internal error.
  if (!driven) co_return std::unexpected(acp::ProtocolError::internal_error().with_data(driven.error().render()));
  co_return acp::ProtocolResult<void>{};
}

acp::Handlers client_handlers(const client_io::WorkspaceIo& workspace, const client_io::PermissionBroker& permissions) {
  namespace methods = acp::methods;
  const auto on_workspace = [&workspace](auto operation) { return workspace_handler(workspace, operation); };
  acp::Handlers handlers;
  handlers.on_notification<acp::SessionNotification>(
      methods::session_update,
      [](acp::SessionNotification notification, acp::Connection&) { relay_session_update(notification); });
  handlers.on_request<acp::RequestPermissionRequest>(
      methods::session_request_permission,
      [permissions](acp::RequestPermissionRequest request, acp::Responder responder, acp::Connection) {
        return serve_permission_request(permissions, std::move(request), std::move(responder));
      });
  // A whole file or a terminal's whole output can be large: those answers wait their turn.
  handlers.on_request<acp::ReadTextFileRequest>(methods::fs_read_text_file,
                                                on_workspace(client_io::handle_read_text_file), acp::AnswerSize::large);
  handlers.on_request<acp::WriteTextFileRequest>(methods::fs_write_text_file,
                                                 on_workspace(client_io::handle_write_text_file));
  handlers.on_request<acp::CreateTerminalRequest>(methods::terminal_create,
                                                  on_workspace(client_io::handle_create_terminal));
  handlers.on_request<acp::TerminalOutputRequest>(
      methods::terminal_output, on_workspace(client_io::handle_terminal_output), acp::AnswerSize::large);
  handlers.on_request<acp::ReleaseTerminalRequest>(methods::terminal_release,
                                                   on_workspace(client_io::handle_release_terminal));
  handlers.on_request<acp::WaitForTerminalExitRequest>(methods::terminal_wait_for_exit,
                                                       on_workspace(client_io::handle_wait_for_terminal_exit));
  handlers.on_request<acp::KillTerminalRequest>(methods::terminal_kill, on_workspace(client_io::handle_kill_terminal));
  return handlers;
}

}  // namespace

boost::asio::awaitable<ClientSideEnd> drive_client(ClientSide client) {
  acp::Handlers handlers = client_handlers(client.workspace, client.permissions);
  acp::ConnectionOptions options;
  options.hang_up_grace = agent_exit_grace;
  auto ended = co_await acp::run_connection(
      std::move(client.transport), std::move(handlers),
      [&client](acp::Connection connection) { return run_session_driver(std::move(connection), client); }, options);
  if (!ended) {
    co_return ClientSideEnd{core::fail("ACP connection failed: " + ended.error().error.text()),
                            ended.error().agent_hung_up};
  }
  co_return ClientSideEnd{core::Status{}, false};
}

}  // namespace teskel::host
