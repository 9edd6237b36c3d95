// Throughput of the agent's "session/update" notifications through the ACP connection: pipe, line
// split, parse, dispatch, handler.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>

#include "acp/connection.hpp"
#include "acp/message.hpp"
#include "acp/methods.hpp"
#include "platform/notify.hpp"

namespace teskel::acp {
namespace {

// Builds one session/update notification whose text carries `n`, so the lines of a batch differ.
// The trailing "\n" is what the connection splits lines on.
std::string update_line(std::size_t n) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"sess_0123456789abcdef",)"
         R"("update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Chunk )" +
         std::to_string(n) + R"( of the agent's streamed answer, with some ordinary words in it."}}}})" + "\n";
}

void SessionUpdateRelay(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  std::string blob;
  // The whole batch is built once, outside the timed loop, so only the relay itself is measured.
  for (std::size_t i = 0; i < batch; ++i) blob += update_line(i);

  for (auto _ : state) {
    // Each iteration sets up a new loop and new pipes, so that setup is part of every timed
    // iteration.
    boost::asio::io_context io;
    int to_agent[2];
    int from_agent[2];
    if (::pipe2(to_agent, O_CLOEXEC) != 0 || ::pipe2(from_agent, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    // This thread plays the agent. It loops because `write` may take only part of the blob.
    // Closing the write end ends the stream the connection reads. If a write fails, the loop stops
    // early and the check after `io.run()` reports the shortfall.
    std::thread agent([&blob, fd = from_agent[1]] {
      for (std::size_t at = 0; at < blob.size();) {
        const ssize_t n = ::write(fd, blob.data() + at, blob.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // The handler and the connection body both run inside `io.run()` on this thread, so they share
    // this plain counter.
    std::size_t seen = 0;
    auto all_seen = std::make_shared<platform::Notify>(io.get_executor());
    Handlers handlers;
    handlers.on_notification<Json>(methods::session_update, [&](Json params, Connection&) {
      benchmark::DoNotOptimize(params);
      // The last expected line wakes the waiting body. With the default batch that is the 100000th
      // call.
      if (++seen == batch) all_seen->notify_all();
    });
    // The body waits on `all_seen` until `seen` reaches `batch`, and rechecks after each wake. Its
    // return is what ends the connection.
    boost::asio::co_spawn(io,
                          run_connection(Transport{boost::asio::posix::stream_descriptor(io, to_agent[1]),
                                                   boost::asio::posix::stream_descriptor(io, from_agent[0])},
                                         std::move(handlers),
                                         [&](Connection) -> boost::asio::awaitable<ProtocolResult<void>> {
                                           while (seen < batch) co_await all_seen->wait();
                                           co_return ProtocolResult<void>();
                                         }),
                          boost::asio::detached);
    // Returns once the connection coroutine has finished and the loop holds no other work.
    io.run();
    agent.join();
    ::close(to_agent[0]);
    // Fewer handled lines than were sent marks the run as failed rather than reporting a short
    // count.
    if (seen != batch) state.SkipWithError("lost messages");
  }
  // Items are iterations times batch. For example, 3 iterations of 100000 lines give 300000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * blob.size()));
}
// Uses real time because the work spans the writer thread and the loop, which CPU time of this
// thread alone would miss.
BENCHMARK(SessionUpdateRelay)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace teskel::acp

namespace teskel::acp {
namespace {

// The floor under the relay: parsing one update line into a JSON value.
void ParseUpdateLine(benchmark::State& state) {
  const std::string line = update_line(12345);
  Json value;
  for (auto _ : state) {
    // `substr` drops the trailing "\n", giving the line as the split hands it on. `value` is
    // reused across iterations.
    benchmark::DoNotOptimize(parse_message(std::string_view(line).substr(0, line.size() - 1), value));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ParseUpdateLine);

}  // namespace
}  // namespace teskel::acp
