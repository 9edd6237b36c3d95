// Handshake, selection, and the idle loop over the extension's session commands.
#include "host/session_driver.hpp"

#include "acp/methods.hpp"
#include "acp/schema_reader.hpp"
#include "core/version.hpp"
#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "host/prompt_turn.hpp"
#include "host/session_listing.hpp"
#include "host/session_opening.hpp"

namespace teskel::host {

namespace {

using Json = core::Json;
using boost::asio::awaitable;

class SessionDriver {
 public:
  explicit SessionDriver(SessionContext& context) : context_(context) {}

  awaitable<core::Status> run(SessionSelection selection) {
    if (auto status = co_await handshake(); !status) co_return status;
    if (std::holds_alternative<BrowseSessions>(selection)) {
      if (auto status = emit(connection_progress_event(context_.connection_id, "sessions",
                                                       "ACP connected. Loading available sessions\u2026"));
          !status) {
        co_return status;
      }
      if (auto status = co_await report_session_list(context_); !status) co_return status;
    } else if (auto status = co_await open(std::move(selection)); !status) {
      co_return status;
    }

    while (true) {
      auto command = co_await context_.commands.receive();
      if (!command) co_return core::Status{};
      auto handled = co_await serve(std::move(*command));
      if (!handled) co_return std::unexpected(std::move(handled.error()));
      if (*handled == TurnOutcome::channel_closed) co_return core::Status{};
    }
  }

 private:
  awaitable<core::Status> handshake() {
    auto answer = co_await call_agent<acp::InitializeResponse>(context_.connection, acp::methods::initialize,
                                                               initialize_params(), context_.timeouts.initialize);
    if (!answer) {
      co_return std::unexpected(
          describe(std::move(answer.error()), "agent initialize timed out", "agent rejected initialize"));
    }
    acp::InitializeResponse& init = *answer;
    context_.agent_capabilities = std::move(init.agent_capabilities);
    context_.auth_methods = std::move(init.auth_methods);

    co_return emit(connected_event(context_.connection_id, init.agent_name ? Json(*init.agent_name) : Json(nullptr),
                                   init.protocol_version, context_.agent_capabilities.json, context_.auth_methods));
  }

  awaitable<core::Status> open(SessionSelection selection) {
    auto opened = co_await start_session(context_, std::move(selection));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    active_session_ = std::move(*opened);
    co_return core::Status{};
  }

  awaitable<core::Result<TurnOutcome>> serve(HostCommand command) {
    core::Status status;
    // Selections are named before the co_await: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    if (std::holds_alternative<command::NewSession>(command)) {
      SessionSelection selection = NewSessionMode{};
      status = co_await open(std::move(selection));
    } else if (auto* opening = std::get_if<command::OpenSession>(&command)) {
      SessionSelection selection = OpenSessionMode{std::move(opening->session_id), opening->replay};
      status = co_await open(std::move(selection));
    } else if (std::holds_alternative<command::RefreshSessions>(command)) {
      status = co_await report_session_list(context_);
    } else if (auto* deletion = std::get_if<command::DeleteSession>(&command)) {
      status = co_await delete_session(deletion->session_id);
    } else if (auto* prompt = std::get_if<command::Prompt>(&command)) {
      co_return co_await run_prompt_turn(context_, active_session_, std::move(*prompt));
    } else if (std::holds_alternative<command::Authenticate>(command) ||
               std::holds_alternative<command::RetrySession>(command)) {
      status = emit_error_message("already connected");
    } else if (auto* response = std::get_if<command::PermissionResponse>(&command)) {
      if (!context_.permissions.resolve(response->request_id, response->option_id)) {
        status = emit_error_message("permission request is no longer active");
      }
    } else if (auto* config = std::get_if<command::SetConfig>(&command)) {
      status = co_await set_config(std::move(*config));
    }
    // "cancel" without a running prompt is dropped.
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return TurnOutcome::idle;
  }

  awaitable<core::Status> delete_session(const std::string& session_id) {
    if (active_session_ == session_id) {
      co_return emit_error_message("switch away from the active session before deleting it");
    }
    if (!context_.agent_capabilities.session_delete) co_return core::fail("agent does not support session/delete");
    Json params = Json::object();
    params["sessionId"] = session_id;
    auto answer = co_await call_agent<acp::DeleteSessionResponse>(context_.connection, acp::methods::session_delete,
                                                                  std::move(params), context_.timeouts.session_request);
    if (!answer) {
      co_return std::unexpected(
          describe(std::move(answer.error()), "agent session/delete timed out", "agent rejected session/delete"));
    }
    if (auto status = emit(session_deleted_event(session_id)); !status) co_return status;
    co_return co_await report_session_list(context_);
  }

  awaitable<core::Status> set_config(command::SetConfig config) {
    if (!active_session_) co_return emit_error_message("start or open a session before changing configuration");
    auto params = acp::set_config_option_params(*active_session_, config.config_id, config.value);
    if (!params) co_return std::unexpected(std::move(params.error()).context("invalid session configuration value"));
    auto answer = co_await call_agent<acp::SetSessionConfigOptionResponse>(
        context_.connection, acp::methods::session_set_config_option, std::move(*params),
        context_.timeouts.session_request);
    if (!answer) {
      co_return std::unexpected(describe(std::move(answer.error()), "agent session/set_config_option timed out",
                                         "agent rejected session configuration change"));
    }
    co_return emit(config_options_event(std::move(answer->config_options)));
  }

  SessionContext& context_;
  std::optional<std::string> active_session_;
};

}  // namespace

Json initialize_params() {
  Json fs = Json::object();
  fs["readTextFile"] = true;
  fs["writeTextFile"] = true;
  Json auth = Json::object();
  auth["terminal"] = true;
  Json capabilities = Json::object();
  capabilities["fs"] = std::move(fs);
  capabilities["terminal"] = true;
  capabilities["auth"] = std::move(auth);
  Json client_info = Json::object();
  client_info["name"] = core::client_name;
  client_info["version"] = core::client_version;
  Json params = Json::object();
  params["protocolVersion"] = 1;
  params["clientCapabilities"] = std::move(capabilities);
  params["clientInfo"] = std::move(client_info);
  return params;
}

awaitable<core::Status> drive_session(SessionContext& context, SessionSelection selection) {
  SessionDriver driver(context);
  co_return co_await driver.run(std::move(selection));
}

}  // namespace teskel::host
