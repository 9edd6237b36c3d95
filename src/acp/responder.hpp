// The answer to one incoming request, given exactly once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "acp/message.hpp"
#include "acp/protocol_error.hpp"
#include "core/error.hpp"

namespace teskel::acp {

namespace detail {
struct ConnectionState;
}

/// The single rule by which a failed operation is answered on the wire: -32603 "Internal error"
/// with the failure's outermost message (without its causes) as a JSON string in data.
ProtocolError error_answer(const core::Error& failure);

/// What a request being served counts against the connection's bounds until it is answered.
struct RequestHold {
  std::size_t bytes = 0;  // the length of its line
  bool large = false;     // one of the large answers in progress
};

/// A result written to the agent as it is produced: each call yields the next piece of its compact
/// JSON text, an empty piece at its end, or a failure, which ends the connection (the line cannot
/// be finished).
using ResultPieces = std::function<boost::asio::awaitable<ProtocolResult<std::string>>()>;

/// Answers one incoming request. Move-only; the first answer wins and later ones fail. Destroying
/// an unanswered responder answers -32603 "Internal error" while the connection is open, and
/// nothing once it has ended (the work was abandoned with it).
class Responder {
 public:
  Responder(std::weak_ptr<detail::ConnectionState> state, RequestId id, RequestHold hold = {})
      : state_(std::move(state)), id_(std::move(id)), hold_(hold) {}
  Responder(Responder&& other) noexcept
      : state_(std::move(other.state_)),
        id_(std::move(other.id_)),
        hold_(std::exchange(other.hold_, RequestHold{})),
        answered_(std::exchange(other.answered_, true)) {}
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  /// Answers with `result`. Fails when already answered or when the connection has ended.
  ProtocolResult<void> respond(const Json& result);

  /// Answers with `error`. Fails when already answered or when the connection has ended.
  ProtocolResult<void> fail(const ProtocolError& error);

  /// Answers with a result produced piece by piece while the line is written, so that a large
  /// result is never held whole. The line stays whole: no other line is written in between. The
  /// request holds what it holds against the connection's bounds until its last piece is written.
  ProtocolResult<void> respond_streamed(ResultPieces result);

  /// Answers with error_answer(failure).
  ProtocolResult<void> fail(const core::Error& failure) { return fail(error_answer(failure)); }

 private:
  template <class Queue>
  ProtocolResult<void> answer(Queue&& queue);
  void release_hold();

  std::weak_ptr<detail::ConnectionState> state_;
  RequestId id_;
  RequestHold hold_;
  bool answered_ = false;
};

}  // namespace teskel::acp
