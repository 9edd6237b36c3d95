/*
 * Tests the terminal side of the client in two layers. The first is OutputBuffer, a ring that
 * keeps only the newest bytes up to a limit and hands out snapshots that later appends leave
 * unchanged; beside it sit the reading of wait statuses and of output limits. The second drives
 * the create, output, wait, kill and release handlers on a real io_context through the
 * TerminalTest fixture, which makes a fresh temporary workspace for each test. Params go in as
 * JSON text, read through each request type, and streamed answers are collected piece by piece. A
 * terminal id must come from create before other requests use it, and after release every request
 * on it answers "unknown terminal".
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <random>

#include "client_io/client_handlers.hpp"
#include "client_io/output_buffer.hpp"
#include "client_io/terminal_manager.hpp"
#include "loop_runner.hpp"

namespace teskel::client_io {
namespace {

namespace fs = std::filesystem;
using boost::asio::any_io_executor;
using boost::asio::awaitable;
using teskel::json::Json;
using testing::run_on_loop;
using testing::sleep_ms;

// Each case appends its chunks in order to a fresh buffer and expects the last `limit` bytes, with
// truncated set once more than `limit` bytes have come in. For example, limit 10 with the 12 bytes
// "0123456789AB" drops "01" and keeps "23456789AB". Limit 0 with no chunks stays untruncated.
TEST(OutputBuffer, KeepsTheLatestBytesUpToTheLimit) {
  struct Case {
    std::size_t limit;
    std::vector<std::string> chunks;
    std::string kept;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {10, {"0123456789AB"}, "23456789AB", true},
      {10, {"0123", "4567", "89AB"}, "23456789AB", true},
      {10, {"01234", "56789"}, "0123456789", false},
      {0, {"x"}, "", true},
      {0, {}, "", false},
      {2, {"\xC3\xA9!"}, "\xA9!", true},  // the cut is on bytes
  };
  for (const auto& c : cases) {
    OutputBuffer buffer(c.limit);
    for (const auto& chunk : c.chunks) buffer.append(chunk);
    EXPECT_EQ(buffer.snapshot().text(), c.kept);
    EXPECT_EQ(buffer.truncated(), c.truncated);
  }
}

// A plain string trimmed from the front to the limit after every append is the model. Chunks of up
// to twice the limit plus two bytes make the ring wrap often, and some single appends are larger
// than the whole buffer.
TEST(OutputBuffer, MatchesTheSimpleModelOverManyWraps) {
  std::mt19937 random(7);
  for (std::size_t limit : {1u, 7u, 1000u, 70000u}) {  // the last spans two blocks with room to spare
    OutputBuffer buffer(limit);
    std::string model;
    bool truncated = false;
    for (int round = 0; round < 300; ++round) {
      // The size is 0 to 2*limit+2 bytes, so empty appends are tested too.
      std::string chunk(random() % (limit * 2 + 3), '\0');
      for (auto& byte : chunk) byte = static_cast<char>('a' + random() % 26);
      buffer.append(chunk);
      model += chunk;
      // Once the model has been trimmed, truncated stays true for good, as the buffer's flag must.
      if (model.size() > limit) {
        model.erase(0, model.size() - limit);
        truncated = true;
      }
      ASSERT_EQ(buffer.snapshot().text(), model) << "limit " << limit << " round " << round;
      ASSERT_EQ(buffer.truncated(), truncated);
    }
  }
}

// Snapshots taken along the way are checked only after every later append. Each must still give
// the text, size and truncated flag it had when it was taken, even where newer appends have reused
// its blocks.
TEST(OutputBuffer, SnapshotsStayAsTakenWhateverIsAppendedLater) {
  std::mt19937 random(11);
  // Limits of one block and less, of whole blocks, and of blocks and a part, so that appends
  // write into the blocks that snapshots hold at every place of the ring.
  for (std::size_t limit : {1u, 5u, 65536u, 131072u, 150000u}) {
    OutputBuffer buffer(limit);
    std::string model;
    struct Taken {
      OutputSnapshot snapshot;
      std::string text;
      bool truncated;
    };
    std::vector<Taken> taken;
    for (int round = 0; round < 60; ++round) {
      // Chunks stay under a third of the limit plus two bytes, so several appends come between two
      // snapshots.
      std::string chunk(random() % (limit / 3 + 2), '\0');
      for (auto& byte : chunk) byte = static_cast<char>('a' + random() % 26);
      buffer.append(chunk);
      model += chunk;
      if (model.size() > limit) model.erase(0, model.size() - limit);
      // A snapshot is taken in rounds 0, 7, 14 and so on up to 56, which makes nine per limit.
      if (round % 7 == 0) taken.push_back({buffer.snapshot(), model, buffer.truncated()});
    }
    for (const auto& [snapshot, text, truncated] : taken) {
      ASSERT_EQ(snapshot.text(), text) << "limit " << limit;
      EXPECT_EQ(snapshot.size(), text.size());
      EXPECT_EQ(snapshot.truncated(), truncated);
    }
    ASSERT_EQ(buffer.snapshot().text(), model) << "limit " << limit;
  }
}

// Checks copy and release_before together. Reading 30000 bytes at a time and releasing what was
// read must still give the text as it was taken, even though the buffer has since been
// overwritten.
TEST(OutputBuffer, ASnapshotCanBeReadInPartsLettingGoOfWhatItRead) {
  // Two whole blocks, filled until the oldest byte lies inside the newest's block: the snapshot
  // holds that block at its start and at its end.
  constexpr std::size_t limit = 2 * 65536;
  OutputBuffer buffer(limit);
  std::string model;
  // Lines are appended until the model passes 300000 bytes, more than twice the 131072-byte limit,
  // so the ring has wrapped.
  for (int i = 0; model.size() < 300000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    buffer.append(line);
    model += line;
  }
  // Trimmed once to the last `limit` bytes, the model is what the buffer held when the snapshot
  // was taken.
  model.erase(0, model.size() - limit);
  OutputSnapshot snapshot = buffer.snapshot();
  buffer.append(std::string(100000, '!'));  // overwrites the snapshot's oldest blocks
  std::string read;
  // Each part asks for the lesser of 30000 and what is left. release_before(from) then gives up
  // the bytes already read, and later copies at higher offsets must be unaffected.
  for (std::size_t from = 0; from < snapshot.size();) {
    std::string part(std::min<std::size_t>(30000, snapshot.size() - from), '\0');
    // copy returns how many bytes it wrote; inside the snapshot that is the whole part.
    ASSERT_EQ(snapshot.copy(from, part), part.size());
    read += part;
    from += part.size();
    snapshot.release_before(from);
  }
  EXPECT_EQ(read, model);
  // A copy that starts at the end, into an empty span, copies nothing.
  EXPECT_EQ(snapshot.copy(snapshot.size(), std::span<char>()), 0u);
}

// The values follow the POSIX wait-status layout. 3<<8 is a normal exit with code 3. A low byte of
// 9 is death by signal 9. Setting 0x80, the core-dump flag, still reads as signal 15. 0x137f is a
// stopped child, so both fields stay empty.
TEST(TerminalExitStatus, ReadFromTheWaitStatus) {
  EXPECT_EQ(exit_status_from_wait({3 << 8}), (TerminalExitStatus{3, std::nullopt}));
  EXPECT_EQ(exit_status_from_wait({0}), (TerminalExitStatus{0, std::nullopt}));
  EXPECT_EQ(exit_status_from_wait({9}), (TerminalExitStatus{std::nullopt, "9"}));
  EXPECT_EQ(exit_status_from_wait({15 | 0x80}), (TerminalExitStatus{std::nullopt, "15"}));  // with a core dump
  EXPECT_EQ(exit_status_from_wait({0x137f}), TerminalExitStatus{});                         // stopped
  // to_json writes only the member that is set.
  EXPECT_EQ(to_json(TerminalExitStatus{3, std::nullopt}).dump(), R"({"exitCode":3})");
  EXPECT_EQ(to_json(TerminalExitStatus{std::nullopt, "9"}).dump(), R"({"signal":"9"})");
}

// No limit gives 1048576 bytes (1 MiB). Anything above 67108864 (64 MiB) is capped there, and 0
// and small values pass through unchanged.
TEST(TerminalLimits, DefaultAndCeiling) {
  EXPECT_EQ(effective_output_byte_limit(std::nullopt), 1048576u);
  EXPECT_EQ(effective_output_byte_limit(100000000), 67108864u);
  EXPECT_EQ(effective_output_byte_limit(0), 0u);
  EXPECT_EQ(effective_output_byte_limit(5), 5u);
}

/// Drives the terminal requests through their handlers on a real loop, in a temporary workspace.
class TerminalTest : public ::testing::Test {
 public:
  // mkdtemp fills in the XXXXXX and creates the directory; a null return fails the test before
  // anything else runs.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "teskel-term-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // root is the canonical path because the tests compare it with what programs print and with
    // the handlers' error messages.
    root = fs::canonical(pattern).string();
    // "sub" is the directory that the cwd test runs pwd in.
    fs::create_directories(root + "/sub");
    workspace.emplace(*WorkspaceIo::create(root));
  }
  void TearDown() override {
    // The workspace is reset before the directory is removed, and the loop then runs briefly so
    // that background watchers can finish.
    workspace.reset();
    io.run_for(std::chrono::milliseconds(10));  // let detached watchers see their kills
    fs::remove_all(root);
  }

  /// Runs `body` on the loop within a bound.
  void run(std::function<awaitable<void>()> body) {
    // The body runs as a coroutine on the fixture's loop, through run_on_loop.
    run_on_loop(io, [&](any_io_executor) -> awaitable<void> { co_await body(); });
  }

  /// Params as the agent sends them, read as the handler's request type (a "sessionId" added).
  template <class Request>
  static Request request_of(const std::string& text) {
    // The params are parsed and given the "sessionId" before the request type's read. On a read
    // error the test records a failure and gets a default Request, so the caller can go on.
    Json params = Json::parse(text);
    params["sessionId"] = "s";
    auto request = Request::read(std::move(params));
    EXPECT_TRUE(request) << (request ? "" : request.error().render());
    return request ? std::move(*request) : Request{};
  }

  /// One request through its handler: the response as JSON text, or "error " and the outermost
  /// message. Params given as JSON text: g++ 12 cannot hold initializer lists across a co_await.
  template <class Response, class Request>
  awaitable<std::string> call(awaitable<core::Result<Response>> (*handler)(WorkspaceIo, Request), std::string params) {
    // A failed handler gives "error " plus only the outermost message. A StreamedJson is pulled
    // until an empty piece. A failed piece also ends the text, after recording a failure. Any
    // other response is dumped whole.
    Request request = request_of<Request>(params);
    auto result = co_await handler(*workspace, std::move(request));
    if (!result) co_return "error " + result.error().outermost();
    if constexpr (std::is_same_v<Response, StreamedJson>) {
      std::string text;
      while (true) {
        auto piece = co_await result->pieces();
        EXPECT_TRUE(piece);
        if (!piece || piece->empty()) co_return text;
        text += *piece;
      }
    } else {
      co_return result->dump();
    }
  }

  // Returns the new terminal's "terminalId", or "none" if creation failed, after recording the
  // failure.
  awaitable<std::string> create(std::string text) {
    auto request = request_of<acp::CreateTerminalRequest>(text);
    auto result = co_await handle_create_terminal(*workspace, std::move(request));
    EXPECT_TRUE(result) << (result ? "" : result.error().render());
    co_return result ? (*result)["terminalId"].get<std::string>() : std::string("none");
  }

  // The id goes into the JSON text unescaped; the ids used here hold no quotes or backslashes.
  static std::string id_params(const std::string& id) { return R"({"sessionId":"s","terminalId":")" + id + "\"}"; }
  awaitable<std::string> output(const std::string& id) { return call(handle_terminal_output, id_params(id)); }
  awaitable<std::string> wait(const std::string& id) { return call(handle_wait_for_terminal_exit, id_params(id)); }
  awaitable<std::string> kill(const std::string& id) { return call(handle_kill_terminal, id_params(id)); }
  awaitable<std::string> release(const std::string& id) { return call(handle_release_terminal, id_params(id)); }

  /// Polls the output until it holds `text`.
  awaitable<void> await_output(std::string id, std::string text) {
    // Polls up to 500 times, 10 ms apart, which is about five seconds. It returns without failing
    // either way, so the caller's own checks catch a timeout.
    for (int i = 0; i < 500 && (co_await output(id)).find(text) == std::string::npos; ++i) co_await sleep_ms(10);
  }

  // Each test's coroutines run on this loop, through run().
  boost::asio::io_context io;
  std::string root;
  // Optional, so that SetUp can build it once the directory exists and TearDown can destroy it
  // before the directory goes.
  std::optional<WorkspaceIo> workspace;
};

TEST_F(TerminalTest, KeepsTheLatestOutputUpToTheLimit) {
  run([&]() -> awaitable<void> {
    // printf writes 12 bytes into a 10-byte limit, so the first two are dropped and truncated is
    // true.
    const std::string limited = co_await create(R"({"command":"printf","args":["0123456789AB"],"outputByteLimit":10})");
    std::string got = co_await wait(limited);
    EXPECT_EQ(got, R"({"exitCode":0})");
    got = co_await output(limited);
    EXPECT_EQ(got, R"({"output":"23456789AB","truncated":true,"exitStatus":{"exitCode":0}})");

    const std::string exact = co_await create(R"({"command":"printf","args":["0123456789"],"outputByteLimit":10})");
    co_await wait(exact);
    got = co_await output(exact);
    EXPECT_EQ(got, R"({"output":"0123456789","truncated":false,"exitStatus":{"exitCode":0}})");

    // A limit of 0 keeps nothing. Because one byte arrived, the output is still reported as
    // truncated.
    const std::string none = co_await create(R"({"command":"printf","args":["x"],"outputByteLimit":0})");
    co_await wait(none);
    got = co_await output(none);
    EXPECT_EQ(got, R"({"output":"","truncated":true,"exitStatus":{"exitCode":0}})");

    // Standard error lands in the same buffer; invalid UTF-8 reads as U+FFFD, also when the cut
    // splits a character.
    const std::string mixed = co_await create(R"({"command":"sh","args":["-c","printf 'a\\377' >&2"]})");
    co_await wait(mixed);
    got = co_await output(mixed);
    EXPECT_EQ(got, "{\"output\":\"a\xEF\xBF\xBD\",\"truncated\":false,\"exitStatus\":{\"exitCode\":0}}");
    // "é!" is C3 A9 21. A 2-byte limit keeps A9 21, and the lone continuation byte A9 becomes
    // U+FFFD.
    const std::string cut = co_await create("{\"command\":\"printf\",\"args\":[\"\xC3\xA9!\"],\"outputByteLimit\":2}");
    co_await wait(cut);
    got = co_await output(cut);
    EXPECT_EQ(got, "{\"output\":\"\xEF\xBF\xBD!\",\"truncated\":true,\"exitStatus\":{\"exitCode\":0}}");
  });
}

TEST_F(TerminalTest, RunsExactlyTheProgramNamedWithItsEnvironmentAndDirectory) {
  run([&]() -> awaitable<void> {
    // The shell's exit code comes back as exitCode.
    const std::string code = co_await create(R"({"command":"sh","args":["-c","exit 3"]})");
    std::string got = co_await wait(code);
    EXPECT_EQ(got, R"({"exitCode":3})");

    // TESKEL_X is given twice and the later value, 2, is the one the program sees. $(pwd) shows
    // that without a cwd the program runs in the workspace root.
    const std::string env =
        co_await create(R"({"command":"sh","args":["-c","printf '%s|' \"$TESKEL_X\" \"$(pwd)\"; cat"],)"
                        R"("env":[{"name":"TESKEL_X","value":"1"},{"name":"TESKEL_X","value":"2"}]})");
    co_await wait(env);  // cat ends at once: stdin is /dev/null
    got = co_await output(env);
    EXPECT_EQ(got, R"({"output":"2|)" + root + R"(|","truncated":false,"exitStatus":{"exitCode":0}})");

    // The cwd "sub/../sub" is resolved, so pwd prints root/sub.
    const std::string in_sub = co_await create(R"({"command":"pwd","cwd":")" + root + R"(/sub/../sub"})");
    co_await wait(in_sub);
    got = co_await output(in_sub);
    EXPECT_EQ(got, R"({"output":")" + root + R"(/sub\n","truncated":false,"exitStatus":{"exitCode":0}})");
    const std::string in_root = co_await create(R"({"command":"pwd"})");
    co_await wait(in_root);
    got = co_await output(in_root);
    EXPECT_EQ(got, R"({"output":")" + root + R"(\n","truncated":false,"exitStatus":{"exitCode":0}})");

    // None of the three failing creates may add an entry to the terminal table.
    const std::size_t before = workspace->terminals().size();
    got = co_await call(handle_create_terminal, R"({"command":"pwd","cwd":")" + root + R"(/.."})");
    EXPECT_EQ(got, "error path " + root + "/.. is outside workspace " + root);
    got = co_await call(handle_create_terminal, R"({"command":"teskel-no-such-command"})");
    EXPECT_EQ(got, "error starting terminal command `teskel-no-such-command`");
    // The command is run as one program name, so "echo hi" is not found.
    got = co_await call(handle_create_terminal, R"({"command":"echo hi"})");
    EXPECT_EQ(got, "error starting terminal command `echo hi`") << "no shell splits the command";
    EXPECT_EQ(workspace->terminals().size(), before);
  });
}

TEST_F(TerminalTest, KillReleaseAndUnknownTerminals) {
  run([&]() -> awaitable<void> {
    const std::string id = co_await create(R"({"command":"sleep","args":["30"]})");
    // The id is 36 characters long, and position 14 is the UUID version digit.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4') << "a version-4 UUID";
    std::string got = co_await output(id);
    // While the process runs, the output answer has no exitStatus.
    EXPECT_EQ(got, R"({"output":"","truncated":false})");
    got = co_await kill(id);
    EXPECT_EQ(got, "{}");
    got = co_await wait(id);
    // kill ends the process with signal 9.
    EXPECT_EQ(got, R"({"signal":"9"})");
    got = co_await kill(id);
    EXPECT_EQ(got, "{}") << "a kill after the exit changes nothing";
    got = co_await output(id);
    EXPECT_EQ(got, R"({"output":"","truncated":false,"exitStatus":{"signal":"9"}})");

    // Killing a terminal that has already exited keeps its recorded exit code, 4.
    const std::string done = co_await create(R"({"command":"sh","args":["-c","exit 4"]})");
    got = co_await wait(done);
    EXPECT_EQ(got, R"({"exitCode":4})");
    got = co_await kill(done);
    EXPECT_EQ(got, "{}");
    got = co_await wait(done);
    EXPECT_EQ(got, R"({"exitCode":4})");

    // After release, each of the four requests on that id answers "unknown terminal", and so does
    // an id that was never issued.
    got = co_await release(id);
    EXPECT_EQ(got, "{}");
    const std::string unknown = "error unknown terminal `" + id + "`";
    for (auto request : {&TerminalTest::output, &TerminalTest::wait, &TerminalTest::kill, &TerminalTest::release}) {
      got = co_await (this->*request)(id);
      EXPECT_EQ(got, unknown);
    }
    const std::string never = "never-issued";
    got = co_await output(never);
    EXPECT_EQ(got, "error unknown terminal `never-issued`");
  });
}

TEST_F(TerminalTest, AWaitInProgressHoldsUpNeitherOutputNorKillNorRelease) {
  run([&]() -> awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::string id = co_await create(R"({"command":"sh","args":["-c","echo up; exec sleep 30"]})");
    auto others = [&]() -> awaitable<std::string> {
      co_await await_output(id, std::string("up"));
      std::string seen = co_await output(id);
      std::string killed = co_await kill(id);
      co_return seen + " " + killed;
    };
    auto waiting = wait(id);
    auto rest = others();
    // The awaitable && operator runs both coroutines at once and waits for both. The wait only
    // ends after `others` has seen the output and killed the process, so the wait must not hold
    // the other requests up.
    auto [waited, seen] = co_await (std::move(waiting) && std::move(rest));
    EXPECT_EQ(seen, R"({"output":"up\n","truncated":false} {})");
    EXPECT_EQ(waited, R"({"signal":"9"})");

    // A wait in progress when the terminal is released is answered with the killed status.
    const std::string released = co_await create(R"({"command":"sleep","args":["30"]})");
    // The wait and the release start together; the release answers at once and the wait gets
    // signal 9.
    auto waiting2 = wait(released);
    auto releasing = release(released);
    auto [status, answer] = co_await (std::move(waiting2) && std::move(releasing));
    EXPECT_EQ(answer, "{}");
    EXPECT_EQ(status, R"({"signal":"9"})");
  });
}

TEST_F(TerminalTest, TheStatusWaitsForAProcessStillHoldingThePipes) {
  run([&]() -> awaitable<void> {
    // The kill reaches the shell alone; its background child keeps stdout open for a while.
    const std::string id =
        co_await create(R"({"command":"sh","args":["-c","(sleep 0.4; echo late) & echo early; exec sleep 30"]})");
    co_await await_output(id, std::string("early"));
    const auto start = std::chrono::steady_clock::now();
    std::string got = co_await kill(id);
    EXPECT_EQ(got, "{}");
    // 100 ms after the kill the pipe is still held, so the output shows no exitStatus yet.
    co_await sleep_ms(100);
    got = co_await output(id);
    EXPECT_EQ(got, R"({"output":"early\n","truncated":false})") << "no status while the pipe is held";
    got = co_await wait(id);
    EXPECT_EQ(got, R"({"signal":"9"})");
    // The wait returns only once the background child has closed the pipe, about 0.4 s after
    // start; 300 ms leaves a margin.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    got = co_await output(id);
    // The late line reaches the buffer before the status is set.
    EXPECT_EQ(got, R"({"output":"early\nlate\n","truncated":false,"exitStatus":{"signal":"9"}})");
  });
}

TEST_F(TerminalTest, ShutdownKillsEveryTerminalAndEmptiesTheTable) {
  run([&]() -> awaitable<void> {
    const std::string first = co_await create(R"({"command":"sleep","args":["30"]})");
    const std::string second = co_await create(R"({"command":"sleep","args":["30"]})");
    // Entries taken before shutdown keep the terminal objects reachable after the table is
    // emptied, so their exit_status can still be read.
    auto a = *workspace->terminals().entry(first);
    auto b = *workspace->terminals().entry(second);
    co_await workspace->terminals().shutdown();
    EXPECT_EQ(workspace->terminals().size(), 0u);
    std::string got = co_await output(first);
    EXPECT_EQ(got, "error unknown terminal `" + first + "`");
    // Polls up to 500 times, 5 ms apart, until both statuses are set.
    for (int i = 0; i < 500 && !(a->exit_status && b->exit_status); ++i) co_await sleep_ms(5);
    EXPECT_EQ(a->exit_status, (TerminalExitStatus{std::nullopt, "9"}));
    EXPECT_EQ(b->exit_status, (TerminalExitStatus{std::nullopt, "9"}));
  });
}

}  // namespace
}  // namespace teskel::client_io
