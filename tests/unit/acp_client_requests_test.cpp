/*
 * Checks that requests the agent sends to the host (file reads and writes, terminal calls, session
 * updates) are read from their params into typed values, or fail with an error naming the field.
 * `outcome` runs the type's `read` on parsed params and reduces either the value or the rendered
 * error to one string per case. `describe_read` and `describe_create` flatten the optional and
 * list fields so they can be compared as text. The second test checks that relayed calls keep the
 * params JSON they were read from, and that a permission request missing its other fields does not
 * read.
 */
#include "acp/client_requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teskel::acp {
namespace {

/// A read request in a few words, or "error: " and the reader's message.
template <class Request, class Describe>
std::string outcome(const char* params, Describe describe) {
  auto request = Request::read(Json::parse(params));
  return request ? describe(*request) : "error: " + request.error().render();
}

// An empty optional prints as "-" and a set one prints in decimal; the first case shows a limit of
// 4294967295 is read in full.
std::string optional_number(const auto& value) { return value ? std::to_string(*value) : "-"; }

std::string describe_read(const ReadTextFileRequest& r) {
  return r.path + " line " + optional_number(r.line) + " limit " + optional_number(r.limit);
}

// Each arg is wrapped in brackets so that one holding a space ("exit 3") stays a single item. Env
// entries print in the order given, so an empty value shows as "B=".
std::string describe_create(const CreateTerminalRequest& r) {
  std::string text = r.command;
  for (const auto& arg : r.args) text += " [" + arg + "]";
  for (const auto& [name, value] : r.env) text += " " + name + "=" + value;
  return text + " in " + r.cwd.value_or("-") + " limit " + optional_number(r.output_byte_limit);
}

// The rows show that an unknown member ("x") is ignored, that a null line reads as none, and that
// a wrong type fails with the member's name as its path. A top-level null fails as "expected
// object, found null".
TEST(ClientRequests, ReadIntoTheirValuesOnceThroughTheSchema) {
  struct Case {
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {outcome<ReadTextFileRequest>(R"({"sessionId":"s","path":"/w/a","line":2,"limit":4294967295})", describe_read),
       "/w/a line 2 limit 4294967295"},
      {outcome<ReadTextFileRequest>(R"({"sessionId":"s","path":"/w/a","line":null,"x":1})", describe_read),
       "/w/a line - limit -"},
      {outcome<ReadTextFileRequest>(R"({"sessionId":"s","path":7})", describe_read),
       "error: expected string, found integer at path"},
      // The schema lets an unreadable line fall back to none.
      {outcome<ReadTextFileRequest>(R"({"sessionId":"s","path":"/w/a","line":4294967296})", describe_read),
       "/w/a line - limit -"},
      {outcome<ReadTextFileRequest>("null", describe_read), "error: expected object, found null"},
      {outcome<WriteTextFileRequest>(R"({"sessionId":"s","path":"/w/b","content":"x\n"})",
                                     [](const WriteTextFileRequest& r) { return r.path + " <" + r.content + ">"; }),
       "/w/b <x\n>"},
      {outcome<CreateTerminalRequest>(
           R"({"sessionId":"s","command":"sh","args":["-c","exit 3"],"env":[{"name":"A","value":"1"},)"
           R"({"name":"B","value":""}],"cwd":"/w/sub","outputByteLimit":10})",
           describe_create),
       "sh [-c] [exit 3] A=1 B= in /w/sub limit 10"},
      {outcome<CreateTerminalRequest>(R"({"sessionId":"s","command":"pwd"})", describe_create), "pwd in - limit -"},
      {outcome<CreateTerminalRequest>(R"({"sessionId":"s","command":["pwd"]})", describe_create),
       "error: expected string, found array at command"},
      {outcome<KillTerminalRequest>(R"({"sessionId":"s","terminalId":"t1"})",
                                    [](const KillTerminalRequest& r) { return r.terminal_id; }),
       "t1"},
      {outcome<TerminalOutputRequest>(R"({"sessionId":"s"})",
                                      [](const TerminalOutputRequest& r) { return r.terminal_id; }),
       "error: missing field `terminalId`"},
  };
  // Every row is checked even after one fails.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

// The unknown member "x" is dropped from the kept params, while the `update` object is kept
// exactly as it came; that is why the expected dump is the input without "x".
TEST(ClientRequests, RelayedCallsKeepTheirReadJson) {
  const std::string update_json = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hi"}})";
  auto update = SessionNotification::read(Json::parse(R"({"sessionId":"s1","update":)" + update_json + R"(,"x":1})"));
  ASSERT_TRUE(update) << update.error().render();
  EXPECT_EQ(update->params.dump(), R"({"sessionId":"s1","update":)" + update_json + "}");
  // A permission request carrying only a session id fails to read, so the result converts to
  // false.
  EXPECT_FALSE(RequestPermissionRequest::read(Json::parse(R"({"sessionId":"s1"})")));
}

}  // namespace
}  // namespace teskel::acp
