// Handshake, selection, and the idle loop over the extension's session commands.
#include "host/session_driver.hpp"

#include "core/version.hpp"
#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "host/prompt_turn.hpp"
#include "host/session_listing.hpp"
#include "host/session_opening.hpp"

namespace teskel::host {

namespace {

using Json = json::Json;
using boost::asio::awaitable;

// Holds the connection's context and the id of the session now open, if any. `run` keeps that id
// current across the commands it serves.
class SessionDriver {
 public:
  explicit SessionDriver(SessionContext& context) : context_(context) {}

  // The handshake comes first because it fills `agent_capabilities` and `auth_methods`, which
  // listing, opening, deleting and authenticating all read. A browse selection only reports the
  // session list. A failed listing still leaves the driver running, since it becomes an event. Any
  // other selection opens a session, and a failure there ends the connection.
  awaitable<core::Status> run(SessionSelection selection) {
    if (auto status = co_await handshake(); !status) co_return status;
    if (std::holds_alternative<BrowseSessions>(selection)) {
      if (auto status = emit(connection_progress_event(context_.connection_id, "sessions",
                                                       "ACP connected. Loading available sessions\u2026"));
          !status) {
        co_return status;
      }
      // `report_session_list` turns a failed listing into a "session_list_error" event, so this
      // returns early only when writing events fails.
      if (auto status = co_await report_session_list(context_); !status) co_return status;
    } else if (auto status = co_await open(std::move(selection)); !status) {
      co_return status;
    }

    while (true) {
      // An empty result means the command channel has closed, which ends the run as a success.
      auto command = co_await context_.commands.receive();
      if (!command) co_return core::Status{};
      auto handled = co_await serve(std::move(*command));
      // `idle_after` turns every handler's failure into an error here, so a failed open, delete,
      // config change or event write ends the connection.
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      // Only a prompt turn reports `channel_closed`; the channel closed while that prompt was
      // running.
      if (*handled == TurnOutcome::channel_closed) co_return core::Status{};
    }
  }

 private:
  // Fills `agent_capabilities` and `auth_methods` before emitting, so the "connected" event sends
  // the values the rest of the driver will use.
  awaitable<core::Status> handshake() {
    acp::InitializeRequest request{.client_name = core::client_name, .client_version = core::client_version};
    auto answer = co_await call_agent(context_.connection, std::move(request), context_.timeouts.initialize);
    if (!answer) {
      co_return std::unexpected(
          describe(std::move(answer.error()), "agent initialize timed out", "agent rejected initialize"));
    }
    acp::InitializeResponse& init = *answer;
    context_.agent_capabilities = std::move(init.agent_capabilities);
    context_.auth_methods = std::move(init.auth_methods);

    // An agent that sends no name is reported with a JSON null, not an empty string.
    co_return emit(connected_event(context_.connection_id, init.agent_name ? Json(*init.agent_name) : Json(nullptr),
                                   init.protocol_version, context_.agent_capabilities.json, context_.auth_methods));
  }

  // Replaces `active_session_` with whatever `start_session` yields. That can be none when the
  // channel closed while waiting to authenticate, which leaves no session active. On failure the
  // old id stays, but the failure then ends the run.
  awaitable<core::Status> open(SessionSelection selection) {
    auto opened = co_await start_session(context_, std::move(selection));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    active_session_ = std::move(*opened);
    co_return core::Status{};
  }

  using Served = core::Result<TurnOutcome>;

  /// Serves one command while no prompt runs. Every command has its own `handle`, so a command
  /// added to HostCommand does not compile until it is served here.
  awaitable<Served> serve(HostCommand command) {
    // Each `handle` overload returns `awaitable<Served>`, so `std::visit` yields one awaitable
    // type, which is awaited after the visit returns.
    auto handling = std::visit([this](auto& each) { return handle(std::move(each)); }, command);
    co_return co_await std::move(handling);
  }

  // Maps a plain status onto a turn outcome: a failure passes through and ends `run`, and success
  // returns the driver to waiting for commands.
  static Served idle_after(core::Status status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return TurnOutcome::idle;
  }

  // Selections are named before the co_await: g++ 12 destroys temporaries inside a co_await
  // expression twice.
  awaitable<Served> handle(command::NewSession) {
    SessionSelection selection = NewSessionMode{};
    auto status = co_await open(std::move(selection));
    co_return idle_after(std::move(status));
  }

  // `replay` chooses between loading with the transcript and resuming without it; see
  // `choose_request` in the opening code.
  awaitable<Served> handle(command::OpenSession opening) {
    SessionSelection selection = OpenSessionMode{std::move(opening.session_id), opening.replay};
    auto status = co_await open(std::move(selection));
    co_return idle_after(std::move(status));
  }

  awaitable<Served> handle(command::RefreshSessions) {
    auto status = co_await report_session_list(context_);
    co_return idle_after(std::move(status));
  }

  // The prompt runs against whatever session is active at this moment, and its outcome passes
  // straight through to `run`.
  awaitable<Served> handle(command::Prompt prompt) {
    co_return co_await run_prompt_turn(context_, active_session_, std::move(prompt));
  }

  // "cancel" without a running prompt is dropped.
  awaitable<Served> handle(command::Cancel) { co_return TurnOutcome::idle; }

  // Authenticating and retrying matter only while a session is being opened; once connected, the
  // extension gets a message and the loop goes on.
  awaitable<Served> handle(command::Authenticate) { co_return idle_after(emit_error_message("already connected")); }
  awaitable<Served> handle(command::RetrySession) { co_return idle_after(emit_error_message("already connected")); }

  awaitable<Served> handle(command::PermissionResponse response) {
    // `resolve` succeeds only for a pending request with this id; a late or repeated answer gets a
    // message instead.
    if (context_.permissions.resolve(response.request_id, response.option_id)) co_return TurnOutcome::idle;
    co_return idle_after(emit_error_message("permission request is no longer active"));
  }

  // The command loop serves these itself and never passes them on.
  awaitable<Served> handle(command::ListAgents) { co_return TurnOutcome::idle; }
  awaitable<Served> handle(command::InstallAgent) { co_return TurnOutcome::idle; }
  awaitable<Served> handle(command::Connect) { co_return TurnOutcome::idle; }
  awaitable<Served> handle(command::Disconnect) { co_return TurnOutcome::idle; }

  awaitable<Served> handle(command::DeleteSession deletion) {
    auto status = co_await delete_session(deletion.session_id);
    co_return idle_after(std::move(status));
  }

  // Deleting the active session is refused with a message and the connection stays up. An agent
  // without the session/delete capability returns a failure instead.
  awaitable<core::Status> delete_session(const std::string& session_id) {
    if (active_session_ == session_id) {
      co_return emit_error_message("switch away from the active session before deleting it");
    }
    if (!context_.agent_capabilities.session_delete) co_return core::fail("agent does not support session/delete");
    acp::DeleteSessionRequest request{.session_id = session_id};
    auto answer = co_await call_agent(context_.connection, std::move(request), context_.timeouts.session_request);
    if (!answer) {
      co_return std::unexpected(
          describe(std::move(answer.error()), "agent session/delete timed out", "agent rejected session/delete"));
    }
    // After the agent confirms the deletion, the event goes out first, then a fresh listing, so
    // the extension's list no longer shows the session.
    if (auto status = emit(session_deleted_event(session_id)); !status) co_return status;
    co_return co_await report_session_list(context_);
  }

  awaitable<Served> handle(command::SetConfig config) {
    auto status = co_await set_config(std::move(config));
    co_return idle_after(std::move(status));
  }

  awaitable<core::Status> set_config(command::SetConfig config) {
    // Without an open session there is nothing to configure; the message keeps the connection up.
    if (!active_session_) co_return emit_error_message("start or open a session before changing configuration");
    auto request =
        acp::SetSessionConfigOptionRequest::with_value(*active_session_, std::move(config.config_id), config.value);
    // `with_value` can reject the value before any request is sent; the error gets context and
    // ends the run.
    if (!request) co_return std::unexpected(std::move(request.error()).context("invalid session configuration value"));
    auto answer = co_await call_agent(context_.connection, std::move(*request), context_.timeouts.session_request);
    if (!answer) {
      co_return std::unexpected(describe(std::move(answer.error()), "agent session/set_config_option timed out",
                                         "agent rejected session configuration change"));
    }
    // The agent's answer carries the full set of config options after the change, and it is
    // forwarded as is.
    co_return emit(config_options_event(std::move(answer->config_options)));
  }

  // A reference, so the context must outlive the driver; `drive_session` keeps both in one
  // coroutine frame.
  SessionContext& context_;
  // Empty until a session opens. Compared with the id in delete requests and passed to prompt
  // turns and config changes.
  std::optional<std::string> active_session_;
};

}  // namespace

// The driver is a local of this coroutine, so it lives in the frame across the `co_await` for the
// whole run.
awaitable<core::Status> drive_session(SessionContext& context, SessionSelection selection) {
  SessionDriver driver(context);
  co_return co_await driver.run(std::move(selection));
}

}  // namespace teskel::host
