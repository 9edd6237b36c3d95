// Why a request to the agent yielded no result: an error answer, a passed deadline, or the end of the connection.
#pragma once

#include <optional>
#include <string>

#include "acp/protocol_error.hpp"
#include "core/error.hpp"

namespace teskel::acp {

class RequestFailure {
 public:
  enum class Kind { error_answer, unreadable_answer, deadline_elapsed, connection_closed };

  static RequestFailure answered(ProtocolError error) { return RequestFailure(Kind::error_answer, std::move(error)); }
  /// The answer's id reads but it holds a value that cannot be represented (a lone surrogate, a
  /// number beyond a double, nesting too deep).
  static RequestFailure unreadable_answer() { return RequestFailure(Kind::unreadable_answer, std::nullopt); }
  static RequestFailure deadline_elapsed() { return RequestFailure(Kind::deadline_elapsed, std::nullopt); }
  static RequestFailure connection_closed() { return RequestFailure(Kind::connection_closed, std::nullopt); }

  [[nodiscard]] Kind kind() const { return kind_; }

  /// The agent's error answer; null unless kind() is error_answer.
  [[nodiscard]] const ProtocolError* answer() const { return answer_ ? &*answer_ : nullptr; }

  /// The protocol error's text; "it holds a value that cannot be read"; "deadline has elapsed"; or
  /// "connection closed".
  [[nodiscard]] std::string text() const {
    switch (kind_) {
      case Kind::error_answer: return answer_->text();
      case Kind::unreadable_answer: return "it holds a value that cannot be read";
      case Kind::deadline_elapsed: return "deadline has elapsed";
      case Kind::connection_closed: break;
    }
    return "connection closed";
  }

  /// The failure as a single-message error, to be wrapped with the caller's context.
  [[nodiscard]] core::Error to_error() const { return core::Error(text()); }

 private:
  RequestFailure(Kind kind, std::optional<ProtocolError> answer) : kind_(kind), answer_(std::move(answer)) {}
  Kind kind_;
  std::optional<ProtocolError> answer_;
};

}  // namespace teskel::acp
