// Answering an incoming request once, and the one rule that turns a failure into an error answer.
#include "acp/responder.hpp"

#include "acp/connection_state.hpp"
#include "acp/message.hpp"

namespace teskel::acp {

ProtocolError error_answer(const core::Error& failure) {
  return ProtocolError::internal_error().with_data(Json(failure.outermost()));
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered_) (void)fail(ProtocolError::internal_error());
    state_ = std::move(other.state_);
    id_ = std::move(other.id_);
    hold_ = std::exchange(other.hold_, RequestHold{});
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

Responder::~Responder() {
  // A handler that gave up without answering still owes the agent an answer; when the connection
  // has ended there is no one left to answer.
  if (!answered_) (void)fail(ProtocolError::internal_error());
  release_hold();
}

ProtocolResult<void> Responder::respond(const Json& result) {
  return answer([&](detail::ConnectionState& state) {
    return state.queue([&](std::string& out) { append_result(out, id_, result); });
  });
}

ProtocolResult<void> Responder::respond_streamed(ResultPieces result) {
  return answer([&](detail::ConnectionState& state) {
    return state.queue_streamed([&](std::string& out) { append_result_head(out, id_); }, std::move(result),
                                std::exchange(hold_, RequestHold{}), result_tail);
  });
}

ProtocolResult<void> Responder::fail(const ProtocolError& error) {
  return answer([&](detail::ConnectionState& state) {
    return state.queue([&](std::string& out) { append_error(out, id_, error); });
  });
}

template <class Queue>
ProtocolResult<void> Responder::answer(Queue&& queue) {
  if (answered_) return std::unexpected(ProtocolError{-32603, "request already answered", std::nullopt});
  answered_ = true;
  auto state = state_.lock();
  if (!state) return std::unexpected(detail::closed_error());
  auto queued = queue(*state);
  // The answer now counts among those waiting for the agent, so the request itself lets go.
  release_hold();
  return queued;
}

void Responder::release_hold() {
  const RequestHold hold = std::exchange(hold_, RequestHold{});
  if (hold.bytes == 0 && !hold.large) return;
  if (auto state = state_.lock()) state->release(hold);
}

}  // namespace teskel::acp
