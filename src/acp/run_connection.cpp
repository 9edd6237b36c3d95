// The connection's run: the reader and writer loops, and the main routine beside them.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <deque>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "acp/connection_state.hpp"
#include "acp/line_buffer.hpp"

namespace teskel::acp {

namespace {

using boost::asio::awaitable;
using boost::asio::use_awaitable;
using namespace boost::asio::experimental::awaitable_operators;

ProtocolError transport_error(std::string what) { return {-32603, std::move(what), std::nullopt}; }

/// A cancelled operation ends the coroutine as cancelled, not as a protocol failure.
void rethrow_if_cancelled(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) throw boost::system::system_error(error);
}

/// Reads the agent's output line by line and dispatches each message. Succeeds at end of stream.
///
/// Reading pauses only while the agent's requests that we hold pass their bound, never because
/// answers wait for the agent: an agent whose writes block its reads (a single-threaded one
/// writing to a full pipe) would otherwise wait for us to read while we wait for it to read, and
/// the answers to our own requests would stay unread behind its requests. A request whose answer
/// may be large waits instead (see start_waiting_requests), costing only its own line meanwhile.
awaitable<ProtocolResult<void>> read_loop(std::shared_ptr<detail::ConnectionState> state) {
  LineBuffer lines(state->options.max_line_bytes);
  const auto dispatch = [&state](std::string_view line) { state->dispatch(line); };
  while (true) {
    while (!state->may_read()) co_await state->room.wait();
    const auto space = lines.free_space();
    auto [error, n] = co_await state->transport.from_agent.async_read_some(
        boost::asio::buffer(space.data(), space.size()), boost::asio::as_tuple(use_awaitable));
    if (error == boost::asio::error::eof) {
      if (auto last = lines.finish()) dispatch(*last);
      co_return ProtocolResult<void>();
    }
    rethrow_if_cancelled(error);
    if (error) co_return std::unexpected(transport_error("could not read from the agent: " + error.message()));
    lines.commit(n);
    if (!lines.take_lines(dispatch)) {
      co_return std::unexpected(transport_error("agent sent a message longer than " +
                                                std::to_string(state->options.max_line_bytes) + " bytes"));
    }
  }
}

/// The one writer of the agent's input: writes queued lines in order, as many at once as are queued.
/// What it holds counts as waiting for the agent until all of it is written, and is freed then.
awaitable<ProtocolResult<void>> write_loop(std::shared_ptr<detail::ConnectionState> state) {
  std::deque<std::string> batch;
  std::vector<boost::asio::const_buffer> buffers;
  while (true) {
    while (state->outgoing.empty()) co_await state->outgoing_ready.wait();
    batch.swap(state->outgoing);
    state->writing_bytes = std::exchange(state->outgoing_bytes, 0);
    for (const auto& piece : batch) buffers.push_back(boost::asio::buffer(piece));
    auto [error, n] = co_await boost::asio::async_write(state->transport.to_agent, buffers,
                                                        boost::asio::as_tuple(use_awaitable));
    rethrow_if_cancelled(error);
    if (error) co_return std::unexpected(transport_error("could not write to the agent: " + error.message()));
    buffers.clear();
    batch.clear();
    state->writing_bytes = 0;
    state->room_changed();
  }
}

/// Reading and writing until one fails, or until the agent's output ends, after which it waits
/// (for the main routine) without doing anything.
awaitable<ProtocolResult<void>> protocol_work(std::shared_ptr<detail::ConnectionState> state) {
  auto ended = co_await (read_loop(state) || write_loop(state));
  ProtocolResult<void> result = ended.index() == 0 ? std::get<0>(std::move(ended)) : std::get<1>(std::move(ended));
  state->close();
  if (!result) co_return result;
  boost::asio::steady_timer never(state->executor, boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(use_awaitable);
  co_return result;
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

/// Ends whatever is left of the connection however the run ends, also when it is cancelled.
struct CloseOnExit {
  std::shared_ptr<detail::ConnectionState> state;
  ~CloseOnExit() {
    state->close();
    state->close_streams();
  }
};

}  // namespace

awaitable<ProtocolResult<void>> run_connection(Transport transport, Handlers handlers, MainRoutine main,
                                               ConnectionOptions options) {
  auto state = std::make_shared<detail::ConnectionState>(std::move(transport), std::move(handlers), options);
  state->self = Connection(state);
  CloseOnExit closer{state};
  auto ended = co_await (protocol_work(state) || guarded_main(std::move(main), state->self));
  if (ended.index() == 0) co_return std::get<0>(std::move(ended));  // the protocol work failed
  co_return std::get<1>(std::move(ended));
}

}  // namespace teskel::acp
