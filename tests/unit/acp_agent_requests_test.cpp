/*
 * Checks that each request the host sends to the agent turns into its method name and a params
 * object whose members come in a fixed order, with unset optional members left out. The `wire`
 * helper joins the type's static `method` and the dumped JSON into one string, so a single
 * comparison covers both. Each `Case` pairs that string with the text expected on the wire. The
 * loop compares every row, so one mismatch still lets the others report.
 */
#include "acp/agent_requests.hpp"

#include <gtest/gtest.h>

#include <string>

namespace teskel::acp {
namespace {

// The request is taken by value so that `to_json` can be called on it as an rvalue; joining the
// method name and the params with a space gives one string per case.
template <class Request>
std::string wire(Request request) {
  return std::string(Request::method) + " " + std::move(request).to_json().dump();
}

// The rows show several rules. A session/list without a cursor drops the member entirely. An empty
// prompt still writes `"prompt":[]`. New and load add an empty `mcpServers` array but resume does
// not. The config option's value object is merged into params beside `sessionId` and `configId`.
TEST(AgentRequests, WriteTheirParamsInOrderLeavingAbsentMembersOut) {
  struct Case {
    std::string got;
    std::string expected;
  };
  // The image block is placed in the prompt as given, so its members come out in the same order
  // they were parsed in.
  const Json image = Json::parse(R"({"type":"image","mimeType":"image/png","data":"AA=="})");
  const Case cases[] = {
      {wire(InitializeRequest{.client_name = "host", .client_version = "1.2.3"}),
       R"(initialize {"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},)"
       R"("terminal":true,"auth":{"terminal":true}},"clientInfo":{"name":"host","version":"1.2.3"}})"},
      {wire(AuthenticateRequest{.method_id = "login"}), R"(authenticate {"methodId":"login"})"},
      {wire(NewSessionRequest{.cwd = "/w"}), R"(session/new {"cwd":"/w","mcpServers":[]})"},
      {wire(LoadSessionRequest{.session_id = "s1", .cwd = "/w"}),
       R"(session/load {"sessionId":"s1","cwd":"/w","mcpServers":[]})"},
      {wire(ResumeSessionRequest{.session_id = "s1", .cwd = "/w"}), R"(session/resume {"sessionId":"s1","cwd":"/w"})"},
      {wire(ListSessionsRequest{.cwd = "/w", .cursor = std::nullopt}), R"(session/list {"cwd":"/w"})"},
      {wire(ListSessionsRequest{.cwd = "/w", .cursor = "c2"}), R"(session/list {"cwd":"/w","cursor":"c2"})"},
      {wire(DeleteSessionRequest{.session_id = "s1"}), R"(session/delete {"sessionId":"s1"})"},
      {wire(SetSessionConfigOptionRequest{
           .session_id = "s1", .config_id = "mode", .value = Json::parse(R"({"type":"boolean","value":true})")}),
       R"(session/set_config_option {"sessionId":"s1","configId":"mode","type":"boolean","value":true})"},
      {wire(PromptRequest{.session_id = "s1", .prompt = {Json::parse(R"({"type":"text","text":"hi"})"), image}}),
       R"(session/prompt {"sessionId":"s1","prompt":[{"type":"text","text":"hi"},)"
       R"({"type":"image","mimeType":"image/png","data":"AA=="}]})"},
      {wire(PromptRequest{.session_id = "s1", .prompt = {}}), R"(session/prompt {"sessionId":"s1","prompt":[]})"},
      {wire(CancelNotification{.session_id = "s1"}), R"(session/cancel {"sessionId":"s1"})"},
  };
  // EXPECT rather than ASSERT, so a mismatch in one row does not hide the rows after it.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
}  // namespace teskel::acp
