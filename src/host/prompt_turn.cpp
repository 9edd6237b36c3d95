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
#include "host/prompt_content.hpp"
#include "platform/one_shot.hpp"
#include "platform/task_group.hpp"

namespace teskel::host {

namespace {

using Json = nlohmann::ordered_json;
using namespace boost::asio::experimental::awaitable_operators;

using PromptResult = CallResult<acp::PromptResponse>;

core::Status report_answer(PromptResult answer) {
  if (!answer) {
    // The answer's protocol error, or what stood in for it (a deadline cannot pass here).
    const std::string text =
        answer.error().refusal ? answer.error().refusal->text() : answer.error().error.render();
    return emit_error_message("prompt failed: " + text);
  }
  Event event = Event::object();
  event["type"] = "turn_completed";
  event["stop_reason"] = std::move(answer->stop_reason);
  event["usage"] = std::move(answer->usage);
  return emit(std::move(event));
}

}  // namespace

boost::asio::awaitable<core::Result<TurnOutcome>> run_prompt_turn(SessionContext& context,
                                                                 const std::optional<std::string>& session_id,
                                                                 command::Prompt prompt) {
  if (!session_id) {
    if (auto status = emit_error_message("start or open a session before prompting"); !status) {
      co_return std::unexpected(std::move(status.error()));
    }
    co_return TurnOutcome::idle;
  }
  auto blocks = content_blocks(prompt.text, prompt.images, context.agent_capabilities.prompt_image);
  if (!blocks) {
    if (auto status = emit_error_message("invalid prompt: " + blocks.error().render()); !status) {
      co_return std::unexpected(std::move(status.error()));
    }
    co_return TurnOutcome::idle;
  }

  const std::string turn_session = *session_id;
  Event started = Event::object();
  started["type"] = "turn_started";
  started["session_id"] = turn_session;
  if (auto status = emit(std::move(started)); !status) co_return std::unexpected(std::move(status.error()));

  // The request runs as a child task so that commands are served while the agent works; leaving
  // this scope in any way abandons it.
  auto executor = co_await boost::asio::this_coro::executor;
  auto [answer_tx, answer_rx] = platform::make_one_shot<PromptResult>(executor);
  platform::TaskGroup request_task(executor);
  Json params = Json::object();
  params["sessionId"] = turn_session;
  params["prompt"] = Json(std::move(*blocks));
  request_task.spawn([](acp::Connection connection, Json request_params,
                        platform::OneShotSender<PromptResult> reply) -> boost::asio::awaitable<void> {
    reply.send(co_await call_agent<acp::PromptResponse>(connection, acp::methods::session_prompt,
                                                        std::move(request_params), std::nullopt));
  }(context.connection, std::move(params), std::move(answer_tx)));

  std::mt19937 coin(std::random_device{}());
  while (true) {
    if (!answer_rx.ready() && !context.commands.ready()) {
      co_await (answer_rx.wait_ready() || context.commands.wait_ready());
    }
    const bool take_answer = answer_rx.ready() && (!context.commands.ready() || (coin() & 1) != 0);
    if (take_answer) {
      context.permissions.cancel_all();
      auto answer = answer_rx.take();
      if (!answer) answer = PromptResult(std::unexpected(CallError{CallError::Kind::failed,
                                                                 core::Error("ACP connection closed"), std::nullopt}));
      if (auto status = report_answer(std::move(*answer)); !status) co_return std::unexpected(std::move(status.error()));
      co_return TurnOutcome::idle;
    }

    auto command = context.commands.try_receive();
    if (!command) {
      context.permissions.cancel_all();
      co_return TurnOutcome::channel_closed;
    }
    core::Status status;
    if (std::holds_alternative<command::Cancel>(*command)) {
      context.permissions.cancel_all();
      // Let the permission handlers write their "cancelled" answers before the cancellation goes out.
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      Json cancel = Json::object();
      cancel["sessionId"] = turn_session;
      if (auto sent = context.connection.notify(acp::methods::session_cancel, cancel); !sent) {
        co_return std::unexpected(core::Error(sent.error().text()).context("could not cancel prompt"));
      }
    } else if (const auto* response = std::get_if<command::PermissionResponse>(&*command)) {
      if (!context.permissions.resolve(response->request_id, response->option_id)) {
        status = emit_error_message("permission request is no longer active");
      }
    } else {
      status = emit_error_message("a prompt is already running");
    }
    if (!status) co_return std::unexpected(std::move(status.error()));
  }
}

}  // namespace teskel::host
