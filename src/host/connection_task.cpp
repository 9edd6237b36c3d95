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

awaitable<core::Status> run_connection(command::Connect connect, platform::Receiver<HostCommand>& commands,
                                       std::uint64_t connection_id, AgentTimeouts timeouts) {
  auto executor = co_await boost::asio::this_coro::executor;
  const std::string cwd = connect.cwd;
  registry::LaunchSpec launch{connect.command, std::move(connect.args), std::move(connect.env)};

  auto workspace = client_io::WorkspaceIo::create(cwd);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  client_io::PermissionBroker permissions;

  auto spawned = platform::ChildProcess::spawn(executor, agent_spawn_options(launch, cwd));
  if (!spawned) {
    co_return std::unexpected(std::move(spawned.error()).context("could not start ACP agent `" + launch.command + "`"));
  }
  platform::ChildProcess& agent = *spawned;
  auto agent_stdin = agent.take_stdin();
  if (!agent_stdin) co_return core::fail("agent stdin was not piped");
  auto agent_stdout = agent.take_stdout();
  if (!agent_stdout) co_return core::fail("agent stdout was not piped");
  auto agent_stderr = agent.take_stderr();
  if (!agent_stderr) co_return core::fail("agent stderr was not piped");

  auto tail = std::make_shared<StderrTail>();
  auto [capture_done_tx, capture_done] = platform::make_one_shot<bool>(executor);
  start_stderr_capture(executor, std::move(*agent_stderr), tail, std::move(capture_done_tx));

  Event progress = Event::object();
  progress["type"] = "connection_progress";
  progress["connection_id"] = connection_id;
  progress["stage"] = "initialize";
  progress["message"] = "Agent process started. Waiting for the ACP handshake\u2026";
  if (auto emitted = emit(std::move(progress)); !emitted) co_return emitted;

  ClientSide client{acp::Transport{std::move(*agent_stdin), std::move(*agent_stdout)},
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
  auto first = co_await (agent.wait() || drive_client(std::move(client)));
  const bool agent_exited = first.index() == 0;

  permissions.cancel_all();
  co_await workspace->terminals().shutdown();
  if (!agent_exited) {
    (void)agent.kill();
    (void)co_await agent.wait();
  }
  co_await capture_done.wait_ready();

  if (!agent_exited) co_return std::get<1>(std::move(first));
  auto status = std::get<0>(std::move(first));
  if (!status) co_return std::unexpected(std::move(status.error()).context("could not read ACP agent exit status"));
  co_return std::unexpected(agent_exit_error(status->raw, *tail));
}

awaitable<void> connection_task(command::Connect connect, platform::Receiver<HostCommand> commands,
                                platform::Sender<ConnectionFinished> finished, std::uint64_t connection_id,
                                AgentTimeouts timeouts) {
  auto result = co_await run_connection(std::move(connect), commands, connection_id, timeouts);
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
