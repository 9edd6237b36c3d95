// The permission broker on its own: a question that the extension cannot be asked.
#include "client_io/permission_broker.hpp"

#include <gtest/gtest.h>

#include "loop_runner.hpp"

namespace teskel::client_io {
namespace {

using Json = teskel::json::Json;

TEST(PermissionBroker, QuestionThatCannotBeAskedIsCancelledAndLeftClosed) {
  std::optional<PermissionQuestion> asked;
  // The callback receives each question the broker builds. Returning false reports that the
  // question could not be delivered, so the broker must settle the request without an answer from
  // the extension.
  PermissionBroker broker([&asked](PermissionQuestion question) {
    asked = std::move(question);
    return false;  // the extension's output is closed
  });
  const Json request = Json::parse(R"({"sessionId":"s1","toolCall":{"toolCallId":"t1"},)"
                                   R"("options":[{"optionId":"a","name":"A","kind":"allow_once"}]})");
  boost::asio::io_context io;
  Json answer;
  // The question that could not be asked must still end the request: the broker gives the
  // cancelled outcome instead of waiting for a resolve that cannot come.
  testing::run_on_loop(io, [&](auto) -> boost::asio::awaitable<void> { answer = co_await broker.request(request); });
  EXPECT_EQ(answer.dump(), R"({"outcome":{"outcome":"cancelled"}})");
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(asked->tool_call.dump(), R"({"toolCallId":"t1"})");
  EXPECT_EQ(asked->options.dump(), R"([{"optionId":"a","name":"A","kind":"allow_once"}])");
  // No pending entry may outlive the failed delivery, so a later answer with option a for the same
  // request id is refused.
  EXPECT_FALSE(broker.resolve(asked->request_id, "a"));
}

}  // namespace
}  // namespace teskel::client_io
