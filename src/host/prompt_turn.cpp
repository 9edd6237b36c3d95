// The prompt turn races the agent's answer against the extension's commands.
#include "host/prompt_turn.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "acp/methods.hpp"
#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "host/prompt_content.hpp"
#include "platform/one_shot.hpp"
#include "platform/task_group.hpp"

namespace teskel::host {

namespace {

using Json = core::Json;
using namespace boost::asio::experimental::awaitable_operators;

using PromptResult = CallResult<acp::PromptResponse>;

core::Status report_answer(PromptResult answer) {
  if (!answer) {
    // The answer's protocol error, or what stood in for it (a deadline cannot pass here).
    const std::string text = answer.error().refusal ? answer.error().refusal->text() : answer.error().error.render();
    return emit_error_message("prompt failed: " + text);
  }
  return emit(turn_completed_event(std::move(answer->stop_reason), std::move(answer->usage)));
}

/// A turn that cannot start: the message as an "error" event, and back to idle.
core::Result<TurnOutcome> refuse_turn(const std::string& message) {
  if (auto status = emit_error_message(message); !status) return std::unexpected(std::move(status.error()));
  return TurnOutcome::idle;
}

/// Sends session/prompt as a child task of `request_task`; its answer arrives on the receiver.
/// The task group's end abandons the request.
platform::OneShotReceiver<PromptResult> send_prompt(platform::TaskGroup& request_task,
                                                    const boost::asio::any_io_executor& executor,
                                                    acp::Connection connection, Json params) {
  auto [answer_tx, answer_rx] = platform::make_one_shot<PromptResult>(executor);
  request_task.spawn([](acp::Connection agent, Json request_params,
                        platform::OneShotSender<PromptResult> reply) -> boost::asio::awaitable<void> {
    reply.send(co_await call_agent<acp::PromptResponse>(agent, acp::methods::session_prompt, std::move(request_params),
                                                        std::nullopt));
  }(std::move(connection), std::move(params), std::move(answer_tx)));
  return std::move(answer_rx);
}

/// Reports the agent's answer (none: the request was abandoned with the connection).
core::Status finish_turn(SessionContext& context, std::optional<PromptResult> answer) {
  context.permissions.cancel_all();
  if (!answer) {
    answer = PromptResult(
        std::unexpected(CallError{CallError::Kind::failed, core::Error("ACP connection closed"), std::nullopt}));
  }
  return report_answer(std::move(*answer));
}

/// Serves one command that arrives while the agent works: a cancel, a permission answer, or a
/// refusal of anything else.
boost::asio::awaitable<core::Status> serve_during_turn(SessionContext& context, const std::string& turn_session,
                                                       const HostCommand& command) {
  if (std::holds_alternative<command::Cancel>(command)) {
    context.permissions.cancel_all();
    // Let the permission handlers write their "cancelled" answers before the cancellation goes out.
    auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    Json cancel = Json::object();
    cancel["sessionId"] = turn_session;
    if (auto sent = context.connection.notify(acp::methods::session_cancel, cancel); !sent) {
      co_return std::unexpected(core::Error(sent.error().text()).context("could not cancel prompt"));
    }
    co_return core::Status{};
  }
  if (const auto* response = std::get_if<command::PermissionResponse>(&command)) {
    if (context.permissions.resolve(response->request_id, response->option_id)) co_return core::Status{};
    co_return emit_error_message("permission request is no longer active");
  }
  co_return emit_error_message("a prompt is already running");
}

/// Serves the extension's commands until the agent's answer arrives or the command channel closes.
/// When both wait, a coin picks which goes first, so neither can hold back the other.
boost::asio::awaitable<core::Result<TurnOutcome>> serve_turn(SessionContext& context, const std::string& turn_session,
                                                             platform::OneShotReceiver<PromptResult>& answer) {
  std::mt19937 coin(std::random_device{}());
  while (true) {
    if (!answer.ready() && !context.commands.ready()) {
      co_await (answer.wait_ready() || context.commands.wait_ready());
    }
    const bool take_answer = answer.ready() && (!context.commands.ready() || (coin() & 1) != 0);
    if (take_answer) {
      if (auto status = finish_turn(context, answer.take()); !status) {
        co_return std::unexpected(std::move(status.error()));
      }
      co_return TurnOutcome::idle;
    }

    auto command = context.commands.try_receive();
    if (!command) {
      context.permissions.cancel_all();
      co_return TurnOutcome::channel_closed;
    }
    core::Status status = co_await serve_during_turn(context, turn_session, *command);
    if (!status) co_return std::unexpected(std::move(status.error()));
  }
}

}  // namespace

boost::asio::awaitable<core::Result<TurnOutcome>> run_prompt_turn(SessionContext& context,
                                                                  const std::optional<std::string>& session_id,
                                                                  command::Prompt prompt) {
  if (!session_id) co_return refuse_turn("start or open a session before prompting");
  auto blocks = content_blocks(prompt.text, prompt.images, context.agent_capabilities.prompt_image);
  if (!blocks) co_return refuse_turn("invalid prompt: " + blocks.error().render());

  const std::string turn_session = *session_id;
  if (auto status = emit(turn_started_event(turn_session)); !status) {
    co_return std::unexpected(std::move(status.error()));
  }

  // The request runs as a child task so that commands are served while the agent works; leaving
  // this scope in any way abandons it.
  auto executor = co_await boost::asio::this_coro::executor;
  platform::TaskGroup request_task(executor);
  Json params = Json::object();
  params["sessionId"] = turn_session;
  params["prompt"] = Json(std::move(*blocks));
  auto answer = send_prompt(request_task, executor, context.connection, std::move(params));
  co_return co_await serve_turn(context, turn_session, answer);
}

}  // namespace teskel::host
