// Cost of reading the host's hot-path message, an agent_message_chunk session/update, as its ACP type,
// and of compiling the embedded schema, which every host start pays once.
#include <benchmark/benchmark.h>

#include "acp/embedded_schema.hpp"
#include "acp/schema_node.hpp"
#include "acp/schema_reader.hpp"

namespace {

using teskel::acp::AcpType;
using Json = teskel::json::Json;

// A typical streamed chunk: about 200 bytes on the wire.
const Json& chunk() {
  static const Json value = Json::parse(
      R"({"sessionId":"0f8e2b6a-3c41-4d8e-9a57-1b2c3d4e5f60","update":{"sessionUpdate":"agent_message_chunk",)"
      R"("content":{"type":"text","text":"Sure, I'll look at the failing test in src/parser.cpp and explain )"
      R"(what the assertion checks."}}})");
  return value;
}

void BM_ReadSessionNotificationCopy(benchmark::State& state) {
  const auto& reader = teskel::acp::type_reader(AcpType::SessionNotification);
  const Json& value = chunk();
  for (auto _ : state) {
    auto result = reader.read(value);
    benchmark::DoNotOptimize(result);
  }
  state.SetLabel(std::to_string(value.dump().size()) + " bytes");
}
BENCHMARK(BM_ReadSessionNotificationCopy);

// As the connection reads it: the parsed params are moved in, so strings are not copied. Each
// iteration also copies the input to have one to move; BM_CopyInput times that copy alone.
void BM_ReadSessionNotificationMoved(benchmark::State& state) {
  const auto& reader = teskel::acp::type_reader(AcpType::SessionNotification);
  for (auto _ : state) {
    Json value = chunk();
    auto result = reader.read(std::move(value));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ReadSessionNotificationMoved);

void BM_CopyInput(benchmark::State& state) {
  for (auto _ : state) {
    Json value = chunk();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_CopyInput);

// Reference point: parsing the same text, which the connection does before reading.
void BM_ParseSessionNotificationText(benchmark::State& state) {
  const std::string text = chunk().dump();
  for (auto _ : state) {
    auto value = Json::parse(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ParseSessionNotificationText);

void BM_CompileEmbeddedSchema(benchmark::State& state) {
  const Json document = Json::parse(teskel::acp::embedded_schema_text());
  for (auto _ : state) {
    auto compiled = teskel::acp::schema_detail::CompiledSchema::compile(document);
    if (!compiled) state.SkipWithError(compiled.error().render().c_str());
    benchmark::DoNotOptimize(compiled);
  }
}
BENCHMARK(BM_CompileEmbeddedSchema)->Unit(benchmark::kMicrosecond);

}  // namespace
