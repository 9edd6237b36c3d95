// session/new, session/load, session/resume, and authenticating when the agent asks for it.
#include "host/session_opening.hpp"

#include "host/agent_call.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"

namespace teskel::host {

namespace {

using Json = json::Json;

/// The ACP error code with which an agent asks the client to authenticate first.
constexpr std::int32_t auth_required_code = -32000;

/// What the host takes from the answer that opened a session.
struct OpenedSession {
  // Only session/new fills this; for load and resume the id is the one requested.
  std::optional<std::string> session_id;  // session/new names the session it created
  acp::SessionSetup setup;
};

// Reads any of the three answers into one shape, so `run` handles new, load and resume the same
// way.
template <class Response>
core::Result<OpenedSession> read_opened(acp::Json&& result) {
  auto response = Response::read(std::move(result));
  if (!response) return std::unexpected(std::move(response.error()));
  OpenedSession opened{.session_id = std::nullopt, .setup = std::move(response->setup)};
  if constexpr (std::is_same_v<Response, acp::NewSessionResponse>) opened.session_id = std::move(response->session_id);
  return opened;
}

// The per-method differences (parameters, answer reader, messages) gathered in one table, so `run`
// has a single request path for all three.
struct SessionRequest {
  std::string_view method;
  Json (*params)(const std::string& cwd, const OpenSessionMode* opening);  // opening: none for a new session
  AnswerReader<OpenedSession> read_answer;
  const char* timed_out_message;
  const char* reported_as;  // "method" of "session_started"
};

template <class Request>
Json session_params(const std::string& cwd, const OpenSessionMode* opening) {
  if constexpr (std::is_same_v<Request, acp::NewSessionRequest>) {
    return Request{.cwd = cwd}.to_json();
  } else {
    return Request{.session_id = opening->session_id, .cwd = cwd}.to_json();
  }
}

template <class Request>
constexpr SessionRequest session_request(const char* timed_out_message, const char* reported_as) {
  return SessionRequest{Request::method, session_params<Request>, read_opened<typename Request::Response>,
                        timed_out_message, reported_as};
}

constexpr SessionRequest new_request = session_request<acp::NewSessionRequest>("agent session/new timed out", "new");
constexpr SessionRequest load_request =
    session_request<acp::LoadSessionRequest>("agent session/load timed out", "load");
constexpr SessionRequest resume_request =
    session_request<acp::ResumeSessionRequest>("agent session/resume timed out", "resume");

class SessionOpening {
 public:
  SessionOpening(SessionContext& context, SessionSelection selection)
      : context_(context), selection_(std::move(selection)) {}

  // A browse selection yields none without contacting the agent. Otherwise the progress is
  // announced once, and the request repeats only after an authentication wait says to send it
  // again.
  boost::asio::awaitable<core::Result<std::optional<std::string>>> run() {
    if (std::holds_alternative<BrowseSessions>(selection_)) co_return std::nullopt;
    if (auto announced = announce(); !announced) co_return std::unexpected(std::move(announced.error()));

    while (true) {
      // Chosen again on each pass, from the selection and the handshake's capabilities.
      auto request = choose_request();
      if (!request) co_return std::unexpected(std::move(request.error()));
      auto answer = co_await call_agent(context_.connection, request->method, request->params(context_.cwd, open()),
                                        context_.timeouts.session_request, request->read_answer);
      if (answer) co_return co_await started(*request, std::move(*answer));

      CallError& failure = answer.error();
      // A timeout gets the method's own message as context; a call that failed for other reasons
      // keeps its error unchanged.
      if (failure.kind == CallError::Kind::timed_out) {
        co_return std::unexpected(std::move(failure.error).context(request->timed_out_message));
      }
      if (failure.kind == CallError::Kind::failed) co_return std::unexpected(std::move(failure.error));
      // Only the code with which the agent asks for authentication (-32000) leads to the wait;
      // every other refusal ends the opening.
      if (failure.refusal->code != auth_required_code) {
        // One message for all three requests, on purpose: a refused load or resume is reported so too.
        co_return std::unexpected(core::Error("agent rejected session/new: " + failure.refusal->text()));
      }
      auto next = co_await wait_for_authentication(failure.refusal->message);
      if (!next) co_return std::unexpected(std::move(next.error()));
      // None tells the driver that no session opened because the channel closed.
      if (!*next) co_return std::nullopt;  // the command channel closed
    }
  }

 private:
  // Null for a new session; otherwise points into `selection_`, which lives as long as this
  // object.
  const OpenSessionMode* open() const { return std::get_if<OpenSessionMode>(&selection_); }

  core::Status announce() {
    std::string message = "ACP connected. Creating a new session\u2026";
    if (const auto* opening = open()) {
      message = opening->replay ? "ACP connected. Loading the session and transcript\u2026"
                                : "ACP connected. Resuming the session\u2026";
    }
    if (auto progress = emit(connection_progress_event(context_.connection_id, "session", std::move(message)));
        !progress) {
      return progress;
    }
    // Only a replaying open emits "session_replay_started", after the progress event, so the
    // extension knows a transcript is coming.
    if (const auto* opening = open(); opening && opening->replay) {
      return emit(session_replay_started_event(opening->session_id));
    }
    return {};
  }

  // Replay prefers session/load when supported. Otherwise it falls back to resume, which brings no
  // transcript. For example, replay set with load unsupported and resume supported gives
  // `resume_request`.
  core::Result<SessionRequest> choose_request() const {
    const auto* opening = open();
    if (!opening) return new_request;
    if (opening->replay && context_.agent_capabilities.load_session) return load_request;
    if (context_.agent_capabilities.session_resume) return resume_request;
    return core::fail("agent does not support session/load or session/resume");
  }

  boost::asio::awaitable<core::Result<std::optional<std::string>>> started(const SessionRequest& request,
                                                                           OpenedSession answer) {
    // An opened session keeps the id the extension asked for; a new one takes the id the agent
    // named in its answer.
    std::string session_id = open() ? open()->session_id : std::move(answer.session_id).value_or("");
    auto emitted = emit(session_started_event(session_id, request.reported_as, std::move(answer.setup.config_options),
                                              std::move(answer.setup.modes)));
    if (!emitted) co_return std::unexpected(std::move(emitted.error()));
    co_return std::optional<std::string>(std::move(session_id));
  }

  /// Waits for the extension to authenticate or retry. Yields true to send the session request
  /// again, false when the command channel closed.
  boost::asio::awaitable<core::Result<bool>> wait_for_authentication(const std::string& agent_message) {
    // The methods sent are those from the handshake; the extension picks one and answers with
    // "authenticate" or "retry_session".
    if (auto emitted = emit(auth_required_event(agent_message, context_.auth_methods)); !emitted) {
      co_return std::unexpected(std::move(emitted.error()));
    }

    // Any other command, or an "authenticate" that did not finish (an unknown, env_var or terminal
    // method), gets at most a message, and the wait goes on.
    while (true) {
      auto command = co_await context_.commands.receive();
      if (!command) co_return false;
      // A retry sends the session request again without authenticating here.
      if (std::holds_alternative<command::RetrySession>(*command)) co_return true;
      const auto* authenticate = std::get_if<command::Authenticate>(&*command);
      core::Status status;
      if (!authenticate) {
        status = emit_error_message("authenticate before starting the ACP session");
      } else {
        auto done = co_await authenticate_with(authenticate->method_id);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (*done) co_return true;
      }
      if (!status) co_return std::unexpected(std::move(status.error()));
    }
  }

  /// Serves one "authenticate" command. Yields true when the agent accepted an authentication.
  boost::asio::awaitable<core::Result<bool>> authenticate_with(const std::string& method_id) {
    const Json* method = nullptr;
    // Methods are matched by their "id" in handshake order; the first match wins.
    for (const auto& candidate : context_.auth_methods) {
      if (candidate.value("id", "") == method_id) {
        method = &candidate;
        break;
      }
    }
    core::Status status;
    if (method == nullptr) {
      status = emit_error_message("unknown authentication method `" + method_id + "`");
    } else if (const std::string kind = method->value("type", ""); kind == "env_var") {
      status = emit_error_message("enter the requested environment credentials in VS Code");
    } else if (kind == "terminal") {
      // The extension gets the command to run in a terminal; the agent is not called, and the wait
      // continues.
      status = emit(terminal_auth_for(context_.launch, *method));
    } else {
      // Every other method type is handed to the agent's authenticate call; acceptance emits
      // "authenticated" and causes the session request to be sent again.
      acp::AuthenticateRequest request{.method_id = method_id};
      auto answer = co_await call_agent(context_.connection, std::move(request), context_.timeouts.session_request);
      if (!answer) {
        co_return std::unexpected(
            describe(std::move(answer.error()), "agent authenticate timed out", "agent authentication failed"));
      }
      if (auto emitted = emit(authenticated_event()); !emitted) co_return std::unexpected(std::move(emitted.error()));
      co_return true;
    }
    if (!status) co_return std::unexpected(std::move(status.error()));
    co_return false;
  }

  SessionContext& context_;
  SessionSelection selection_;
};

}  // namespace

// The method's "args" come after the launch's own, and its "env" entries override launch variables
// of the same name. For example, launch args ["--acp"] with method args ["login"] give
// ["--acp","login"].
Event terminal_auth_for(const registry::LaunchSpec& launch, const Json& method) {
  Json args = launch.args;
  if (auto extra = method.find("args"); extra != method.end()) {
    for (const auto& arg : *extra) args.push_back(arg);
  }
  registry::EnvMap env = launch.env;
  if (auto extra = method.find("env"); extra != method.end()) {
    for (const auto& [name, value] : extra->items()) env[name] = value.get<std::string>();
  }
  return terminal_auth_event(launch.command, std::move(args), registry::env_to_json(env), method.value("name", ""));
}

boost::asio::awaitable<core::Result<std::optional<std::string>>> start_session(SessionContext& context,
                                                                               SessionSelection selection) {
  SessionOpening opening(context, std::move(selection));
  co_return co_await opening.run();
}

}  // namespace teskel::host
