// What one running connection shares between its loops, its handle, its responders and its pending requests.
#pragma once

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "acp/connection.hpp"
#include "platform/notify.hpp"
#include "platform/task_group.hpp"

namespace teskel::acp::detail {

/// The error of a send attempted after the connection has ended.
inline ProtocolError closed_error() { return {-32603, "connection closed", std::nullopt}; }

/// One request awaiting its answer. Settled once: by the answer, its deadline or the connection's end.
struct PendingSlot {
  explicit PendingSlot(std::int64_t request_id) : id(request_id) {}

  void settle(RequestResult result) {
    if (settled) return;
    settled = true;
    outcome = std::move(result);
    if (deadline) deadline->cancel();
    if (ready) ready->notify_all();
  }

  std::int64_t id;
  bool settled = false;
  std::optional<RequestResult> outcome;
  std::optional<platform::Notify> ready;  // absent for a request refused at once
  std::optional<boost::asio::steady_timer> deadline;
};

/// What a queued line is. Our own requests carry what the extension asked for and are bounded by
/// what it sent: an agent may take a while over a large one (a prompt holding images) and still be
/// reading. What piles up for an agent that does not read is the rest: answers to its requests and
/// our notifications.
enum class LineOrigin { answer_or_notification, our_request };

/// A piece of the output queue: bytes of complete lines, or the place of a result that is produced
/// while it is written (its line's head in the piece before, its tail in the piece after).
struct OutgoingPiece {
  std::string bytes;
  std::size_t request_bytes = 0;  // how many of `bytes` are lines of our own requests
  ResultPieces streamed;          // set for a streamed result; `bytes` is then empty
  RequestHold hold;               // what the streamed result's request holds until it is written
};

/// An incoming request with a large answer that waits for its turn to start.
struct WaitingRequest {
  Handlers::BoundRequest request;  // its params already read
  RequestId id;
  std::size_t bytes;
};

struct ConnectionState : std::enable_shared_from_this<ConnectionState> {
  ConnectionState(Transport transport_, Handlers handlers_, ConnectionOptions options_)
      : executor(transport_.from_agent.get_executor()),
        transport(std::move(transport_)),
        handlers(std::move(handlers_)),
        options(options_),
        outgoing_ready(executor),
        room(executor),
        backlog(executor),
        tasks(executor) {}

  /// Appends one line through `append(std::string&)` to the output queue and wakes the writer.
  /// Small lines share a piece; a large one grows its own piece, never copied to join others.
  template <class Append>
  ProtocolResult<void> queue(Append&& append, LineOrigin origin = LineOrigin::answer_or_notification) {
    if (!open) return std::unexpected(closed_error());
    const bool was_empty = outgoing.empty();
    if (was_empty || outgoing.back().streamed || outgoing.back().bytes.size() >= shared_piece_bytes) {
      outgoing.emplace_back();
    }
    OutgoingPiece& piece = outgoing.back();
    const std::size_t before = piece.bytes.size();
    append(piece.bytes);
    const std::size_t added = piece.bytes.size() - before;
    outgoing_bytes += added;
    if (origin == LineOrigin::our_request) {
      piece.request_bytes += added;
      request_bytes += added;
    }
    if (was_empty) outgoing_ready.notify_all();
    waiting_grew();
    return {};
  }

  /// Queues one line made of a head (through `append_head`), a result produced while it is written,
  /// and `tail`. `hold` is let go of once the result has been written.
  template <class AppendHead>
  ProtocolResult<void> queue_streamed(AppendHead&& append_head, ResultPieces result, RequestHold hold,
                                      std::string_view tail) {
    auto queued = queue(append_head);
    if (!queued) return queued;
    OutgoingPiece& streamed = outgoing.emplace_back();
    streamed.streamed = std::move(result);
    streamed.hold = hold;
    outgoing_bytes += tail.size();
    outgoing.emplace_back().bytes = tail;
    return {};
  }

  /// Bytes written for the agent that it has not taken yet: queued, or in the writer's hands.
  [[nodiscard]] std::size_t waiting_bytes() const { return outgoing_bytes + writing_bytes; }

  /// The part of the waiting bytes that no other bound limits: everything but the bodies of large
  /// answers, which start only while little waits and only a few at a time, and our own requests,
  /// which hold what the extension sent. A single large answer or request may outgrow the unread
  /// bound on its own, and an agent that takes a while over it is still reading.
  [[nodiscard]] std::size_t unbounded_waiting_bytes() const { return waiting_bytes() - large_bytes - request_bytes; }

  /// Notes the largest backlog, and wakes the watch over an agent that does not read once the
  /// backlog reaches its bound.
  void waiting_grew() {
    peak_waiting_bytes = std::max(peak_waiting_bytes, waiting_bytes());
    if (unbounded_waiting_bytes() >= options.max_unread_bytes) backlog.notify_all();
  }

  /// Handles one incoming line (defined with the dispatch rules).
  void dispatch(std::string_view line);
  /// Handles one incoming message read from a line of `line_bytes`; `id_text` is its id as written.
  void dispatch_read(Json& message, std::string_view id_text, std::size_t line_bytes);

  /// Lets go of what an answered request held; waiting requests may then start and reading may
  /// go on.
  void release(RequestHold hold) {
    held_request_bytes -= hold.bytes;
    if (hold.large) --large_in_progress;
    room_changed();
  }

  /// Called when answers were taken by the agent or a request let go of what it held.
  void room_changed() {
    start_waiting_requests();
    room.notify_all();
  }

  /// True while the agent's requests that we hold allow reading more of its output.
  [[nodiscard]] bool may_read() const { return held_request_bytes < options.max_held_request_bytes; }

  /// Ends the exchange: later sends fail, pending requests fail with "connection closed", handler
  /// work is abandoned and nothing more is written. The streams stay open until close_streams().
  void close() {
    if (!open) return;
    open = false;
    outgoing.clear();
    outgoing_bytes = 0;
    large_bytes = 0;
    request_bytes = 0;
    waiting_requests.clear();
    auto slots = std::move(pending);
    pending.clear();
    for (auto& [id, slot] : slots) slot->settle(std::unexpected(RequestFailure::connection_closed()));
    tasks.cancel_all();
  }

  void close_streams() {
    boost::system::error_code ignored;
    transport.to_agent.close(ignored);
    transport.from_agent.close(ignored);
  }

  boost::asio::any_io_executor executor;
  Transport transport;
  Handlers handlers;
  ConnectionOptions options;
  Connection self;  // the handle given to handlers and to the main routine
  bool open = true;
  bool starting = false;  // start_waiting_requests() is running
  std::int64_t next_id = 1;
  std::unordered_map<std::int64_t, std::shared_ptr<PendingSlot>> pending;
  std::deque<OutgoingPiece> outgoing;  // lines not yet handed to the writer, in pieces
  std::size_t outgoing_bytes = 0;
  std::size_t writing_bytes = 0;
  std::size_t large_bytes = 0;    // of streamed answers' pieces in the writer's hands
  std::size_t request_bytes = 0;  // of our own requests' lines, queued or in the writer's hands
  std::size_t peak_waiting_bytes = 0;
  /// When the agent last took bytes from us, or the writer began to offer it some.
  std::chrono::steady_clock::time_point last_taken = std::chrono::steady_clock::now();
  platform::Notify outgoing_ready;
  std::deque<WaitingRequest> waiting_requests;  // large answers not started yet, oldest first
  std::size_t large_in_progress = 0;            // large answers started and not yet queued or streamed
  std::size_t held_request_bytes = 0;           // lines of the requests waiting or being served
  platform::Notify room;                        // raised by room_changed()
  platform::Notify backlog;                     // raised while waiting_bytes() is at its bound
  platform::TaskGroup tasks;                    // one coroutine per incoming request

  /// Small lines are gathered into pieces of about this size before the writer takes them.
  static constexpr std::size_t shared_piece_bytes = 64 * 1024;

 private:
  void on_request(Json& message, std::string_view id_text, std::size_t line_bytes);
  void start_waiting_requests();
  void start_request(Handlers::BoundRequest request, RequestId id, RequestHold hold);
  void on_unreadable(std::string_view line);
  void on_notification(Json& message);
  void on_response(Json& message);
  std::shared_ptr<PendingSlot> take_pending(const Json& id);
  void on_invalid(Json& message, std::string_view id_text);
  void answer_error(const RequestId& id, const ProtocolError& error);
};

}  // namespace teskel::acp::detail
