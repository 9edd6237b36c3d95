// The JSON-RPC 2.0 connection to an agent: requests, notifications, handlers and the run of both sides.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/protocol_error.hpp"
#include "acp/request_failure.hpp"
#include "acp/responder.hpp"
#include "core/error.hpp"

namespace teskel::acp {

namespace detail {
struct ConnectionState;
struct PendingSlot;
}  // namespace detail

/// The two byte streams of the agent process.
struct Transport {
  boost::asio::posix::stream_descriptor to_agent;    // the agent's standard input: we write
  boost::asio::posix::stream_descriptor from_agent;  // the agent's standard output: we read
};

using RequestResult = std::expected<Json, RequestFailure>;

/// One request that has been sent. Destroying it before the answer forgets the request: a late
/// answer is then ignored.
class PendingRequest {
 public:
  PendingRequest(PendingRequest&&) noexcept;
  PendingRequest& operator=(PendingRequest&&) noexcept;
  ~PendingRequest();

  /// True once the answer arrived, the deadline passed or the connection ended.
  [[nodiscard]] bool ready() const;

  /// Waits until ready() without taking the outcome; safe to race and to cancel.
  boost::asio::awaitable<void> wait_ready();

  /// The outcome; only once, and only when ready().
  RequestResult take();

  /// Waits for the outcome and takes it.
  boost::asio::awaitable<RequestResult> result();

 private:
  friend class Connection;
  PendingRequest(std::shared_ptr<detail::PendingSlot> slot, std::weak_ptr<detail::ConnectionState> state);
  void forget();

  std::shared_ptr<detail::PendingSlot> slot_;
  std::weak_ptr<detail::ConnectionState> state_;
};

/// The handle through which the main routine and the handlers talk to the agent. Cheap to copy;
/// it does not keep the connection alive: once the connection has ended every call fails with
/// "connection closed".
class Connection {
 public:
  Connection() = default;
  explicit Connection(std::weak_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}

  /// Sends a request now. Without a timeout the answer is awaited as long as it takes; with one,
  /// the request fails with "deadline has elapsed" once `timeout` has passed on the steady clock
  /// from this call. A timeout whose end the clock cannot represent never passes.
  PendingRequest start_request(std::string_view method, const Json& params);
  template <class Rep, class Period>
  PendingRequest start_request(std::string_view method, const Json& params,
                               std::chrono::duration<Rep, Period> timeout) {
    return start_request_until(method, params, deadline_after(timeout));
  }

  /// Sends a request and waits for its outcome (start_request, then PendingRequest::result).
  boost::asio::awaitable<RequestResult> request(std::string_view method, const Json& params);
  template <class Rep, class Period>
  boost::asio::awaitable<RequestResult> request(std::string_view method, const Json& params,
                                                std::chrono::duration<Rep, Period> timeout) {
    PendingRequest pending = start_request(method, params, timeout);
    co_return co_await pending.result();
  }

  /// Queues a notification. Fails with "connection closed" once the connection has ended.
  ProtocolResult<void> notify(std::string_view method, const Json& params);

  /// The end of `timeout` from now on the steady clock; nullopt when it cannot be represented.
  template <class Rep, class Period>
  static std::optional<std::chrono::steady_clock::time_point> deadline_after(
      std::chrono::duration<Rep, Period> timeout) {
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (timeout <= timeout.zero()) return now;
    // Compare in floating seconds so that no conversion can overflow; the margin absorbs rounding.
    const double room = duration<double>(steady_clock::time_point::max() - now).count() - 1.0;
    if (duration<double>(timeout).count() >= room) return std::nullopt;
    return now + duration_cast<steady_clock::duration>(timeout);
  }

 private:
  PendingRequest start_request_until(std::string_view method, const Json& params,
                                     std::optional<std::chrono::steady_clock::time_point> deadline);

  std::weak_ptr<detail::ConnectionState> state_;
};

/// A type that a method's params are read into, once, before its handler runs. `Params::read` takes
/// the raw "params" (null when absent, moved in); a failure makes a request answer -32602 and a
/// notification be dropped. `Json` itself stands for the raw params, passed on unchanged.
template <class Params>
concept MethodParams = std::same_as<Params, Json> || requires(Json raw) {
  { Params::read(std::move(raw)) } -> std::same_as<core::Result<Params>>;
};

/// Serves one incoming request. It must answer through `responder` exactly once. It runs in a
/// coroutine of its own, started at once (it runs up to its first wait before the messages behind
/// its request are dispatched) and abandoned when the connection ends.
template <class Params>
using RequestHandler =
    std::function<boost::asio::awaitable<void>(Params params, Responder responder, Connection connection)>;

/// Serves one incoming notification, synchronously, so notifications are handled in arrival order.
template <class Params>
using NotificationHandler = std::function<void(Params params, Connection& connection)>;

/// How large a request's answer may grow. A large answer (a whole file, a terminal's output) is
/// only prepared while the agent keeps taking what we already wrote, so that an agent that stops
/// reading cannot make us hold its answers without limit.
enum class AnswerSize { small, large };

/// The table of methods the connection serves, each bound to one method name and its params type.
class Handlers {
 public:
  template <MethodParams Params>
  Handlers& on_request(std::string_view method, RequestHandler<Params> handler,
                       AnswerSize answer_size = AnswerSize::small) {
    // The handler stays in the entry, which outlives every request it starts: a handler that is a
    // coroutine lambda may keep referring to its captures.
    auto bind = [handler = std::move(handler)](Json&& raw) -> core::Result<BoundRequest> {
      auto params = read_params<Params>(std::move(raw));
      if (!params) return std::unexpected(std::move(params.error()));
      return [&handler, params = std::move(*params)](Responder responder, Connection connection) mutable {
        return handler(std::move(params), std::move(responder), std::move(connection));
      };
    };
    entries_.push_back(Entry{std::string(method), std::move(bind), nullptr, answer_size});
    return *this;
  }

  template <MethodParams Params>
  Handlers& on_notification(std::string_view method, NotificationHandler<Params> handler) {
    auto serve = [handler = std::move(handler)](Json&& raw, Connection& connection) {
      auto params = read_params<Params>(std::move(raw));
      if (params) handler(std::move(*params), connection);
    };
    entries_.push_back(Entry{std::string(method), nullptr, std::move(serve)});
    return *this;
  }

  /// A request whose params have been read, bound to its handler: calling it starts the handler.
  using BoundRequest = std::function<boost::asio::awaitable<void>(Responder responder, Connection connection)>;

  struct Entry {
    std::string method;
    /// Reads a request's raw params and binds them to the handler; set for requests.
    std::function<core::Result<BoundRequest>(Json&& raw)> request;
    /// Reads a notification's raw params and serves them (dropped when they do not read); set
    /// for notifications.
    std::function<void(Json&& raw, Connection& connection)> notification;
    AnswerSize answer_size = AnswerSize::small;
  };
  /// The entry serving `method`, or null.
  [[nodiscard]] const Entry* find(std::string_view method) const;

 private:
  template <MethodParams Params>
  static core::Result<Params> read_params(Json&& raw) {
    if constexpr (std::same_as<Params, Json>) {
      return std::move(raw);
    } else {
      return Params::read(std::move(raw));
    }
  }

  std::vector<Entry> entries_;
};

/// The routine that the connection exists for (the session driver).
using MainRoutine = std::function<boost::asio::awaitable<ProtocolResult<void>>(Connection connection)>;

/// The bounds of one connection. What we hold for the agent is bounded twice: by the answers that
/// wait for it to read them, and by its requests that we hold (waiting to start or being served).
struct ConnectionOptions {
  /// The longest incoming line; a longer one ends the connection with a protocol error.
  std::size_t max_line_bytes = std::size_t{128} * 1024 * 1024;
  /// While this many bytes or more wait for the agent to read them, no large answer is started.
  std::size_t max_waiting_answer_bytes = std::size_t{32} * 1024 * 1024;
  /// Large answers prepared at the same time (each may already be built before it is queued).
  std::size_t max_large_answers_in_progress = 4;
  /// While the agent's requests that we hold (by their line length) reach this, its output is not
  /// read further: the agent's own pipe then holds the rest.
  std::size_t max_held_request_bytes = std::size_t{16} * 1024 * 1024;
  /// An agent that lets this many bytes or more wait for it (large answers' bodies aside, which
  /// have the bounds above, and our own requests, which hold what the extension sent), and has
  /// taken nothing for `unread_patience`, is not reading its input: the connection ends rather
  /// than hold more for it.
  /// Its reading is never paused instead, since an agent whose writes block its reads would then
  /// wait for us while we wait for it.
  std::size_t max_unread_bytes = std::size_t{64} * 1024 * 1024;
  std::chrono::steady_clock::duration unread_patience = std::chrono::seconds(1);
  /// How long the streams stay open after the agent hung up (its output ended or failed, or its
  /// input was closed under a write) before the run ends with that failure. An agent that exits
  /// does this a moment before it can be reaped: whoever races the run against the agent's exit
  /// then sees the exit, with the status the agent chose, and not an exit that our closing of its
  /// input caused.
  std::chrono::steady_clock::duration hang_up_grace{};
};

/// Why a connection's run failed, and whether the agent's end went first (its output ended or
/// failed, or its input closed under a write): an agent that hung up may have said why on its way
/// out.
struct ConnectionFailure {
  ProtocolError error;
  bool agent_hung_up = false;
};

using ConnectionResult = std::expected<void, ConnectionFailure>;

/// Runs the connection's protocol work (reading and dispatching the agent's messages, writing
/// ours) together with `main`:
/// - when the protocol work fails (read or write error, over-long line, the end of the agent's
///   output, an agent that does not read its input), `main` is abandoned first; then pending
///   requests fail with "connection closed", handler work is abandoned, and, after `hang_up_grace`
///   when the agent hung up, the result is that failure;
/// - when `main` ends, the protocol work stops at once (handler work is abandoned unanswered),
///   both streams are closed, and the result is `main`'s.
/// Every request is answered once, with its id as written: a line that is not JSON gets -32700
/// with a null id, a request whose id cannot be written back (a string that does not read) -32600
/// with a null id, a request whose params hold a value we cannot represent -32602. A number of any
/// size is an id.
boost::asio::awaitable<ConnectionResult> run_connection(Transport transport, Handlers handlers, MainRoutine main,
                                                        ConnectionOptions options = {});

}  // namespace teskel::acp
