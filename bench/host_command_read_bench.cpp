// Benchmarks of the strict reader: host-command lines of several sizes and a large JSON value,
// with nlohmann's parser over the same text as the yardstick.
#include <benchmark/benchmark.h>

#include <string>

#include "host/host_command.hpp"
#include "json/record_reader.hpp"
#include "json/value.hpp"

namespace {

using teskel::host::parse_host_command;

// Appends whole pieces until the text reaches at least `bytes`, so it may overshoot by less than
// one piece. The escaped piece makes the reader decode `\"` and `\n` throughout.
std::string prompt_line(std::size_t bytes, bool escaped) {
  std::string text;
  text.reserve(bytes);
  while (text.size() < bytes)
    text += escaped ? "line of text with \\\"quotes\\\" and\\n" : "plain words of a long prompt ";
  return R"({"type":"prompt","text":")" + text + R"(","images":[]})";
}

// For example, `members` = 2 gives {"key0":[0,-1.5,true,null,"x"],"key1":[1,-1.5,true,null,"x"]},
// which exercises nesting, numbers and literals rather than long strings.
std::string value_line(std::size_t members) {
  std::string value = "{";
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) value += ',';
    value += "\"key" + std::to_string(i) + "\":[" + std::to_string(i) + ",-1.5,true,null,\"x\"]";
  }
  value += '}';
  return R"({"type":"set_config","config_id":"c","value":)" + value + "}";
}

void run_parse(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto command = parse_host_command(line);
    // A refused line marks the run with the reader's rendered error.
    if (!command) state.SkipWithError(command.error().render().c_str());
    benchmark::DoNotOptimize(command);
  }
  // Throughput in bytes per second comes from the line's size, so the readers can be compared
  // across benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void run_nlohmann(benchmark::State& state, const std::string& line) {
  for (auto _ : state) {
    auto value = teskel::json::Json::parse(line);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}

void BM_ConnectCommand(benchmark::State& state) {
  // Built once as a static, so repeated runs of this benchmark share it.
  static const std::string line =
      R"({"type":"connect","command":"/usr/bin/agent","args":["--acp","-v"],"cwd":"/home/u/project",)"
      R"("env":{"A":"1","B":"2"},"session":{"mode":"open","session_id":"sess-1234","replay":true}})";
  run_parse(state, line);
}
BENCHMARK(BM_ConnectCommand);

// 4 << 20 is 4194304 bytes. The line is built before `run_parse`, outside the timed loop.
void BM_PromptPlain4MiB(benchmark::State& state) { run_parse(state, prompt_line(4 << 20, false)); }
BENCHMARK(BM_PromptPlain4MiB)->Unit(benchmark::kMillisecond);

void BM_PromptEscaped4MiB(benchmark::State& state) { run_parse(state, prompt_line(4 << 20, true)); }
BENCHMARK(BM_PromptEscaped4MiB)->Unit(benchmark::kMillisecond);

void BM_SetConfigValue20kMembers(benchmark::State& state) { run_parse(state, value_line(20000)); }
BENCHMARK(BM_SetConfigValue20kMembers)->Unit(benchmark::kMillisecond);

// Same text through the library's parser, as the yardstick for the plain 4 MiB prompt.
void BM_NlohmannPromptPlain4MiB(benchmark::State& state) { run_nlohmann(state, prompt_line(4 << 20, false)); }
BENCHMARK(BM_NlohmannPromptPlain4MiB)->Unit(benchmark::kMillisecond);

void BM_NlohmannSetConfigValue20kMembers(benchmark::State& state) { run_nlohmann(state, value_line(20000)); }
BENCHMARK(BM_NlohmannSetConfigValue20kMembers)->Unit(benchmark::kMillisecond);

}  // namespace
