// The prompt turn races the agent's answer against the extension's commands.
#include "host/prompt_turn.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "host/prompt_content.hpp"
#include "platform/fair_choice.hpp"

namespace teskel::host {

namespace {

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

/// Reports the agent's answer, and ends the permission requests that it leaves open.
core::Status finish_turn(SessionContext& context, acp::RequestResult answer) {
  context.permissions.cancel_all();
  return report_answer(read_call_outcome<acp::PromptResponse>(acp::PromptRequest::method, std::move(answer)));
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
    if (auto sent = context.connection.notify(acp::CancelNotification::method,
                                              acp::CancelNotification{.session_id = turn_session}.to_json());
        !sent) {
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
boost::asio::awaitable<core::Result<TurnOutcome>> serve_turn(SessionContext& context, const std::string& turn_session,
                                                             acp::PendingRequest& answer) {
  platform::FairChoice choice;
  while (true) {
    const auto pick = co_await choice.next(answer, context.commands);
    if (pick == platform::FairChoice::Pick::first) {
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

  // Commands are served while the agent works; leaving this scope in any way abandons the request
  // (a late answer is then ignored).
  acp::PromptRequest request{.session_id = turn_session, .prompt = std::move(*blocks)};
  acp::PendingRequest answer =
      context.connection.start_request(acp::PromptRequest::method, std::move(request).to_json());
  co_return co_await serve_turn(context, turn_session, answer);
}

}  // namespace teskel::host
