/*
 * Tests `run_connection`, the line-by-line JSON-RPC link between the host and an agent, over a
 * pair of real pipes. `SetUp` gives the host's pipe ends to a `Transport` and the agent's ends to
 * a `Peer`, which the test drives as a script of lines to send and lines to expect. `run` spawns
 * the connection and the script on one `io_context` and returns the connection's result once both
 * have finished. The cases cover matching answers by id, answering every incoming request once
 * with the right error code, handlers running side by side, deadlines, the line length cap,
 * hang-ups and grace, and the bounds that hold back reading or answering.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "acp/connection.hpp"
#include "platform/notify.hpp"

namespace teskel::acp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

/// The agent's end of the two pipes, driven line by line by the test.
struct Peer {
  asio::posix::stream_descriptor reads;   // what the host writes
  asio::posix::stream_descriptor writes;  // what the agent says
  // Holds bytes read beyond the last returned line, because `async_read_until` may read past the
  // newline; the leftover is used by the next call.
  std::string buffer;

  /// The next line the host wrote, or "<eof>" once its end is closed.
  awaitable<std::string> line() {
    // `n` counts up to and including the newline. Keeping `n - 1` bytes drops the newline, and
    // erasing `n` keeps what followed it. Any error, end of file included, becomes "<eof>".
    auto [error, n] =
        co_await asio::async_read_until(reads, asio::dynamic_buffer(buffer), '\n', asio::as_tuple(use_awaitable));
    if (error) co_return "<eof>";
    std::string text = buffer.substr(0, n - 1);
    buffer.erase(0, n);
    co_return text;
  }

  // Adds the newline that ends a message. A text that already holds newlines sends several
  // messages in one write, which some tests rely on.
  awaitable<void> send(std::string text) {
    text += '\n';
    co_await asio::async_write(writes, asio::buffer(text), use_awaitable);
  }
};

awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_awaitable);
}

// A year-long timer: in practice the wait ends only when the frame is cancelled or destroyed.
awaitable<void> wait_forever() { co_await sleep_for(std::chrono::hours(24 * 365)); }

/// Sets its flag when destroyed: marks a coroutine frame as abandoned or ended.
struct SetOnExit {
  // A reference to a flag owned by the test, which must outlive the coroutine frame holding this
  // object.
  bool& flag;
  ~SetOnExit() { flag = true; }
};

class AcpConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    // With SIGPIPE ignored, a write to a pipe whose reader is closed fails with "Broken pipe"
    // instead of killing the test process; the closed-input test relies on this.
    std::signal(SIGPIPE, SIG_IGN);
    int to_agent[2];
    int from_agent[2];
    ASSERT_EQ(::pipe2(to_agent, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from_agent, O_CLOEXEC), 0);
    // The host writes to `to_agent[1]` and reads from `from_agent[0]`, and the peer holds the
    // opposite ends. The transport sits in an optional because its descriptors can only be built
    // once `io` exists, and `run` moves it out.
    transport_.emplace(
        Transport{asio::posix::stream_descriptor(io, to_agent[1]), asio::posix::stream_descriptor(io, from_agent[0])});
    peer.emplace(
        Peer{asio::posix::stream_descriptor(io, to_agent[0]), asio::posix::stream_descriptor(io, from_agent[1]), {}});
  }

  /// Runs the connection beside the peer's script until both have ended; the connection's result.
  ConnectionResult run(Handlers handlers, MainRoutine main, std::function<awaitable<void>()> script,
                       ConnectionOptions options = {}) {
    std::optional<ConnectionResult> result;
    // The io is stopped only after both completions have fired, whichever comes last.
    const auto stop_when_done = [&] {
      if (result && script_done) io.stop();
    };
    asio::co_spawn(io, run_connection(std::move(*transport_), std::move(handlers), std::move(main), options),
                   [&](std::exception_ptr error, ConnectionResult value) {
                     if (error) ADD_FAILURE() << "run_connection threw";
                     result = std::move(value);
                     stop_when_done();
                   });
    asio::co_spawn(io, script(), [&](std::exception_ptr error) {
      if (error) ADD_FAILURE() << "the peer's script threw";
      script_done = true;
      stop_when_done();
    });
    // Ten seconds bounds a test that hangs.
    io.run_for(10s);
    // Let abandoned work unwind.
    io.restart();
    io.run_for(20ms);
    EXPECT_TRUE(result && script_done) << "timed out";
    // If either side never finished, the result is a failure reading "timed out" with
    // `agent_hung_up` false, so the caller's checks fail visibly.
    return result.value_or(std::unexpected(ConnectionFailure{{0, "timed out", std::nullopt}, false}));
  }

  /// A main routine that ends when the peer's script has ended.
  MainRoutine until_script_done() {
    // Checks `script_done` every millisecond. Returning success ends the connection, which closes
    // the host's streams, so a script waiting for "<eof>" can finish.
    return [this](Connection) -> awaitable<ProtocolResult<void>> {
      while (!script_done) co_await sleep_for(1ms);
      co_return ProtocolResult<void>();
    };
  }

  asio::io_context io;
  // Set by the script's completion handler; read both by `run` and by `until_script_done`.
  bool script_done = false;
  std::optional<Transport> transport_;
  std::optional<Peer> peer;
};

// Ids are numbered 1, 2 in the order requests are started, and the notification carries none.
// Answers arrive in the opposite order, alongside one for the unknown id 99, yet each result still
// goes to its own request.
TEST_F(AcpConnection, RequestsAreMatchedToAnswersById) {
  const auto main = [](Connection c) -> awaitable<ProtocolResult<void>> {
    // Both requests are started before either is awaited, and only the second gets an explicit
    // ten-second deadline.
    PendingRequest first = c.start_request("initialize", Json{{"protocolVersion", 1}});
    PendingRequest second = c.start_request("session/new", Json{{"cwd", "/w"}}, 10s);
    EXPECT_TRUE(c.notify("session/cancel", Json{{"sessionId", "s"}}));
    // The second request is awaited first, which shows that results are matched by id and not by
    // order of arrival.
    const RequestResult b = co_await second.result();
    const RequestResult a = co_await first.result();
    EXPECT_EQ(a, Json({{"ok", 1}}));
    EXPECT_EQ(b.error().kind(), RequestFailure::Kind::error_answer);
    // An error answer keeps its code, message and data as the agent sent them.
    EXPECT_EQ(*b.error().answer(), (ProtocolError{-32000, "Authentication required", Json{{"x", 1}}}));
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    EXPECT_EQ(co_await peer->line(),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})");
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w"}})");
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
    co_await peer->send(R"({"jsonrpc":"2.0","id":99,"result":{}})");  // unknown: ignored
    co_await peer->send(
        R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Authentication required","data":{"x":1}}})");
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"result":{"ok":1}})");
    EXPECT_EQ(co_await peer->line(), "<eof>");  // the main routine's end closes the streams
  };
  EXPECT_TRUE(run(Handlers(), main, script));
}

/// Params read into a type of their own before the handler runs: "n" is required.
struct Numbered {
  Json n;
  static core::Result<Numbered> read(Json&& raw) {
    if (!raw.is_object() || !raw.contains("n")) return core::fail("missing field `n`");
    return Numbered{std::move(raw["n"])};
  }
};

TEST_F(AcpConnection, AnswersEveryRequestOnce) {
  std::vector<Json> notes;
  std::optional<ProtocolResult<void>> second_answer;
  Handlers handlers;
  // Each handler covers one path. `echo` returns its params. `typed` goes through
  // `Numbered::read`. `twice` answers two times. `silent` never answers. `fails` answers with an
  // error. `note` exists only as a notification.
  handlers
      .on_request<Json>("echo",
                        [](Json params, Responder responder, Connection) -> awaitable<void> {
                          (void)responder.respond(params);
                          co_return;
                        })
      .on_request<Numbered>("typed",
                            [](Numbered params, Responder responder, Connection) -> awaitable<void> {
                              (void)responder.respond(Json{{"n", std::move(params.n)}, {"read", true}});
                              co_return;
                            })
      .on_request<Json>("twice",
                        [&](Json, Responder responder, Connection) -> awaitable<void> {
                          (void)responder.respond("first");
                          // The second answer's result is kept so the end of the test can check
                          // that it was refused.
                          second_answer = responder.respond("second");
                          co_return;
                        })
      .on_request<Json>("silent", [](Json, Responder, Connection) -> awaitable<void> { co_return; })
      .on_request<Json>("fails",
                        [](Json, Responder responder, Connection) -> awaitable<void> {
                          (void)responder.fail(core::Error("No such file").context("reading /w/a"));
                          co_return;
                        })
      .on_notification<Json>("note", [&](Json params, Connection&) { notes.push_back(std::move(params)); });

  // Params made of 300 nested arrays: the row expects -32602 for them while id 30 is still read
  // and answered.
  const std::string deep =
      R"({"jsonrpc":"2.0","id":30,"method":"echo","params":)" + std::string(300, '[') + std::string(300, ']') + "}";
  struct Case {
    std::string in;
    std::vector<std::string> out;
  };
  // Notable rows: a handler that never answers yields -32603. An error's context becomes its data.
  // A notification name used as a request, or an unknown method, yields -32601. Ids of any number,
  // string or null are echoed back, but a non-scalar id gets a null one. Text that does not parse
  // yields -32700 with a null id. Arrays, blank lines, answers to unknown ids and unknown
  // notifications write nothing.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":"abc","method":"echo","params":{"a":1}})",
       {R"({"jsonrpc":"2.0","id":"abc","result":{"a":1}})"}},
      {R"({"jsonrpc":"2.0","id":7,"method":"nope","params":{}})",
       {R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"}},
      {R"({"jsonrpc":"2.0","id":8,"method":"typed","params":{"m":1}})",
       {R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":9,"method":"typed","params":{"x":0,"n":2}})",
       {R"({"jsonrpc":"2.0","id":9,"result":{"n":2,"read":true}})"}},
      {R"({"jsonrpc":"2.0","id":10,"method":"twice"})", {R"({"jsonrpc":"2.0","id":10,"result":"first"})"}},
      {R"({"jsonrpc":"2.0","id":11,"method":"silent"})",
       {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32603,"message":"Internal error"}})"}},
      {R"({"jsonrpc":"2.0","id":12,"method":"fails"})",
       {R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"Internal error","data":"reading /w/a"}})"}},
      {R"({"jsonrpc":"2.0","id":13,"method":"note"})",
       {R"({"jsonrpc":"2.0","id":13,"error":{"code":-32601,"message":"Method not found"}})"}},
      {R"({"jsonrpc":"2.0","id":-1.5,"method":"echo","params":null})",
       {R"({"jsonrpc":"2.0","id":-1.5,"result":null})"}},
      {R"({"jsonrpc":"2.0","id":null,"method":"echo","params":1})", {R"({"jsonrpc":"2.0","id":null,"result":1})"}},
      {R"({"id":14,"method":5})", {R"({"jsonrpc":"2.0","id":14,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","method":"note","params":[1]})", {}},
      {R"({"jsonrpc":"2.0","method":"nope"})", {}},
      {R"({"jsonrpc":"2.0","id":3,"result":{}})", {}},
      {R"({"id":{},"method":"echo"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {"not json", {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
      {R"({"jsonrpc":"2.0","id":35,"method":"echo")",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
      {R"({"jsonrpc":"2.0","id":36,"method":"echo"} x)",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"}},
      {"[1,2]", {}},
      {"\"\xff\"", {}},
      {"   ", {}},
      // Well-formed JSON holding values we cannot represent: the id still reads.
      {deep, {R"({"jsonrpc":"2.0","id":30,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":31,"method":"echo","params":{"content":"a\ud800b"}})",
       {R"({"jsonrpc":"2.0","id":31,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":"n","method":"echo","params":{"line":1e400}})",
       {R"({"jsonrpc":"2.0","id":"n","error":{"code":-32602,"message":"Invalid params"}})"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":32,\"method\":\"echo\",\"params\":[\"\xc3\x28\"]}",
       {R"({"jsonrpc":"2.0","id":32,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":33,"method":"nope","params":"\udc00"})",
       {R"({"jsonrpc":"2.0","id":33,"error":{"code":-32601,"message":"Method not found"}})"}},
      {R"({"jsonrpc":"2.0","id":34,"method":"\udc00"})",
       {R"({"jsonrpc":"2.0","id":34,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"\ud800","id":37,"method":"echo","params":{}})",
       {R"({"jsonrpc":"2.0","id":37,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","id":38,"method":"echo","\ud800":1})",
       {R"({"jsonrpc":"2.0","id":38,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      // A number of any size is an id: one that no double holds is served as any other.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"echo"})", {R"({"jsonrpc":"2.0","id":1e400,"result":null})"}},
      {R"({"jsonrpc":"2.0","id":-1E+400,"method":"echo","params":[1]})",
       {R"({"jsonrpc":"2.0","id":-1E+400,"result":[1]})"}},
      {R"({"jsonrpc":"2.0","id":1E400,"method":"typed","params":{"m":1}})",
       {R"({"jsonrpc":"2.0","id":1E400,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"echo","params":{"line":1e400}})",
       {R"({"jsonrpc":"2.0","id":1e400,"error":{"code":-32602,"message":"Invalid params"}})"}},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"nope","params":"\ud800"})",
       {R"({"jsonrpc":"2.0","id":1e400,"error":{"code":-32601,"message":"Method not found"}})"}},
      {R"({"jsonrpc":"2.0","id":1e400,"method":5})",
       {R"({"jsonrpc":"2.0","id":1e400,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","id":-1e-400,"method":"echo","params":2})",
       {R"({"jsonrpc":"2.0","id":-1e-400,"result":2})"}},
      {R"({"jsonrpc":"2.0","id":1.5E+308,"method":"echo","params":3})",
       {R"({"jsonrpc":"2.0","id":1.5E+308,"result":3})"}},
      {R"({"jsonrpc":"2.0","id":1e400,"result":{}})", {}},
      // An id that cannot be written back: the request is answered with a null one.
      {R"({"jsonrpc":"2.0","id":"\ud800","method":"echo","params":1})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","id":"a\udc00","method":"nope"})",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"echo\"}",
       {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"}},
      {R"({"jsonrpc":"2.0","id":"\ud800","result":{}})", {}},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"echo","params":1})",
       {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"result":1})"}},
      {R"({"jsonrpc":"2.0","method":"note","params":"\ud800"})", {}},
      {R"([1e400])", {}},
  };
  // For each case the input line and a ping request go out in one write.
  const auto script = [&]() -> awaitable<void> {
    for (const auto& c : cases) {
      // A request after each case shows what the case wrote: everything before its answer.
      co_await peer->send(c.in + "\n" + R"({"jsonrpc":"2.0","id":"ping","method":"echo","params":"pong"})");
      std::vector<std::string> seen;
      // Collects every line until the pong answer. Because the ping comes after the case,
      // everything the case produced has been written by then. "<eof>" ends the loop so that a
      // closed connection cannot spin.
      for (std::string line; (line = co_await peer->line()) != R"({"jsonrpc":"2.0","id":"ping","result":"pong"})";) {
        seen.push_back(line);
        if (line == "<eof>") break;
      }
      EXPECT_EQ(seen, c.out) << c.in;
    }
  };
  // Of all the "note" messages, only the notification with params `[1]` reached the handler. The
  // note sent as a request, with id 13, was refused, and the one with unreadable params was
  // dropped.
  EXPECT_TRUE(run(std::move(handlers), until_script_done(), script));
  EXPECT_EQ(notes, std::vector<Json>({Json::array({1})}));
  ASSERT_TRUE(second_answer.has_value());
  // The second `respond` on a responder that has already answered returns a failure.
  EXPECT_FALSE(*second_answer);
}

TEST_F(AcpConnection, SlowRequestHoldsBackNeitherLaterRequestsNorNotifications) {
  // The shared pointer is captured by value into the handler, so the `Notify` stays alive as long
  // as the handler's frame does.
  auto released = std::make_shared<platform::Notify>(io.get_executor());
  bool go = false;
  std::vector<std::string> started;
  Handlers handlers;
  handlers
      .on_request<Json>("slow",
                        [&, released](Json, Responder responder, Connection) -> awaitable<void> {
                          started.emplace_back("slow");
                          while (!go) co_await released->wait();
                          (void)responder.respond("slow");
                        })
      .on_request<Json>("fast",
                        [](Json, Responder responder, Connection) -> awaitable<void> {
                          (void)responder.respond("fast");
                          co_return;
                        })
      .on_notification<Json>("note", [&](Json, Connection&) { started.emplace_back("note"); })
      .on_notification<Json>("go", [&](Json, Connection&) {
        // `go` is set before waking, so a waiter that resumes sees it true.
        go = true;
        released->notify_all();
      });
  const auto script = [&]() -> awaitable<void> {
    // In one write, so that both messages are dispatched in one go.
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})"
                        "\n"
                        R"({"jsonrpc":"2.0","method":"note"})");
    // Sent while the slow request is still waiting.
    co_await peer->send(R"({"jsonrpc":"2.0","id":2,"method":"fast"})");
    // The fast request is answered first, so a waiting handler does not block later requests.
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":2,"result":"fast"})");
    co_await peer->send(R"({"jsonrpc":"2.0","method":"go"})");
    // Only the "go" notification releases the slow handler, which then answers id 1.
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"result":"slow"})");
  };
  EXPECT_TRUE(run(std::move(handlers), until_script_done(), script));
  // A request's handler starts before the messages behind it are dispatched.
  EXPECT_EQ(started, (std::vector<std::string>{"slow", "note"}));
}

// `deadline_after` gives no deadline when adding the duration to the current time would overflow
// the clock, as with both `max()` durations. A request given `hours::max` then waits with no
// deadline at all.
TEST_F(AcpConnection, DeadlinePassesOnlyWhenRepresentable) {
  EXPECT_FALSE(Connection::deadline_after(std::chrono::hours::max()));
  EXPECT_FALSE(Connection::deadline_after(std::chrono::nanoseconds::max()));
  EXPECT_TRUE(Connection::deadline_after(std::chrono::seconds(30)));
  const auto main = [](Connection c) -> awaitable<ProtocolResult<void>> {
    const auto start = std::chrono::steady_clock::now();
    // The result comes only after the 20 ms have passed, with kind `deadline_elapsed`; the agent's
    // later answer to id 1 is dropped.
    const RequestResult late = co_await c.request("initialize", Json::object(), 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
    EXPECT_EQ(late.error().kind(), RequestFailure::Kind::deadline_elapsed);
    EXPECT_EQ(late.error().text(), "deadline has elapsed");
    const RequestResult answered = co_await c.request("session/list", Json::object(), std::chrono::hours::max());
    EXPECT_EQ(answered, Json(5));
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})");
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"result":4})");  // too late: ignored
    co_await sleep_for(30ms);  // longer than the first deadline, to show that the second has none
    co_await peer->send(R"({"jsonrpc":"2.0","id":2,"result":5})");
    EXPECT_EQ(co_await peer->line(), "<eof>");
  };
  EXPECT_TRUE(run(Handlers(), main, script));
}

TEST_F(AcpConnection, OverlongLineEndsTheConnectionAndAbandonsTheMainRoutine) {
  // The cap is 1048576 bytes.
  constexpr std::size_t cap = 1 << 20;
  std::vector<std::size_t> received;
  Handlers handlers;
  handlers.on_notification<Json>(
      "big", [&](Json params, Connection&) { received.push_back(params.get_ref<const std::string&>().size()); });
  // Builds a notification line of exactly `size` bytes, not counting the newline. The head is 42
  // bytes and the closing `"}` is 2, so the string param holds `size - 44` bytes: for the cap,
  // 1048532.
  const auto line_of = [](std::size_t size) {
    const std::string head = R"({"jsonrpc":"2.0","method":"big","params":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  bool main_abandoned = false;
  const auto main = [&](Connection) -> awaitable<ProtocolResult<void>> {
    SetOnExit mark{main_abandoned};
    co_await wait_forever();
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    // A line of exactly the cap is accepted, so the newline is not counted against it.
    co_await peer->send(line_of(cap));
    co_await peer->send(line_of(cap + 1));
    EXPECT_EQ(co_await peer->line(), "<eof>");
  };
  // A fault of the agent's messages is no hang-up: the run ends at once, whatever the grace.
  const auto result = run(std::move(handlers), main, script,
                          ConnectionOptions{.max_line_bytes = cap, .hang_up_grace = std::chrono::hours(24)});
  ASSERT_FALSE(result);
  // The second line, one byte over the cap, ends the run with this message.
  EXPECT_EQ(result.error().error.text(), "agent sent a message longer than 1048576 bytes");
  EXPECT_FALSE(result.error().agent_hung_up);
  // Only the first line reached the handler, with its 1048532-byte string.
  EXPECT_EQ(received, std::vector<std::size_t>{cap - 44});
  EXPECT_TRUE(main_abandoned);
}

// The agent closing its output ends the run as a hang-up. The main routine waiting on its request
// and the handler that is still running are destroyed without resuming, so neither sees an error
// result.
TEST_F(AcpConnection, EndOfAgentOutputEndsTheConnectionBeforeTheMainRoutineSeesItsRequestFail) {
  bool handler_abandoned = false;
  Handlers handlers;
  handlers.on_request<Json>("hang", [&](Json, Responder, Connection) -> awaitable<void> {
    SetOnExit mark{handler_abandoned};
    co_await wait_forever();
  });
  bool main_saw_the_answer = false;
  bool main_abandoned = false;
  const auto main = [&](Connection c) -> awaitable<ProtocolResult<void>> {
    SetOnExit mark{main_abandoned};
    (void)co_await c.request("session/prompt", Json::object());
    main_saw_the_answer = true;  // whatever it is: the abandoned routine must not get one
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    co_await peer->send(R"({"jsonrpc":"2.0","id":"h","method":"hang"})");
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{}})");
    // Closing the peer's writing end gives the host end of file on its input.
    peer->writes.close();
    // The host then closes its end toward the agent.
    EXPECT_EQ(co_await peer->line(), "<eof>");
  };
  const auto result = run(std::move(handlers), main, script);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text(), "agent closed its output");
  EXPECT_TRUE(result.error().agent_hung_up);
  EXPECT_TRUE(main_abandoned);
  EXPECT_FALSE(main_saw_the_answer);
  EXPECT_TRUE(handler_abandoned);
}

// With a 24-hour grace, a hang-up abandons the main routine at once, but the host's end toward the
// agent stays open. The connection ends only when it is cancelled from outside, through the bound
// cancellation slot.
TEST_F(AcpConnection, AfterAHangUpTheStreamsStayOpenForTheGraceWhileNothingElseRuns) {
  bool main_abandoned = false;
  const auto main = [&](Connection c) -> awaitable<ProtocolResult<void>> {
    SetOnExit mark{main_abandoned};
    (void)co_await c.request("session/list", Json::object());
    co_return ProtocolResult<void>();
  };
  asio::cancellation_signal stop;
  bool ended = false;
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        SetOnExit mark{ended};
        (void)co_await run_connection(std::move(*transport_), Handlers(), main,
                                      ConnectionOptions{.hang_up_grace = std::chrono::hours(24)});
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"method":"session/list","params":{}})");
        peer->writes.close();
        while (!main_abandoned) co_await sleep_for(1ms);
        // A zero-timeout poll returns 0 when no data and no hang-up are reported; if the host had
        // closed its end, POLLHUP would make it return 1.
        pollfd input{peer->reads.native_handle(), POLLIN, 0};
        EXPECT_EQ(::poll(&input, 1, 0), 0) << "the agent's input was closed before the grace passed";
        EXPECT_FALSE(ended);
        stop.emit(asio::cancellation_type::terminal);  // as the owner does when the agent exits
        // After terminal cancellation the host end is closed, so the peer reads end of file.
        EXPECT_EQ(co_await peer->line(), "<eof>");
        io.stop();
      },
      asio::detached);
  io.run_for(10s);
  EXPECT_TRUE(main_abandoned);
  EXPECT_TRUE(ended);
}

// When the main routine returns, the still-running handler is destroyed, and its request gets no
// answer at all, not even an error.
TEST_F(AcpConnection, MainRoutineEndStopsHandlerWorkWithoutAnswer) {
  bool started = false;
  bool handler_abandoned = false;
  Handlers handlers;
  handlers.on_request<Json>("hang", [&](Json, Responder, Connection) -> awaitable<void> {
    SetOnExit mark{handler_abandoned};
    started = true;
    co_await wait_forever();
  });
  const auto main = [&](Connection) -> awaitable<ProtocolResult<void>> {
    while (!started) co_await sleep_for(1ms);
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"method":"hang"})");
    // The peer sees "<eof>" as its first line, which proves no answer was written.
    EXPECT_EQ(co_await peer->line(), "<eof>");  // no answer, then the stream is closed
  };
  EXPECT_TRUE(run(std::move(handlers), main, script));
  EXPECT_TRUE(handler_abandoned);
}

// The peer closes its reading end, so the host's first write, the request, fails with EPIPE. The
// run ends as a hang-up, and the main routine never gets a result.
TEST_F(AcpConnection, WriteToAClosedInputEndsTheConnectionBeforeTheMainRoutineSeesItsRequestFail) {
  bool main_saw_the_answer = false;
  const auto main = [&](Connection c) -> awaitable<ProtocolResult<void>> {
    (void)co_await c.request("session/list", Json::object());
    main_saw_the_answer = true;
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    peer->reads.close();
    co_return;
  };
  const auto result = run(Handlers(), main, script);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text(), "could not write to the agent: Broken pipe");
  EXPECT_TRUE(result.error().agent_hung_up);
  EXPECT_FALSE(main_saw_the_answer);
}

TEST_F(AcpConnection, MainRoutineFailureIsTheResult) {
  const auto main = [](Connection) -> awaitable<ProtocolResult<void>> {
    // The failure's text is its message followed by the data as JSON: "Internal error: \"driver:
    // done\"".
    co_return std::unexpected(ProtocolError::internal_error().with_data(Json("driver: done")));
  };
  const auto script = [&]() -> awaitable<void> { EXPECT_EQ(co_await peer->line(), "<eof>"); };
  const auto result = run(Handlers(), main, script);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text(), "Internal error: \"driver: done\"");
  // A failure returned by the main routine is not counted as a hang-up.
  EXPECT_FALSE(result.error().agent_hung_up);
}

// An answer to our request that parses but holds a number no double can hold (1e999) fails that
// request with kind `unreadable_answer`. The connection keeps running.
TEST_F(AcpConnection, AnAnswerThatDoesNotReadEndsItsRequest) {
  const auto main = [](Connection c) -> awaitable<ProtocolResult<void>> {
    const RequestResult answer = co_await c.request("session/prompt", Json::object());
    EXPECT_EQ(answer.error().kind(), RequestFailure::Kind::unreadable_answer);
    EXPECT_EQ(answer.error().text(), "it holds a value that cannot be read");
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{}})");
    // An answer to an id we never used is dropped even though its contents would not read.
    co_await peer->send(R"({"jsonrpc":"2.0","id":7,"result":{"stopReason":"\ud800"}})");  // not ours: ignored
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn","_meta":{"x":1e999}}})");
    EXPECT_EQ(co_await peer->line(), "<eof>");
  };
  EXPECT_TRUE(run(Handlers(), main, script));
}

/// Waits until `done()` holds, checking every millisecond for at most ten seconds.
awaitable<bool> eventually(std::function<bool()> done) {
  // The last call to `done()` decides the result, so after 10000 checks that all fail, false is
  // returned.
  for (int i = 0; i < 10000 && !done(); ++i) co_await sleep_for(1ms);
  co_return done();
}

TEST_F(AcpConnection, LargeAnswersWaitWhileTheAgentDoesNotReadAndItsOtherMessagesAreStillRead) {
  // Each answer is larger than a pipe holds (64 KiB), so the writer keeps it until the agent reads.
  const std::string big(200 * 1024, 'x');
  int started = 0;
  int notes = 0;
  // Set only after the answer to our request was read, which shows that incoming messages are
  // still processed while answers wait.
  bool main_answered = false;
  Handlers handlers;
  handlers
      .on_request<Json>(
          "big",
          [&](Json, Responder responder, Connection) -> awaitable<void> {
            ++started;
            (void)responder.respond(big);
            co_return;
          },
          AnswerSize::large)
      .on_request<Json>("small",
                        [](Json params, Responder responder, Connection) -> awaitable<void> {
                          (void)responder.respond(params);
                          co_return;
                        })
      .on_notification<Json>("note", [&](Json, Connection&) { ++notes; });
  const auto main = [&](Connection c) -> awaitable<ProtocolResult<void>> {
    const RequestResult answer = co_await c.request("session/prompt", Json::object());
    EXPECT_EQ(answer, Json("done"));
    main_answered = true;
    while (!script_done) co_await sleep_for(1ms);
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{}})");
    std::string burst;
    for (int i = 0; i < 6; ++i)
      burst += R"({"jsonrpc":"2.0","id":"b)" + std::to_string(i) +
               R"(","method":"big"})"
               "\n";
    burst += R"({"jsonrpc":"2.0","id":"s","method":"small","params":1})"
             "\n";
    burst += R"({"jsonrpc":"2.0","method":"note"})"
             "\n";
    burst += R"({"jsonrpc":"2.0","id":1,"result":"done"})";
    // Nine lines in one write: six big requests, one small request, a notification, and the answer
    // to our request.
    co_await peer->send(burst);
    // Without reading a byte: the notification and the answer to our request were taken in.
    EXPECT_TRUE(co_await eventually([&] { return notes == 1 && main_answered; }));
    // With `max_waiting_answer_bytes` at 1, the first big answer waits unread in full, and no
    // other big handler has started.
    EXPECT_EQ(started, 1);
    // Reading lets the rest start, one after another, in their order.
    std::vector<std::string> ids;
    // Seven answers are expected, six big and one small. The small answer comes second, right
    // after `b0`, and the big ones start one by one as the peer reads.
    while (ids.size() < 7) {
      const Json answer = Json::parse(co_await peer->line());
      ids.push_back(answer["id"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b0", "s", "b1", "b2", "b3", "b4", "b5"}));
    EXPECT_EQ(started, 6);
  };
  ConnectionOptions options;
  // Any answer waiting to be written is over a 1-byte bound.
  options.max_waiting_answer_bytes = 1;
  options.max_large_answers_in_progress = 2;
  EXPECT_TRUE(run(std::move(handlers), main, script, options));
}

// A held request whose line exceeds `max_held_request_bytes` pauses reading until it is answered.
// The note sent after it is taken in only once the held request has been answered.
TEST_F(AcpConnection, ReadingPausesWhileTheRequestsHeldPassTheirBound) {
  auto released = std::make_shared<platform::Notify>(io.get_executor());
  bool go = false;
  int notes = 0;
  Handlers handlers;
  handlers
      .on_request<Json>("hold",
                        [&, released](Json, Responder responder, Connection) -> awaitable<void> {
                          while (!go) co_await released->wait();
                          (void)responder.respond("held");
                        })
      .on_notification<Json>("note", [&](Json, Connection&) { ++notes; })
      .on_notification<Json>("go", [&](Json, Connection&) {
        go = true;
        released->notify_all();
      });
  const auto script = [&]() -> awaitable<void> {
    // The line is over 200 bytes, past the 100-byte bound.
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"method":"hold","params":")" + std::string(200, 'p') + "\"}");
    co_await sleep_for(50ms);
    co_await peer->send(R"({"jsonrpc":"2.0","method":"note"})");
    co_await sleep_for(50ms);
    EXPECT_EQ(notes, 0);  // the held request's line passes the bound: nothing more is read
    // The script releases the handler itself, because while reading is paused a "go" notification
    // from the peer would never be read.
    go = true;
    released->notify_all();
    EXPECT_EQ(co_await peer->line(), R"({"jsonrpc":"2.0","id":1,"result":"held"})");
    // Once the held request has been answered, reading resumes and the earlier note is dispatched.
    EXPECT_TRUE(co_await eventually([&] { return notes == 1; }));
  };
  ConnectionOptions options;
  options.max_held_request_bytes = 100;
  EXPECT_TRUE(run(std::move(handlers), until_script_done(), script, options));
}

/// An agent that takes nothing for longer than its patience, while our request of four times the
/// unread bound waits for it beside answers to `junk_lines` lines it wrote that are not JSON.
struct PausedAgent {
  const char* name;
  std::size_t junk_lines;
  bool ends;  // whether the answers alone reach the bound
};

// gtest uses this to print the parameter by its name in failure messages.
void PrintTo(const PausedAgent& agent, std::ostream* out) { *out << agent.name; }

class UnreadBound : public AcpConnection, public ::testing::WithParamInterface<PausedAgent> {};

// Our own 1 MiB request is not counted toward the 256 KiB unread bound; only the answers to junk
// lines are. The peer reads nothing for 300 ms, past the 50 ms patience. With 1000 junk lines the
// answers make 76000 bytes, which is under the bound, so the run continues. With 4000 lines they
// make 304000 bytes, which is over it, so the run ends.
TEST_P(UnreadBound, CountsWhatPilesUpForTheAgentAndNotOurOwnRequest) {
  // A `-32700` answer with a null id is 75 bytes, plus its newline.
  constexpr std::size_t parse_error_bytes = 76;  // the answer to a line that is not JSON
  const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":")" + std::string(1 << 20, 'p') + "\"}";
  const auto main = [&](Connection c) -> awaitable<ProtocolResult<void>> {
    EXPECT_EQ(co_await c.request("session/prompt", Json(std::string(1 << 20, 'p'))), Json("taken"));
    while (!script_done) co_await sleep_for(1ms);
    co_return ProtocolResult<void>();
  };
  const auto script = [&]() -> awaitable<void> {
    std::string junk;
    // The lines are joined by newlines, and the last newline is dropped because `send` adds one.
    for (std::size_t i = 0; i < GetParam().junk_lines; ++i) junk += "x\n";
    junk.pop_back();
    co_await peer->send(junk);
    // Longer than the 50 ms patience.
    co_await sleep_for(300ms);
    const std::string line = co_await peer->line();
    if (GetParam().ends) {
      // Only a part of our request came before the end.
      EXPECT_TRUE(line == "<eof>") << "a line of " << line.size() << " bytes came";
      co_return;
    }
    // In the case that continues, the whole request arrives intact before the peer answers it.
    EXPECT_TRUE(line == request) << line.substr(0, 100);
    co_await peer->send(R"({"jsonrpc":"2.0","id":1,"result":"taken"})");
  };
  ConnectionOptions options;
  // 262144 bytes.
  options.max_unread_bytes = 256 * 1024;
  options.unread_patience = 50ms;
  const auto result = run(Handlers(), main, script, options);
  if (!GetParam().ends) {
    EXPECT_TRUE(result) << result.error().error.text();
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.text(),
            "agent is not reading its input: " +
                std::to_string(request.size() + 1 + GetParam().junk_lines * parse_error_bytes) + " bytes wait for it");
}

// The third argument names each instance after its `name` field.
INSTANTIATE_TEST_SUITE_P(AcpConnection, UnreadBound,
                         ::testing::Values(PausedAgent{"AnswersBelowTheBound", 1000, false},
                                           PausedAgent{"AnswersAtTheBound", 4000, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace teskel::acp
