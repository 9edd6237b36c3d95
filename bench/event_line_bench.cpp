// CPU cost of one relayed update on the host's own thread, pipes aside: the agent's line read, the
// notification read as its ACP type, its event line written (and the writing alone,
// beside the library's dump that it replaced).
#include <benchmark/benchmark.h>

#include <string>

#include "acp/message.hpp"
#include "acp/schema_reader.hpp"
#include "host/event_output.hpp"
#include "host/events.hpp"
#include "json/compact_writer.hpp"

namespace teskel::host {
namespace {

using acp::Json;

// A plain-text chunk with no trailing newline, since `parse_message` receives a line after the
// split.
std::string text_line() {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"flood-1","update":)"
         R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"chunk 0000042 lorem ipsum )"
         R"(dolor sit amet lorem ipsum dolor sit amet lorem ipsum dolor sit amet lorem ipsum dolor sit amet"}}}})";
}

std::string diff_line() {
  std::string old_text;
  std::string new_text;
  // Builds 22 pairs of lines full of JSON escapes (quotes, backslashes, `\t`, `\n`) and non-ASCII
  // text, so the writer's string escaping dominates the work.
  for (int k = 0; k < 22; ++k) {
    old_text += R"(    return {\"path\": \"C:\\\\temp\\\\out\", \"ok\": True}  # Grüße — ça va? 👋\n)";
    new_text += R"(\tprint(f\"Says hello to \\\"name\\\" \", k=)" + std::to_string(k) + R"()\n)";
  }
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"flood-1","update":)"
         R"({"sessionUpdate":"tool_call_update","toolCallId":"call_000042","status":"completed","content":)"
         R"([{"type":"diff","path":"/work/src/module_42.py","oldText":")" +
         old_text + R"(","newText":")" + new_text + R"("}]}}})";
}

// Arg 0 picks the text line and any other value picks the diff line. `ArgName("diff")` labels the
// runs.
std::string line_of(int which) { return which == 0 ? text_line() : diff_line(); }

/// What the relay does with one line, from its bytes to the event line.
void RelayOneUpdate(benchmark::State& state) {
  const std::string line = line_of(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    Json message;
    if (!acp::parse_message(line, message)) state.SkipWithError("the line does not parse");
    // The params are moved out of a freshly parsed message each iteration, as the connection hands
    // them over.
    auto typed = acp::read_acp(acp::AcpType::SessionNotification, std::move(message["params"]));
    if (!typed) state.SkipWithError("the notification does not read");
    // Clearing keeps the capacity, so after the first iteration the writer appends without
    // reallocating.
    out.clear();
    append_session_update_line(out, typed->at("update"));
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts the input line's bytes, not the event line written.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(RelayOneUpdate)->Arg(0)->Arg(1)->ArgName("diff");

// Builds the event once, outside timing. The parse result is ignored because the lines are fixed
// and known to parse.
Event event_of(int which) {
  Json message;
  (void)acp::parse_message(line_of(which), message);
  Event event = Event::object();
  event["type"] = "session_update";
  event["update"] = std::move(message["params"]["update"]);
  return event;
}

void EventLineCompactWriter(benchmark::State& state) {
  const Event event = event_of(static_cast<int>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    // Fills the reused `out`, while the dump below builds a new string each time. That difference
    // is part of what the two benchmarks compare.
    append_compact_json(out, event);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(EventLineCompactWriter)->Arg(0)->Arg(1)->ArgName("diff");

void EventLineLibraryDump(benchmark::State& state) {
  const Event event = event_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The arguments are no indent, no ASCII escaping, and replacement of invalid UTF-8, so the
    // output is compact JSON for the writer to match.
    std::string out = event.dump(-1, ' ', false, Json::error_handler_t::replace);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(EventLineLibraryDump)->Arg(0)->Arg(1)->ArgName("diff");

}  // namespace
}  // namespace teskel::host
