// The command loop: connect, disconnect, forwarding of session commands, finished connections.
#include "host/command_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <random>

#include "host/catalog_tasks.hpp"
#include "host/connection_task.hpp"
#include "host/event_output.hpp"

namespace teskel::host {

namespace {

using boost::asio::awaitable;
using namespace boost::asio::experimental::awaitable_operators;

struct ActiveConnection {
  platform::Sender<HostCommand> commands;
  ConnectionHandle task;
  std::uint64_t id = 0;
};

Event disconnected_event(std::uint64_t id, const char* reason) {
  Event event = Event::object();
  event["type"] = "disconnected";
  event["connection_id"] = id;
  event["reason"] = reason;
  return event;
}

Event connection_error_event(std::uint64_t id, std::string message) {
  Event event = Event::object();
  event["type"] = "error";
  event["connection_id"] = id;
  event["message"] = std::move(message);
  return event;
}

class CommandLoop {
 public:
  CommandLoop(boost::asio::any_io_executor executor, platform::Receiver<HostCommand> commands, AgentTimeouts timeouts)
      : executor_(executor), commands_(std::move(commands)), timeouts_(timeouts) {
    std::tie(finished_tx_, finished_rx_) = platform::make_channel<ConnectionFinished>(executor);
  }

  awaitable<core::Status> run() {
    std::mt19937 coin(std::random_device{}());
    while (true) {
      // Neither source may starve the other: when both are ready, a coin decides.
      if (!commands_.ready() && !finished_rx_.ready()) {
        co_await (commands_.wait_ready() || finished_rx_.wait_ready());
      }
      const bool take_finished = finished_rx_.ready() && (!commands_.ready() || (coin() & 1) != 0);
      core::Status status;
      if (take_finished) {
        status = on_finished(*finished_rx_.try_receive());
      } else if (auto command = commands_.try_receive()) {
        status = on_command(std::move(*command));
      } else {
        on_end_of_input();
        co_return core::Status{};
      }
      if (!status) {
        // The active connection is released without being aborted.
        active_.reset();
        co_return status;
      }
    }
  }

 private:
  core::Status on_command(HostCommand command) {
    return std::visit(
        [&](auto&& cmd) -> core::Status {
          using T = std::decay_t<decltype(cmd)>;
          if constexpr (std::is_same_v<T, command::ListAgents>) {
            start_list_task(executor_, std::move(cmd));
            return {};
          } else if constexpr (std::is_same_v<T, command::InstallAgent>) {
            start_install_task(executor_, std::move(cmd));
            return {};
          } else if constexpr (std::is_same_v<T, command::Connect>) {
            return connect(std::move(cmd));
          } else if constexpr (std::is_same_v<T, command::Disconnect>) {
            return disconnect();
          } else {
            return forward(std::move(command));
          }
        },
        command);
  }

  core::Status connect(command::Connect command) {
    if (auto old = std::exchange(active_, std::nullopt)) {
      old->task.abort();
      if (auto status = emit(disconnected_event(old->id, "replaced")); !status) return status;
    }
    const std::uint64_t id = next_id_;
    if (next_id_ != std::numeric_limits<std::uint64_t>::max()) ++next_id_;

    Event connecting = Event::object();
    connecting["type"] = "connecting";
    connecting["connection_id"] = id;
    connecting["command"] = command.command;
    if (auto status = emit(std::move(connecting)); !status) return status;

    auto [tx, rx] = platform::make_channel<HostCommand>(executor_);
    auto task = start_connection_task(executor_, std::move(command), std::move(rx), finished_tx_, id, timeouts_);
    active_ = ActiveConnection{std::move(tx), std::move(task), id};
    return {};
  }

  core::Status disconnect() {
    auto old = std::exchange(active_, std::nullopt);
    if (!old) return {};
    old->task.abort();
    return emit(disconnected_event(old->id, "requested"));
  }

  core::Status forward(HostCommand command) {
    if (!active_) {
      Event event = Event::object();
      event["type"] = "error";
      event["message"] = "connect to an ACP agent before sending session commands";
      return emit(std::move(event));
    }
    if (!active_->commands.send(std::move(command))) {
      return emit(connection_error_event(active_->id, "the ACP connection is no longer accepting commands"));
    }
    return {};
  }

  core::Status on_finished(ConnectionFinished report) {
    if (!active_ || active_->id != report.connection_id) return {};
    active_.reset();
    if (report.error) {
      if (auto status = emit(connection_error_event(report.connection_id, std::move(*report.error))); !status) {
        return status;
      }
    }
    return emit(disconnected_event(report.connection_id, "closed"));
  }

  void on_end_of_input() {
    if (auto old = std::exchange(active_, std::nullopt)) old->task.abort();
  }

  boost::asio::any_io_executor executor_;
  platform::Receiver<HostCommand> commands_;
  AgentTimeouts timeouts_;
  platform::Sender<ConnectionFinished> finished_tx_;
  platform::Receiver<ConnectionFinished> finished_rx_;
  std::optional<ActiveConnection> active_;
  std::uint64_t next_id_ = 1;
};

}  // namespace

awaitable<core::Status> run_command_loop(platform::Receiver<HostCommand> commands, AgentTimeouts timeouts) {
  CommandLoop loop(co_await boost::asio::this_coro::executor, std::move(commands), timeouts);
  co_return co_await loop.run();
}

}  // namespace teskel::host
