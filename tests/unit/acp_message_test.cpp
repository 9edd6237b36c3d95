/*
 * Unit tests for the ACP message layer: the text and codes of protocol errors, parsing one
 * JSON-RPC line with its depth limit and raw id capture, lenient reading of error objects, writing
 * compact newline-ended messages, and the LineBuffer that cuts a byte stream into lines under a
 * size cap. The parse tests check both the parsed value and the id text the parser reports, and
 * compare that text back against Json::parse of it. The split helper drives LineBuffer through the
 * cycle the buffer expects: free_space, copy, commit, take_lines, and finish once the input ends.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "acp/line_buffer.hpp"
#include "acp/message.hpp"
#include "acp/protocol_error.hpp"
#include "acp/request_failure.hpp"
#include "acp/responder.hpp"

namespace teskel::acp {
namespace {

// text() gives the message alone, or the code when the message is empty, followed by ": " and the
// data dumped with two-space indentation whenever data is present, even a null one as in the last
// row.
TEST(ProtocolError, Text) {
  struct Case {
    ProtocolError error;
    std::string text;
  };
  // The row with quotes, a newline, a slash and é shows the data dumped as JSON: quotes and
  // newline are escaped, while the slash and the non-ASCII letter stay as written.
  const std::vector<Case> cases = {
      {ProtocolError::internal_error(), "Internal error"},
      {{-32000, "", std::nullopt}, "-32000"},
      {ProtocolError::internal_error().with_data(Json("a \"b\"\n/é")), "Internal error: \"a \\\"b\\\"\\n/é\""},
      {{7, "", Json::object({{"k", 1}, {"a", {true}}})}, "7: {\n  \"k\": 1,\n  \"a\": [\n    true\n  ]\n}"},
      {{1, "m", Json()}, "m: null"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // The named factories carry the standard JSON-RPC codes -32601 and -32602 and no data.
  EXPECT_EQ(ProtocolError::method_not_found(), (ProtocolError{-32601, "Method not found", std::nullopt}));
  EXPECT_EQ(ProtocolError::invalid_params(), (ProtocolError{-32602, "Invalid params", std::nullopt}));
}

TEST(ProtocolError, ErrorAnswerCarriesOnlyTheOutermostMessage) {
  // Only the outermost context, "reading /w/a.txt", becomes the data of an internal error; the
  // inner "No such file" is not carried.
  const auto answer = error_answer(core::Error("No such file").context("reading /w/a.txt"));
  EXPECT_EQ(answer, ProtocolError::internal_error().with_data(Json("reading /w/a.txt")));
  // An answered failure reads as its error's message alone, with no code in front.
  EXPECT_EQ(RequestFailure::deadline_elapsed().text(), "deadline has elapsed");
  EXPECT_EQ(RequestFailure::answered({5, "no", std::nullopt}).text(), "no");
}

TEST(Message, ParseRefusesGarbageTrailingTextAndDeepNesting) {
  Json value;
  // Whitespace around the object is accepted, and the dump shows the value compacted.
  EXPECT_TRUE(parse_message(R"( {"a":[1,{"b":null}]} )", value));
  EXPECT_EQ(value.dump(), R"({"a":[1,{"b":null}]})");
  // Refused in turn: empty input, an unclosed object, two values on one line, a cut-off literal,
  // and a string holding a byte that is not valid UTF-8.
  for (const std::string bad : {"", "{", "{} {}", "nul", "\"\xff\""}) EXPECT_FALSE(parse_message(bad, value)) << bad;
  // Exactly max_message_depth nested arrays parse, and one more level is refused; a million open
  // brackets, both too deep and unclosed, must also come back false.
  EXPECT_TRUE(parse_message(std::string(max_message_depth, '[') + std::string(max_message_depth, ']'), value));
  EXPECT_FALSE(parse_message(std::string(max_message_depth + 1, '[') + std::string(max_message_depth + 1, ']'), value));
  EXPECT_FALSE(parse_message(std::string(1'000'000, '['), value));
}

TEST(Message, ParseGivesTheIdAsWritten) {
  const struct {
    const char* line;
    const char* id_text;
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"m"})", "123456789012345678901234567890"},
      {R"({"id" : 1.50 ,"method":"m"})", "1.50"},
      {R"({"id":-0})", "-0"},
      {R"({"id":"\u0041\/"})", R"("\u0041\/")"},
      {R"({"id":{"a" : [1, 2]}})", R"({"a" : [1, 2]})"},
      {R"({"id":1,"params":{"id":2},"id":3})", "3"},  // the last one, as the value read is the last one
      {R"({"params":{"id":2}})", ""},                 // only the outermost object's member counts
      {R"([{"id":2}])", ""},
  };
  for (const auto& row : rows) {
    Json value;
    std::string_view id_text = "unset";
    // id_text starts as "unset", so each row also shows that parse_message overwrites it, with an
    // empty view when there is no top-level id.
    ASSERT_TRUE(parse_message(row.line, value, id_text)) << row.line;
    EXPECT_EQ(id_text, row.id_text) << row.line;
    // The raw text must parse back to the stored id; for example "1.50" and 1.5 compare equal as
    // numbers.
    if (!id_text.empty()) {
      EXPECT_EQ(Json::parse(id_text), value["id"]) << row.line;
    }
  }
}

TEST(Message, ParseTakesAnIdNumberOfAnySizeOnlyWhenAsked) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    const char* line;
    std::optional<double> id;  // the id read when a number of any size is taken; nullopt: refused
    const char* id_text;
  } rows[] = {
      {R"({"jsonrpc":"2.0","id":1E400,"method":"m"})", inf, "1E400"},
      {R"({"id" : -1e+400 })", -inf, "-1e+400"},
      {R"({"id":1,"id":1e400})", inf, "1e400"},
      {R"({"id":1e400,"params":{"id":1e400}})", std::nullopt, ""},  // only the id may be any number
      {R"({"id":[1e400]})", std::nullopt, ""},
      {R"({"params":{"id":1e400}})", std::nullopt, ""},
  };
  for (const auto& row : rows) {
    Json value;
    std::string_view id_text = "unset";
    // The default mode refuses every row, since each holds a number too large for a double.
    EXPECT_FALSE(parse_message(row.line, value, id_text)) << row.line;
    // With IdNumbers::any_size only the top-level id may overflow: 1E400 becomes +infinity and
    // -1e+400 becomes -infinity, while id_text keeps the digits as written; any overflow
    // elsewhere, even next to an overflowing id, still refuses the line.
    const bool read = parse_message(row.line, value, id_text, IdNumbers::any_size);
    ASSERT_EQ(read, row.id.has_value()) << row.line;
    if (!read) continue;
    EXPECT_EQ(id_text, row.id_text) << row.line;
    EXPECT_EQ(value["id"].get<double>(), *row.id) << row.line;
  }
  // Numbers that a double holds read as they always do.
  Json value;
  std::string_view id_text;
  // -1e-400 lies below the smallest double and is taken as -0.0, not treated as out of range.
  ASSERT_TRUE(parse_message(R"({"id":-1e-400})", value, id_text, IdNumbers::any_size));
  EXPECT_EQ(value, Json::parse(R"({"id":-0.0})"));
}

TEST(Message, ReadsErrorObjectsLeniently) {
  // A well-formed object with null data gives no data at all.
  EXPECT_EQ(read_error_object(Json::parse(R"({"code":-32000,"message":"Authentication required","data":null})")),
            (ProtocolError{-32000, "Authentication required", std::nullopt}));
  // An out-of-range code and a non-string message fall back to -32603 and an empty message, while
  // the array data is kept.
  EXPECT_EQ(read_error_object(Json::parse(R"({"code":99999999999,"message":5,"data":[1]})")),
            (ProtocolError{-32603, "", Json::array({1})}));
  // A value that is not an object still yields an internal-error code, with an empty message and
  // no data.
  EXPECT_EQ(read_error_object(Json("x")), (ProtocolError{-32603, "", std::nullopt}));
}

TEST(Message, WritesCompactLinesWithBrokenUtf8Replaced) {
  // Each append writes one compact line ending in "\n", with "jsonrpc" first; a RequestId holds
  // raw id text, so "\"abc\"" is written as a string, "7" as a number and an empty one as null;
  // the 0xff byte in the data comes out as U+FFFD, and an error without data has no "data" key.
  std::string out;
  append_request(out, 3, "session/new", Json::object({{"cwd", "/w"}}));
  append_notification(out, "session/cancel", Json::object({{"sessionId", "s"}}));
  append_result(out, RequestId{R"("abc")"}, Json());
  append_error(out, RequestId{"7"}, ProtocolError::internal_error().with_data(Json("bad \xff")));
  append_error(out, RequestId{}, ProtocolError::invalid_request());
  EXPECT_EQ(out,
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"session/new\",\"params\":{\"cwd\":\"/w\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":\"abc\",\"result\":null}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32603,\"message\":\"Internal error\",\"data\":\"bad "
            "\xEF\xBF\xBD\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32600,\"message\":\"Invalid Request\"}}\n");
}

/// Feeds `input` to a line buffer in chunks of `chunk` bytes; collects the lines, or "!" on overflow.
std::vector<std::string> split(const std::string& input, std::size_t chunk, std::size_t cap) {
  LineBuffer buffer(cap);
  std::vector<std::string> lines;
  // Each round copies at most chunk bytes, limited by the room the buffer offers and the input
  // left, and commit makes them readable; take_lines hands over every complete line and returns
  // false once a line passes the cap, which is recorded as "!" and ends the feed.
  for (std::size_t at = 0; at < input.size();) {
    auto space = buffer.free_space();
    const std::size_t n = std::min({chunk, space.size(), input.size() - at});
    input.copy(space.data(), n, at);
    at += n;
    buffer.commit(n);
    if (!buffer.take_lines([&](std::string_view line) { lines.emplace_back(line); })) {
      lines.emplace_back("!");
      return lines;
    }
  }
  // finish gives back the last line when it has no newline.
  if (auto last = buffer.finish()) lines.emplace_back(*last);
  return lines;
}

TEST(LineBuffer, SplitsAcrossChunksWithinTheCap) {
  const std::string long_line(200'000, 'x');
  // The input mixes CRLF, an empty line, a line exactly at the 200'000-byte cap and a final
  // "last\r"; the "\r" is dropped both before a newline and at the end, and every chunk size, from
  // 1 byte to more than the whole input, gives the same lines.
  const std::string input = "a\r\n\nbc\n" + long_line + "\nlast\r";
  const std::vector<std::string> expected = {"a", "", "bc", long_line, "last"};
  for (std::size_t chunk : {1, 3, 4096, 1'000'000}) {
    EXPECT_EQ(split(input, chunk, 200'000), expected) << chunk;
  }
  // One byte over the cap fails, also when the line's end has not arrived yet.
  EXPECT_EQ(split("ok\n" + std::string(11, 'y') + "\nz\n", 5, 10), (std::vector<std::string>{"ok", "!"}));
  // With a cap of 10, eleven 'y's fail before their newline arrives, so "z" is never reached.
  EXPECT_EQ(split("ok\n" + std::string(11, 'y'), 4, 10), (std::vector<std::string>{"ok", "!"}));
  // A line of exactly the cap is accepted; the newline after it does not count against the cap.
  EXPECT_EQ(split(std::string(10, 'y') + "\n", 4, 10), (std::vector<std::string>{std::string(10, 'y')}));
}

TEST(LineBuffer, GivesBackTheRoomOfALongLineAndKeepsTheLineBegunBehindIt) {
  // Two 3'000'000-byte lines under a 4'000'000 cap, with a 40'000-byte line between them, check
  // that lines stay whole as the buffer grows and gives room back; one chunk size sits just past
  // the first line's length.
  const std::string long_line(3'000'000, 'x');
  const std::string next(40'000, 'n');
  const std::string input = long_line + "\n" + next + "\n" + long_line + "\nz";
  const std::vector<std::string> expected = {long_line, next, long_line, "z"};
  for (std::size_t chunk : {4096, 3'000'010, 10'000'000}) {
    EXPECT_EQ(split(input, chunk, 4'000'000), expected) << chunk;
  }

  LineBuffer buffer(4'000'000);
  std::size_t lines = 0;
  const std::string read = long_line + "\nhalf";
  for (std::size_t at = 0; at < read.size();) {
    auto space = buffer.free_space();
    const std::size_t n = std::min(space.size(), read.size() - at);
    read.copy(space.data(), n, at);
    at += n;
    buffer.commit(n);
    // Under a 4'000'000 cap the 3'000'000-byte line never overflows, so every round must succeed.
    ASSERT_TRUE(buffer.take_lines([&](std::string_view) { ++lines; }));
  }
  EXPECT_EQ(lines, 1U);
  // After the long line is taken, the room is back to 64 KiB less the four bytes of "half" still
  // held for the next line.
  EXPECT_EQ(buffer.free_space().size(), 64U * 1024 - 4);
  EXPECT_EQ(buffer.finish(), "half");
}

}  // namespace
}  // namespace teskel::acp
