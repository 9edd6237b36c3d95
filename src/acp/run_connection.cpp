// The connection's run: the reader and writer loops, and the main routine beside them.
#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/connection_state.hpp"
#include "acp/line_buffer.hpp"
#include "platform/output_pump.hpp"

namespace teskel::acp {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

ProtocolError transport_error(std::string what) { return {-32603, std::move(what), std::nullopt}; }

ConnectionFailure fault(std::string what) { return {transport_error(std::move(what)), false}; }
ConnectionFailure hang_up(std::string what) { return {transport_error(std::move(what)), true}; }

/// A cancelled operation ends the coroutine as cancelled, not as a protocol failure.
void rethrow_if_cancelled(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

/// Reads the agent's output line by line and dispatches each message, until the output fails or ends.
///
/// Reading pauses only while the agent's requests that we hold pass their bound, never because
/// answers wait for the agent: an agent whose writes block its reads (a single-threaded one
/// writing to a full pipe) would otherwise wait for us to read while we wait for it to read, and
/// the answers to our own requests would stay unread behind its requests. A request whose answer
/// may be large waits instead (see start_waiting_requests), costing only its own line meanwhile.
awaitable<ConnectionFailure> read_loop(std::shared_ptr<detail::ConnectionState> state) {
  LineBuffer lines(state->options.max_line_bytes);
  const auto dispatch = [&state](std::string_view line) { state->dispatch(line); };
  while (true) {
    while (!state->may_read()) co_await state->room.wait();
    const auto space = lines.free_space();
    auto [error, n] = co_await state->transport.from_agent.async_read_some(
        boost::asio::buffer(space.data(), space.size()), boost::asio::as_tuple(use_awaitable));
    if (error == boost::asio::error::eof) {
      if (auto last = lines.finish()) dispatch(*last);
      co_return hang_up("agent closed its output");
    }
    rethrow_if_cancelled(error);
    if (error) co_return hang_up("could not read from the agent: " + error.message());
    lines.commit(n);
    bool within_bound = false;
    {
      // The messages of one read are handled as one burst: what they emit is written out together.
      platform::OutputBurst burst;
      within_bound = lines.take_lines(dispatch);
    }
    if (!within_bound) {
      co_return fault("agent sent a message longer than " + std::to_string(state->options.max_line_bytes) + " bytes");
    }
  }
}

/// Writes `buffers` whole, noting each partial write as the agent taking bytes; nullopt once written.
awaitable<std::optional<ConnectionFailure>> write_out(detail::ConnectionState& state,
                                                      const std::vector<boost::asio::const_buffer>& buffers) {
  state.last_taken = std::chrono::steady_clock::now();
  // Asked before each partial write with what is written so far: any growth is the agent reading.
  auto note_progress = [&state, taken = std::size_t{0}](const boost::system::error_code& error,
                                                        std::size_t written) mutable {
    if (written != taken) {
      taken = written;
      state.last_taken = std::chrono::steady_clock::now();
    }
    return boost::asio::transfer_all()(error, written);
  };
  auto [error, n] = co_await boost::asio::async_write(state.transport.to_agent, buffers, note_progress,
                                                      boost::asio::as_tuple(use_awaitable));
  rethrow_if_cancelled(error);
  if (!error) co_return std::nullopt;
  std::string what = "could not write to the agent: " + error.message();
  // A closed input is the agent's doing, as when it exits.
  if (error == boost::asio::error::broken_pipe) co_return hang_up(std::move(what));
  co_return fault(std::move(what));
}

/// Writes a streamed result as it is produced, one piece at a time.
awaitable<std::optional<ConnectionFailure>> write_streamed(std::shared_ptr<detail::ConnectionState> state,
                                                           const ResultPieces& result) {
  std::vector<boost::asio::const_buffer> buffers(1);
  while (true) {
    auto piece = co_await result();
    if (!piece) co_return fault("could not produce an answer for the agent: " + piece.error().text());
    if (piece->empty()) co_return std::nullopt;
    state->writing_bytes = piece->size();
    state->large_bytes += piece->size();
    buffers.front() = boost::asio::buffer(*piece);
    if (auto failed = co_await write_out(*state, buffers)) co_return failed;
    state->writing_bytes = 0;
    state->large_bytes -= piece->size();
  }
}

/// The one writer of the agent's input: writes queued lines in order, as many at once as are
/// queued, until a write fails. What it holds counts as waiting for the agent until all of it is
/// written, and is freed then. A streamed result is written as it is produced, the lines queued
/// after it waiting until it is complete.
awaitable<ConnectionFailure> write_loop(std::shared_ptr<detail::ConnectionState> state) {
  std::deque<std::string> batch;
  std::vector<boost::asio::const_buffer> buffers;
  while (true) {
    while (state->outgoing.empty()) co_await state->outgoing_ready.wait();
    if (state->outgoing.front().streamed) {
      detail::OutgoingPiece streamed = std::move(state->outgoing.front());
      state->outgoing.pop_front();
      if (auto failed = co_await write_streamed(state, streamed.streamed)) co_return std::move(*failed);
      state->release(streamed.hold);
      continue;
    }
    std::size_t bytes = 0;
    std::size_t request_bytes = 0;
    while (!state->outgoing.empty() && !state->outgoing.front().streamed) {
      bytes += state->outgoing.front().bytes.size();
      request_bytes += state->outgoing.front().request_bytes;
      batch.push_back(std::move(state->outgoing.front().bytes));
      state->outgoing.pop_front();
    }
    state->outgoing_bytes -= bytes;
    state->writing_bytes = bytes;
    for (const auto& piece : batch) buffers.push_back(boost::asio::buffer(piece));
    if (auto failed = co_await write_out(*state, buffers)) co_return std::move(*failed);
    buffers.clear();
    batch.clear();
    state->writing_bytes = 0;
    state->request_bytes -= request_bytes;
    state->room_changed();
  }
}

/// Fails once the agent has let `max_unread_bytes` wait for it and taken none of them for
/// `unread_patience`: an agent that does not read its input would otherwise make us hold answers
/// for it without limit (a two-byte line of junk costs a 75-byte answer).
awaitable<ConnectionFailure> watch_unread(std::shared_ptr<detail::ConnectionState> state) {
  boost::asio::steady_timer timer(state->executor);
  while (true) {
    while (state->unbounded_waiting_bytes() < state->options.max_unread_bytes) co_await state->backlog.wait();
    const auto stalled_until = state->last_taken + state->options.unread_patience;
    if (std::chrono::steady_clock::now() >= stalled_until) {
      co_return fault("agent is not reading its input: " + std::to_string(state->waiting_bytes()) +
                      " bytes wait for it");
    }
    timer.expires_at(stalled_until);
    co_await timer.async_wait(use_awaitable);
  }
}

/// Reading and writing until one of them fails; the output's end counts as a failure, since
/// nothing the main routine could still ask would be answered.
awaitable<ConnectionFailure> protocol_work(std::shared_ptr<detail::ConnectionState> state) {
  auto ended = co_await (read_loop(state) || write_loop(state) || watch_unread(state));
  switch (ended.index()) {
    case 0: co_return std::get<0>(std::move(ended));
    case 1: co_return std::get<1>(std::move(ended));
    default: co_return std::get<2>(std::move(ended));
  }
}

awaitable<ProtocolResult<void>> guarded_main(MainRoutine main, Connection connection) {
  if (!main) co_return ProtocolResult<void>();
  try {
    co_return co_await main(std::move(connection));
  } catch (const boost::system::system_error& error) {
    if (error.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(ProtocolError::internal_error().with_data(Json(error.what())));
  } catch (const std::exception& error) {
    co_return std::unexpected(ProtocolError::internal_error().with_data(Json(error.what())));
  }
}

/// Ends whatever is left of the connection however the run ends, also when it is cancelled. This
/// comes only after the main routine has been abandoned, so that it never sees its requests fail
/// with "connection closed" when the transport failed under them.
struct CloseOnExit {
  std::shared_ptr<detail::ConnectionState> state;
  ~CloseOnExit() {
    state->close();
    state->close_streams();
    // The allocator keeps a freed backlog's pages for reuse; a host that lives as long as an
    // editor window gives them back rather than keep what one agent made it hold once.
    if (state->peak_waiting_bytes >= trim_after_backlog) ::malloc_trim(0);
  }
  static constexpr std::size_t trim_after_backlog = std::size_t{16} * 1024 * 1024;
};

}  // namespace

awaitable<ConnectionResult> run_connection(Transport transport, Handlers handlers, MainRoutine main,
                                           ConnectionOptions options) {
  auto state = std::make_shared<detail::ConnectionState>(std::move(transport), std::move(handlers), options);
  state->self = Connection(state);
  CloseOnExit closer{state};
  auto ended = co_await (protocol_work(state) || guarded_main(std::move(main), state->self));
  if (ended.index() == 1) {
    auto result = std::get<1>(std::move(ended));
    if (!result) co_return std::unexpected(ConnectionFailure{std::move(result.error()), false});
    co_return ConnectionResult{};
  }
  auto failure = std::get<0>(std::move(ended));
  if (failure.agent_hung_up && options.hang_up_grace > std::chrono::steady_clock::duration::zero()) {
    state->close();  // requests and handler work end now; only the streams wait

    boost::asio::steady_timer grace(state->executor, options.hang_up_grace);
    co_await grace.async_wait(use_awaitable);
  }
  co_return std::unexpected(std::move(failure));
}

}  // namespace teskel::acp
