#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client_io/client_handlers.hpp"
#include "client_io/terminal_output_json.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace teskel::client_io {
namespace {

/// The answer as it was built before: the output copied out, made valid, put in a JSON value and
/// written by the JSON library.
std::string reference(const OutputBuffer& output, const std::optional<TerminalExitStatus>& status) {
  teskel::core::Json answer = teskel::core::Json::object();
  answer["output"] = core::utf8_lossy(output.snapshot());
  answer["truncated"] = output.truncated();
  if (status) answer["exitStatus"] = to_json(*status);
  return answer.dump();
}

TEST(TerminalOutputJson, WritesWhatTheJsonWriterWritesAlsoAcrossBlocks) {
  // Pieces that exercise every escape and every kind of broken sequence; small limits make the
  // ring wrap so that sequences run across its blocks.
  const std::vector<std::string> pieces = {"a",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\b",
                                           "\f",
                                           "\n",
                                           "\r",
                                           "\t",
                                           std::string(1, '\0'),
                                           "\x01",
                                           "\x1f",
                                           "\x7f",
                                           "é",
                                           "€",
                                           "😀",
                                           "\xc3",
                                           "\xe2\x82",
                                           "\xf0\x9f\x98",
                                           "\xff",
                                           "\xc0\xaf",
                                           "\xed\xa0\x80",
                                           "\x80",
                                           "\xf4\x90\x80\x80"};
  std::mt19937 random(12345);
  for (const std::size_t limit : {0UL, 1UL, 2UL, 3UL, 5UL, 7UL, 16UL, 100UL}) {
    for (int round = 0; round < 200; ++round) {
      OutputBuffer output(limit);
      const int appends = static_cast<int>(random() % 12);
      for (int i = 0; i < appends; ++i) {
        std::string chunk;
        for (unsigned k = random() % 4; k-- > 0;) chunk += pieces[random() % pieces.size()];
        output.append(chunk);
      }
      const std::optional<TerminalExitStatus> status =
          round % 3 == 0 ? std::nullopt
                         : std::optional(round % 3 == 1 ? TerminalExitStatus{0, std::nullopt}
                                                        : TerminalExitStatus{std::nullopt, std::string("9")});
      ASSERT_EQ(terminal_output_json(output, status), reference(output, status))
          << "limit " << limit << " round " << round;
    }
  }
}

TEST(TerminalOutputJson, ALargeOutputIsWrittenIntoOneAllocationOfItsExactSize) {
  OutputBuffer output(3 * 64 * 1024 + 5);
  const std::string line = "line \"quoted\"\tand é\n";
  while (output.size() < output.limit()) output.append(line);
  const std::string json = terminal_output_json(output, std::nullopt);
  EXPECT_EQ(json, reference(output, std::nullopt));
  EXPECT_EQ(json.capacity(), json.size());
}

}  // namespace
}  // namespace teskel::client_io
