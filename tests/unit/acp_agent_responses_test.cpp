/*
 * Checks that answers from the agent are read into typed responses, or fail with a message naming
 * the field at fault. `outcome` parses the text and runs `Response::read`. It turns either the
 * read value, through a describe function, or the rendered error into one string, so each case is
 * a single comparison. `describe_init` and `describe_list` reduce the fields the driver decides by
 * to short text. The second test checks that the capabilities kept as JSON are the completed form,
 * with defaults filled in.
 */
#include "acp/agent_responses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teskel::acp {
namespace {

// `read` returns an expected-like result: on success the describer gets the value, and on failure
// the text is "error: " followed by `render()`.
template <class Response, class Describe>
std::string outcome(const char* result, Describe describe) {
  auto response = Response::read(Json::parse(result));
  return response ? describe(*response) : "error: " + response.error().render();
}

// Only the flags that are set are listed, always in the order load, image, list, resume, delete.
// In the second case `"resume":null` leaves `session_resume` unset, so the output reads "load
// image list delete" with no "resume".
std::string describe_init(const InitializeResponse& r) {
  const AgentCapabilities& c = r.agent_capabilities;
  std::string flags;
  // The first element's `std::pair{...}` fixes the type as a pair of bool and `const char*`, and
  // the braced entries after it convert to that type.
  for (const auto& [set, name] : {std::pair{c.load_session, "load"},
                                  {c.prompt_image, "image"},
                                  {c.session_list, "list"},
                                  {c.session_resume, "resume"},
                                  {c.session_delete, "delete"}}) {
    if (set) flags += std::string(" ") + name;
  }
  // A missing agent name prints as "-", and the auth methods are dumped as JSON; with none given
  // they dump as `[]`.
  return "v" + std::to_string(r.protocol_version) + " " + r.agent_name.value_or("-") + flags + " auth " +
         r.auth_methods.dump();
}

// A `nextCursor` of null reads as absent, so the output shows "-", as in the "[] next -" case.
std::string describe_list(const ListSessionsResponse& r) {
  return r.sessions.dump() + " next " + r.next_cursor.value_or("-");
}

TEST(AgentResponses, ReadIntoWhatTheDriverDecidesBy) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // Notable rows: 70000 does not fit the uint16 protocol version, and the error names the path
  // `protocolVersion`. An empty object fails on the missing `sessionId`. Both a null `modes` and
  // an absent `configOptions` dump as null. A delete answer of plain null still reads.
  const Case cases[] = {
      {outcome<InitializeResponse>(R"({"protocolVersion":1})", describe_init), "v1 - auth []"},
      {outcome<InitializeResponse>(
           R"({"protocolVersion":1,"agentInfo":{"name":"a","version":"2"},"authMethods":[{"id":"x","name":"X"}],)"
           R"("agentCapabilities":{"loadSession":true,"promptCapabilities":{"image":true},)"
           R"("sessionCapabilities":{"list":{},"resume":null,"delete":{}}}})",
           describe_init),
       R"(v1 a load image list delete auth [{"id":"x","name":"X"}])"},
      {outcome<InitializeResponse>(R"({"protocolVersion":70000})", describe_init),
       "error: integer 70000 out of range for uint16 at protocolVersion"},
      {outcome<ListSessionsResponse>(R"({"sessions":[{"sessionId":"s1","cwd":"/w"}],"nextCursor":"c2"})",
                                     describe_list),
       R"([{"sessionId":"s1","cwd":"/w"}] next c2)"},
      {outcome<ListSessionsResponse>(R"({"sessions":[],"nextCursor":null})", describe_list), "[] next -"},
      {outcome<NewSessionResponse>(R"({"sessionId":"s9","modes":null})",
                                   [](const NewSessionResponse& r) {
                                     return r.session_id + " " + r.setup.config_options.dump() + " " +
                                            r.setup.modes.dump();
                                   }),
       "s9 null null"},
      {outcome<NewSessionResponse>("{}", [](const NewSessionResponse& r) { return r.session_id; }),
       "error: missing field `sessionId`"},
      {outcome<PromptResponse>(R"({"stopReason":"end_turn"})",
                               [](const PromptResponse& r) { return r.stop_reason + " " + r.usage.dump(); }),
       "end_turn null"},
      {outcome<DeleteSessionResponse>("null", [](const DeleteSessionResponse&) { return std::string("read"); }),
       "read"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// Only `loadSession` is given, yet the kept JSON holds every known capability group with false or
// empty defaults, so what is relayed is the completed object rather than the raw input.
TEST(AgentResponses, CapabilitiesAreRelayedAsTheyWereRead) {
  auto init =
      InitializeResponse::read(Json::parse(R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true}})"));
  // ASSERT stops the test before the failed result is dereferenced, and the rendered error
  // explains why.
  ASSERT_TRUE(init) << init.error().render();
  EXPECT_EQ(init->agent_capabilities.json.dump(),
            R"({"loadSession":true,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},)"
            R"("mcpCapabilities":{"http":false,"sse":false,"acp":false},"sessionCapabilities":{},"auth":{}})");
}

}  // namespace
}  // namespace teskel::acp
