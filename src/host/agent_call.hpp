// Requests from the session driver to the agent, with deadlines and answers read into typed values.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "acp/agent_requests.hpp"
#include "acp/connection.hpp"
#include "core/error.hpp"

namespace teskel::host {

/// Why a request to the agent gave no usable answer.
struct CallError {
  enum class Kind {
    refused,    // the agent answered with an error (`refusal`)
    timed_out,  // the deadline passed; `error` is "deadline has elapsed"
    failed,     // anything else: the connection ended, or the answer does not read as its type
  };
  Kind kind;
  core::Error error;                          // a single message: the protocol error's text, or the failure
  std::optional<acp::ProtocolError> refusal;  // the error answer, for refused
};

/// The context of an answer that does not read as its type.
inline std::string invalid_answer_to(std::string_view method) { return "invalid answer to " + std::string(method); }

template <class Response>
using CallResult = std::expected<Response, CallError>;

/// Reads an answer's raw result into the value the caller uses.
template <class Response>
using AnswerReader = core::Result<Response> (*)(acp::Json&& result);

/// Tells apart the ways a request to `method` can fail; on success, the answer's result as the
/// agent sent it.
CallResult<acp::Json> call_outcome(std::string_view method, acp::RequestResult answer);

/// The outcome of a request to `method`, with the result read by `read` (by default the response
/// type's own reader). An answer that does not read fails with "invalid answer to {method}" over
/// the reader's message.
template <class Response>
CallResult<Response> read_call_outcome(std::string_view method, acp::RequestResult answer,
                                       AnswerReader<Response> read = &Response::read) {
  auto result = call_outcome(method, std::move(answer));
  if (!result) return std::unexpected(std::move(result.error()));
  auto typed = read(std::move(*result));
  if (!typed) {
    return std::unexpected(
        CallError{CallError::Kind::failed, std::move(typed.error()).context(invalid_answer_to(method)), std::nullopt});
  }
  return std::move(*typed);
}

/// Sends `method` and waits for its answer, at most `deadline` from now (none: no limit).
boost::asio::awaitable<acp::RequestResult> request_agent(acp::Connection connection, std::string_view method,
                                                         acp::Json params,
                                                         std::optional<std::chrono::steady_clock::duration> deadline);

/// Sends `method`, waits for its answer as request_agent does and reads it as read_call_outcome does.
template <class Response>
boost::asio::awaitable<CallResult<Response>> call_agent(acp::Connection connection, std::string_view method,
                                                        acp::Json params,
                                                        std::optional<std::chrono::steady_clock::duration> deadline,
                                                        AnswerReader<Response> read = &Response::read) {
  auto answer = co_await request_agent(std::move(connection), method, std::move(params), deadline);
  co_return read_call_outcome(method, std::move(answer), read);
}

/// A request of acp/agent_requests.hpp: its method, its answer's type and its wire form.
template <class Request>
concept AgentRequest = requires(Request request) {
  { Request::method } -> std::convertible_to<std::string_view>;
  typename Request::Response;
  { std::move(request).to_json() } -> std::same_as<acp::Json>;
};

/// Sends `request` as its method and reads the answer as its response type.
template <AgentRequest Request>
boost::asio::awaitable<CallResult<typename Request::Response>> call_agent(
    acp::Connection connection, Request request, std::optional<std::chrono::steady_clock::duration> deadline) {
  return call_agent<typename Request::Response>(std::move(connection), Request::method, std::move(request).to_json(),
                                                deadline);
}

/// The error a caller reports for a failed call: the time-out message over "deadline has elapsed",
/// the refusal message over the protocol error's text, or the failure itself unchanged.
core::Error describe(CallError failure, std::string timed_out_message, std::string refused_message);

}  // namespace teskel::host
