/*
 * Tests for read_acp and the named type readers built from the ACP schema: each AcpType reads a
 * JSON input into a normalized shape or refuses it with an error naming the path. Parameterized
 * cases cover key order, dropped unknown keys, defaults, skipped invalid list items and union
 * tags, and each case is read from both a temporary and a const value. Further tests check that
 * each AcpType has its own reader that can be found by name, the catch-all union branch,
 * concurrent reads of one input, and how a config value becomes set_config_option params.
 */
#include "acp/schema_reader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>

#include "acp/agent_requests.hpp"

namespace teskel::acp {
namespace {

using Json = teskel::json::Json;

// type picks the reader that reads input.
struct Case {
  const char* what;
  AcpType type;
  const char* input;
  const char* expected;  // compact JSON of the result, or the error text
};

// Gives one comparable string for both outcomes: the compact dump on success, or "error: "
// followed by the rendered error.
std::string outcome(const core::Result<Json>& result) {
  return result ? result->dump() : "error: " + result.error().render();
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ReadsAs : public testing::TestWithParam<Case> {};

TEST_P(ReadsAs, ExpectedShapeOrError) {
  const Case& c = GetParam();
  // The temporary from Json::parse is read as a value that may be moved from.
  EXPECT_EQ(outcome(read_acp(c.type, Json::parse(c.input))), c.expected) << c.input;
}

TEST_P(ReadsAs, MovedInputReadsAsACopiedOne) {
  // Reading from a value that may be moved from reuses its storage; reading a const one copies.
  const Case& c = GetParam();
  const Json input = Json::parse(c.input);
  // The moved read and the copied read must give the same text, errors included.
  EXPECT_EQ(outcome(read_acp(c.type, Json::parse(c.input))), outcome(read_acp(c.type, input)));
}

// Read across these rows: optional fields that are null or invalid are dropped, but
// session_info_update keeps "title":null; invalid list items are skipped; an amount of format
// double, 2, becomes 2.0, while a size of 18446744073709551615 stays an integer; missing
// capability fields get their declared defaults; and a null AuthenticateResponse reads as {}.
constexpr Case shape_cases[] = {
    {"chunk: keys in schema order, unknown keys dropped, _meta kept whole", AcpType::SessionNotification,
     R"({"update":{"content":{"text":"Hi","x":1,"type":"text"},"sessionUpdate":"agent_message_chunk","y":2},)"
     R"("sessionId":"s1","_meta":{"k":[1,{"z":null}]},"extra":true})",
     R"({"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}},"_meta":{"k":[1,{"z":null}]}})"},
    {"null of an optional field is dropped; _meta of a composed type goes last", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"_meta":{},"sessionUpdate":"user_message_chunk","messageId":null,)"
     R"("content":{"type":"text","text":"a","annotations":null}}})",
     R"({"sessionId":"s","update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"a"},"_meta":{}}})"},
    {"a null that clears a value is kept", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":null,"updatedAt":"2025-01-01"}})",
     R"({"sessionId":"s","update":{"sessionUpdate":"session_info_update","title":null,"updatedAt":"2025-01-01"}})"},
    {"tool call: invalid optional fields dropped, invalid list items skipped", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"Run","kind":"nope",)"
     R"("status":"pending","content":[{"type":"diff","path":"/a","newText":"x","oldText":null},{"type":"bogus"},)"
     R"({"type":"terminal","terminalId":"term"}],"locations":[{"path":"/a","line":-1},7],"rawInput":{"any":[1]}}})",
     R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":"t","title":"Run","status":"pending",)"
     R"("content":[{"type":"diff","path":"/a","newText":"x"},{"type":"terminal","terminalId":"term"}],)"
     R"("locations":[{"path":"/a"}],"rawInput":{"any":[1]}}})"},
    {"a number of format double is written as a double", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1,"size":18446744073709551615,)"
     R"("cost":{"amount":2,"currency":"USD"}}})",
     R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":1,"size":18446744073709551615,"cost":{"amount":2.0,"currency":"USD"}}})"},
    {"config options: tag then the branch's fields; an invalid option is skipped", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"config_option_update","configOptions":[)"
     R"({"_meta":{"m":1},"type":"select","currentValue":"a","options":[{"value":"a","name":"A"}],"name":"Model","id":"model"},)"
     R"({"id":"flag","name":"Flag","type":"boolean","currentValue":"yes"},)"
     R"({"id":"grouped","name":"G","type":"select","currentValue":"b","options":[{"group":"g","name":"G","options":[{"value":"b","name":"B"}]}]}]}})",
     R"({"sessionId":"s","update":{"sessionUpdate":"config_option_update","configOptions":[)"
     R"({"id":"model","name":"Model","type":"select","currentValue":"a","options":[{"value":"a","name":"A"}],"_meta":{"m":1}},)"
     R"({"id":"grouped","name":"G","type":"select","currentValue":"b","options":[{"group":"g","name":"G","options":[{"value":"b","name":"B"}]}]}]}})"},
    {"initialize: declared defaults filled in", AcpType::InitializeResponse, R"({"protocolVersion":1})",
     R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
     R"("mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}},"authMethods":[]})"},
    {"initialize: invalid fields fall back to defaults, auth methods by tag or untagged", AcpType::InitializeResponse,
     R"({"protocolVersion":2,"agentCapabilities":{"loadSession":"yes","promptCapabilities":{"image":true},)"
     R"("sessionCapabilities":{"delete":{},"list":null,"resume":5}},"authMethods":[{"id":"a","name":"A","type":"agent"},)"
     R"({"type":"terminal","id":"t","name":"T","args":["--login"]},{"name":"no id"}],"agentInfo":{"name":"ag","version":"1.0"}})",
     R"({"protocolVersion":2,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":true,"audio":false,"embeddedContext":false},)"
     R"("mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{"delete":{}},"auth":{}},)"
     R"("authMethods":[{"id":"a","name":"A"},{"type":"terminal","id":"t","name":"T","args":["--login"]}],"agentInfo":{"name":"ag","version":"1.0"}})"},
    {"terminal auth: a free map of strings is read value by value; an invalid one is dropped",
     AcpType::InitializeResponse,
     R"({"protocolVersion":1,"authMethods":[{"type":"terminal","id":"a","name":"A","env":{"K":"v","L":"w"}},)"
     R"({"type":"terminal","id":"b","name":"B","env":{"K":1}}]})",
     R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
     R"("mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}},)"
     R"("authMethods":[{"type":"terminal","id":"a","name":"A","env":{"K":"v","L":"w"}},{"type":"terminal","id":"b","name":"B"}]})"},
    {"invalid agentCapabilities as a whole falls back to its default", AcpType::InitializeResponse,
     R"({"protocolVersion":1,"agentCapabilities":[],"authMethods":"none"})",
     R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
     R"("mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}},"authMethods":[]})"},
    {"an invalid required list falls back to an empty one", AcpType::ListSessionsResponse,
     R"({"sessions":{"not":"a list"},"nextCursor":"c"})", R"({"sessions":[],"nextCursor":"c"})"},
    {"sessions: invalid items skipped", AcpType::ListSessionsResponse,
     R"({"sessions":[{"cwd":"/","sessionId":"a","title":null,"additionalDirectories":["/x",1]},{"cwd":"/"}]})",
     R"({"sessions":[{"sessionId":"a","cwd":"/","additionalDirectories":["/x"]}]})"},
    {"null result of an all-optional response reads as {}", AcpType::AuthenticateResponse, "null", "{}"},
    {"empty response keeps only what it declares", AcpType::DeleteSessionResponse, R"({"x":1})", "{}"},
    {"prompt response with usage", AcpType::PromptResponse,
     R"({"usage":{"outputTokens":2,"inputTokens":1,"totalTokens":3,"thoughtTokens":-1},"stopReason":"end_turn"})",
     R"({"stopReason":"end_turn","usage":{"totalTokens":3,"inputTokens":1,"outputTokens":2}})"},
    {"permission outcome tagged by outcome", AcpType::RequestPermissionResponse,
     R"({"outcome":{"optionId":"o1","outcome":"selected"}})", R"({"outcome":{"outcome":"selected","optionId":"o1"}})"},
    {"permission request", AcpType::RequestPermissionRequest,
     R"({"sessionId":"s","toolCall":{"toolCallId":"t","status":"nope","title":"Edit"},)"
     R"("options":[{"optionId":"o","name":"Allow","kind":"allow_once"}]})",
     R"({"sessionId":"s","toolCall":{"toolCallId":"t","title":"Edit"},"options":[{"optionId":"o","name":"Allow","kind":"allow_once"}]})"},
    {"read request: an out-of-range optional line is dropped", AcpType::ReadTextFileRequest,
     R"({"path":"/a","sessionId":"s","line":4294967296,"limit":4294967295})",
     R"({"sessionId":"s","path":"/a","limit":4294967295})"},
    {"terminal request: invalid args and env items skipped", AcpType::CreateTerminalRequest,
     R"({"sessionId":"s","command":"ls","args":["-l",3],"env":[{"name":"A","value":"1"},{"name":"B"}],"cwd":null,"outputByteLimit":1024})",
     R"({"sessionId":"s","command":"ls","args":["-l"],"env":[{"name":"A","value":"1"}],"outputByteLimit":1024})"},
    {"new session with modes", AcpType::NewSessionResponse,
     R"({"sessionId":"s","configOptions":null,"modes":{"availableModes":[{"id":"a","name":"A"},{"id":1}],"currentModeId":"a"}})",
     R"({"sessionId":"s","modes":{"currentModeId":"a","availableModes":[{"id":"a","name":"A"}]}})"},
};
// Both ReadsAs tests run over every shape case.
INSTANTIATE_TEST_SUITE_P(Shapes, ReadsAs, testing::ValuesIn(shape_cases));

// Each error names the path as dotted keys and list indexes, such as options[1].kind; unlike the
// sessions list above, a bad item in options fails the whole read; and 18446744073709551616, one
// above the uint64 maximum, parses as a float, so it is reported as a number, not as out of range.
constexpr Case error_cases[] = {
    {"missing field inside a union branch", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text"}}})",
     "error: missing field `text` at update.content"},
    {"missing top-level field", AcpType::SessionNotification, R"({"update":{}})", "error: missing field `sessionId`"},
    {"unknown tag", AcpType::SessionNotification, R"({"sessionId":"s","update":{"sessionUpdate":"bogus"}})",
     "error: unknown variant `bogus`, expected one of `user_message_chunk`, `agent_message_chunk`, "
     "`agent_thought_chunk`, `tool_call`, `tool_call_update`, `plan`, `plan_update`, `plan_removed`, "
     "`available_commands_update`, `current_mode_update`, `config_option_update`, `session_info_update`, "
     "`usage_update` at update.sessionUpdate"},
    {"missing tag", AcpType::SessionNotification, R"({"sessionId":"s","update":{"content":{}}})",
     "error: missing field `sessionUpdate` at update"},
    {"wrong type", AcpType::SessionNotification, R"({"sessionId":7,"update":{}})",
     "error: expected string, found integer at sessionId"},
    {"not an object", AcpType::SessionNotification, R"({"sessionId":"s","update":[]})",
     "error: expected object, found array at update"},
    {"null for a required field", AcpType::SessionNotification, "null", "error: expected object, found null"},
    {"path through list items", AcpType::RequestPermissionRequest,
     R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"A","kind":"allow_once"},)"
     R"({"optionId":"p","name":"B","kind":"maybe"}]})",
     "error: unknown variant `maybe`, expected one of `allow_once`, `allow_always`, `reject_once`, `reject_always` "
     "at options[1].kind"},
    {"uint16 above range", AcpType::InitializeResponse, R"({"protocolVersion":65536})",
     "error: integer 65536 out of range for uint16 at protocolVersion"},
    {"uint64 below zero", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":-1,"size":1}})",
     "error: integer -1 out of range for uint64 at update.used"},
    {"float for an integer", AcpType::InitializeResponse, R"({"protocolVersion":1.5})",
     "error: expected integer, found number at protocolVersion"},
    {"integer beyond uint64 parses as float", AcpType::SessionNotification,
     R"({"sessionId":"s","update":{"sessionUpdate":"usage_update","used":18446744073709551616,"size":1}})",
     "error: expected integer, found number at update.used"},
    {"unknown string constant", AcpType::PromptResponse, R"({"stopReason":"done"})",
     "error: unknown variant `done`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, "
     "`cancelled` at stopReason"},
    {"required field without fallback inside a list", AcpType::RequestPermissionRequest,
     R"({"sessionId":"s","toolCall":{"toolCallId":"t"},"options":[{"optionId":"o","name":"A","kind":"allow_once"},{"name":"B"}]})",
     "error: missing field `optionId` at options[1]"},
    {"id of the wrong type", AcpType::WaitForTerminalExitRequest, R"({"sessionId":"s","terminalId":5})",
     "error: expected string, found integer at terminalId"},
};
// The error cases also run through both ReadsAs tests, so the moved read must fail with the same
// text.
INSTANTIATE_TEST_SUITE_P(Errors, ReadsAs, testing::ValuesIn(error_cases));

TEST(SchemaReader, EveryHostTypeHasAReader) {
  std::set<std::string> names;
  // The loop covers the enum values from 0 through KillTerminalResponse, and each must map to a
  // reader under a name no other type uses.
  for (int i = 0; i <= static_cast<int>(AcpType::KillTerminalResponse); ++i) {
    auto type = static_cast<AcpType>(i);
    const TypeReader& reader = type_reader(type);
    EXPECT_TRUE(names.insert(reader.name()).second) << reader.name() << " serves two types";
    ASSERT_NE(find_type_reader(reader.name()), nullptr);
    // A reader without its type fails with the schema's message, never with a type error.
    auto result = reader.read(Json::object());
    if (!result) {
      EXPECT_TRUE(result.error().render().starts_with("missing field")) << reader.name();
    }
  }
  EXPECT_EQ(type_reader(AcpType::SessionNotification).name(), "SessionNotification");
  EXPECT_EQ(find_type_reader("NoSuchType"), nullptr);
  // Readers are also found by schema name, as for ContentBlock here.
  ASSERT_NE(find_type_reader("ContentBlock"), nullptr);
  EXPECT_EQ(outcome(find_type_reader("ContentBlock")->read(Json::parse(R"({"type":"text","text":"x"})"))),
            R"({"type":"text","text":"x"})");
}

// Open unions with a catch-all branch: unknown tags keep their payload; a known tag with a bad
// payload must not slip into the catch-all (`not`).
TEST(SchemaReader, CatchAllBranchKeepsPayloadButNotForKnownTags) {
  const TypeReader* reader = find_type_reader("ElicitationPropertySchema");
  ASSERT_NE(reader, nullptr);
  // An unknown tag such as x-custom falls into the catch-all branch and keeps its whole payload,
  // foo included.
  EXPECT_EQ(outcome(reader->read(Json::parse(R"({"type":"x-custom","foo":[1]})"))), R"({"type":"x-custom","foo":[1]})");
  // A known tag reads through its own branch, which drops the unknown key bogus.
  EXPECT_EQ(outcome(reader->read(Json::parse(R"({"type":"boolean","title":"T","bogus":1})"))),
            R"({"type":"boolean","title":"T"})");
  // A known tag with an invalid payload, here minLength -1, is kept out of the catch-all by its
  // `not` and matches no variant.
  EXPECT_EQ(outcome(reader->read(Json::parse(R"({"type":"string","minLength":-1})"))),
            "error: did not match any variant of `ElicitationPropertySchema`");
}

TEST(SchemaReader, ReadersAreSafeToUseFromManyThreads) {
  // The input is already in the shape the reader writes, so each outcome must equal its own dump.
  const Json chunk = Json::parse(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}})");
  std::vector<std::thread> threads;
  std::vector<std::string> outcomes(4);
  for (std::size_t i = 0; i < outcomes.size(); ++i)
    threads.emplace_back([&, i] {
      // Four threads read the same const input 100 times each; each writes only its own slot of
      // outcomes, and the slots are checked only after every join.
      for (int n = 0; n < 100; ++n) outcomes[i] = outcome(read_acp(AcpType::SessionNotification, chunk));
    });
  for (auto& thread : threads) thread.join();
  for (const auto& text : outcomes) EXPECT_EQ(text, chunk.dump());
}

struct ConfigCase {
  const char* value;
  // The param value is the config option value as the client gives it.
  const char* expected;  // the set_config_option params, or the error text
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.value; }

class ConfigValue : public testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigValue, BecomesSetConfigOptionParams) {
  const ConfigCase& c = GetParam();
  // The request is built for session "s1" and config "model", whatever the value holds.
  auto request = SetSessionConfigOptionRequest::with_value("s1", "model", Json::parse(c.value));
  // to_json is called on the moved request, and errors render with the same "error: " prefix as
  // outcome.
  EXPECT_EQ(request ? std::move(*request).to_json().dump() : "error: " + request.error().render(), c.expected);
}

// A known type holds the value to its kind, so boolean with "slow" fails; an unknown type such as
// "future", or a non-string type such as 7, is dropped and the value is kept as an id; sessionId
// and extra keys in the value are ignored; a non-object fails; and a numeric or missing value
// matches no variant.
INSTANTIATE_TEST_SUITE_P(
    SessionConfigOptionValue, ConfigValue,
    testing::Values(
        ConfigCase{R"({"value":"fast"})", R"({"sessionId":"s1","configId":"model","value":"fast"})"},
        ConfigCase{R"({"value":true,"type":"boolean"})",
                   R"({"sessionId":"s1","configId":"model","type":"boolean","value":true})"},
        // Only a type this protocol does not know falls back to a value id; a known one holds.
        ConfigCase{R"({"type":"future","value":"on"})", R"({"sessionId":"s1","configId":"model","value":"on"})"},
        ConfigCase{R"({"type":"boolean","value":"slow"})", "error: expected boolean, found string at value"},
        ConfigCase{R"({"type":"boolean"})", "error: missing field `value`"},
        ConfigCase{R"({"type":7,"value":"on"})", R"({"sessionId":"s1","configId":"model","value":"on"})"},
        ConfigCase{R"({"value":"x","sessionId":"other","extra":1})",
                   R"({"sessionId":"s1","configId":"model","value":"x"})"},
        ConfigCase{R"("fast")", "error: expected object, found string"},
        ConfigCase{R"(true)", "error: expected object, found boolean"},
        ConfigCase{R"({"value":5})", "error: did not match any variant of `SessionConfigOptionValue`"},
        ConfigCase{R"({})", "error: did not match any variant of `SessionConfigOptionValue`"}));

TEST(SchemaReader, ConfigValueAloneHasOnlyItsFields) {
  // Read alone, the value keeps only type and value, type first, with no sessionId or configId.
  EXPECT_EQ(outcome(read_session_config_option_value(Json::parse(R"({"value":false,"type":"boolean"})"))),
            R"({"type":"boolean","value":false})");
}

}  // namespace
}  // namespace teskel::acp
