// The connection task: start the agent, run the ACP client side against its exit, clean up, report.
#include "host/connection_task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_io/permission_broker.hpp"
#include "client_io/workspace_io.hpp"
#include "host/agent_stderr.hpp"
#include "host/client_side.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "platform/child_process.hpp"
#include "platform/one_shot.hpp"

namespace teskel::host {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

platform::SpawnOptions agent_spawn_options(const registry::LaunchSpec& launch, const std::string& cwd) {
  platform::SpawnOptions options;
  options.program = launch.command;
  options.args = launch.args;
  options.env.assign(launch.env.begin(), launch.env.end());
  options.cwd = cwd;
  options.stdin_mode = platform::Stdio::pipe;
  options.stdout_mode = platform::Stdio::pipe;
  options.stderr_mode = platform::Stdio::pipe;
  return options;
}

/// Runs the stderr capture as a task of its own (it outlives an aborted connection until the
/// stream ends) and signals `done` when it has ended.
void start_stderr_capture(const boost::asio::any_io_executor& executor, boost::asio::posix::stream_descriptor pipe,
                          std::shared_ptr<StderrTail> tail, platform::OneShotSender<bool> done) {
  boost::asio::co_spawn(
      executor,
      [](boost::asio::posix::stream_descriptor stream, std::shared_ptr<StderrTail> bytes,
         platform::OneShotSender<bool> finished) -> awaitable<void> {
        co_await capture_agent_stderr(std::move(stream), std::move(bytes));
        finished.send(true);
      }(std::move(pipe), std::move(tail), std::move(done)),
      boost::asio::detached);
}

/// A started agent: the process, its ACP pipes, and the capture of its stderr running beside it.
struct StartedAgent {
  platform::ChildProcess process;
  acp::Transport transport;
  std::shared_ptr<StderrTail> stderr_tail;
  platform::OneShotReceiver<bool> stderr_done;
};

core::Result<StartedAgent> start_agent(const boost::asio::any_io_executor& executor, const registry::LaunchSpec& launch,
                                       const std::string& cwd) {
  auto spawned = platform::ChildProcess::spawn(executor, agent_spawn_options(launch, cwd));
  if (!spawned) {
    return std::unexpected(std::move(spawned.error()).context("could not start ACP agent `" + launch.command + "`"));
  }
  auto agent_stdin = spawned->take_stdin();
  if (!agent_stdin) return core::fail("agent stdin was not piped");
  auto agent_stdout = spawned->take_stdout();
  if (!agent_stdout) return core::fail("agent stdout was not piped");
  auto agent_stderr = spawned->take_stderr();
  if (!agent_stderr) return core::fail("agent stderr was not piped");

  auto tail = std::make_shared<StderrTail>();
  auto [capture_done_tx, capture_done] = platform::make_one_shot<bool>(executor);
  start_stderr_capture(executor, std::move(*agent_stderr), tail, std::move(capture_done_tx));
  return StartedAgent{std::move(*spawned), acp::Transport{std::move(*agent_stdin), std::move(*agent_stdout)},
                      std::move(tail), std::move(capture_done)};
}

/// Puts one permission question to the extension as a "permission_request" event.
bool ask_extension(client_io::PermissionQuestion question) {
  return emit(permission_request_event(std::move(question.request_id), std::move(question.tool_call),
                                       std::move(question.options)))
      .has_value();
}

/// Ends what the connection leaves behind: open questions and terminals, a live agent (killed and
/// reaped), and the stderr capture, which ends with the agent's stderr.
awaitable<void> wind_down(StartedAgent& agent, const client_io::PermissionBroker& permissions,
                          const client_io::WorkspaceIo& workspace, bool agent_exited) {
  permissions.cancel_all();
  co_await workspace.terminals().shutdown();
  if (!agent_exited) {
    (void)agent.process.kill();
    (void)co_await agent.process.wait();
  }
  co_await agent.stderr_done.wait_ready();
}

/// The error that an agent's exit ends its connection with.
core::Error agent_exit_report(core::Result<platform::WaitStatus> status, const StderrTail& tail) {
  if (!status) return std::move(status.error()).context("could not read ACP agent exit status");
  return agent_exit_error(*status, tail);
}

/// Starts the agent and serves it until the connection ends; yields why it ended (an agent's exit
/// is always an error).
awaitable<core::Status> connect_and_serve(command::Connect connect, platform::Receiver<HostCommand>& commands,
                                          std::uint64_t connection_id, AgentTimeouts timeouts) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string cwd = connect.cwd;
  registry::LaunchSpec launch{connect.command, std::move(connect.args), std::move(connect.env)};

  auto workspace = client_io::WorkspaceIo::create(cwd);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  client_io::PermissionBroker permissions(ask_extension);
  auto agent = start_agent(executor, launch, cwd);
  if (!agent) co_return std::unexpected(std::move(agent.error()));

  if (auto emitted = emit(connection_progress_event(connection_id, "initialize",
                                                    "Agent process started. Waiting for the ACP handshake\u2026"));
      !emitted) {
    co_return emitted;
  }

  ClientSide client{std::move(agent->transport),
                    cwd,
                    launch,
                    std::move(connect.session),
                    commands,
                    *workspace,
                    permissions,
                    connection_id,
                    timeouts};
  // The agent's exit is the first operand, so it wins when both sides end together. An agent that
  // exits closes its pipes a moment before it can be reaped: the client side then holds them open
  // for a grace (drive_client), so the exit, not the closed pipe, is the report. Every other
  // failure of the client side is its own, and the agent is killed.
  auto first = co_await (agent->process.wait() || drive_client(std::move(client)));
  const bool agent_exited = first.index() == 0;
  co_await wind_down(*agent, permissions, *workspace, agent_exited);

  if (agent_exited) co_return std::unexpected(agent_exit_report(std::get<0>(std::move(first)), *agent->stderr_tail));
  auto [status, agent_hung_up] = std::get<1>(std::move(first));
  // An agent that hung up without exiting in time said why, if at all, on its stderr, as one that
  // exits does: the report carries it whichever way the race went.
  if (!status && agent_hung_up) {
    co_return std::unexpected(with_agent_output(std::move(status.error()), *agent->stderr_tail));
  }
  co_return status;
}

awaitable<void> connection_task(command::Connect connect, platform::Receiver<HostCommand> commands,
                                platform::Sender<ConnectionFinished> finished, std::uint64_t connection_id,
                                AgentTimeouts timeouts) {
  auto result = co_await connect_and_serve(std::move(connect), commands, connection_id, timeouts);
  ConnectionFinished report{connection_id, std::nullopt};
  if (!result) report.error = result.error().render();
  finished.send(std::move(report));
}

}  // namespace

ConnectionHandle start_connection_task(const boost::asio::any_io_executor& executor, command::Connect connect,
                                       platform::Receiver<HostCommand> commands,
                                       platform::Sender<ConnectionFinished> finished, std::uint64_t connection_id,
                                       AgentTimeouts timeouts) {
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  boost::asio::co_spawn(
      executor, connection_task(std::move(connect), std::move(commands), std::move(finished), connection_id, timeouts),
      // The completion keeps the signal alive while the task may still be unwinding from an abort.
      boost::asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return ConnectionHandle(std::move(signal));
}

}  // namespace teskel::host
