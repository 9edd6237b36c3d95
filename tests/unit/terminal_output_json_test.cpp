#include "client_io/terminal_output_json.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client_io/client_handlers.hpp"
#include "core/utf8.hpp"
#include "json/value.hpp"

namespace teskel::client_io {
namespace {

/// The answer as the JSON library writes it: the output copied out, made valid, put in a JSON
/// value and written whole.
std::string reference(const OutputBuffer& output, const std::optional<TerminalExitStatus>& status) {
  teskel::json::Json answer = teskel::json::Json::object();
  answer["output"] = core::utf8_lossy(output.snapshot().text());
  answer["truncated"] = output.truncated();
  if (status) answer["exitStatus"] = to_json(*status);
  return answer.dump();
}

/// The answer as its pieces of `piece_bytes` make it; each piece is checked against the most that
/// its bytes may grow to once escaped.
std::string in_pieces(const OutputBuffer& output, const std::optional<TerminalExitStatus>& status,
                      std::size_t piece_bytes) {
  TerminalOutputPieces pieces(output.snapshot(), status);
  std::string json;
  for (std::string piece; !(piece = pieces.next(piece_bytes)).empty();) {
    // Six characters for a control byte; a character longer than the piece goes whole.
    EXPECT_LE(piece.size(), 6 * std::max<std::size_t>(piece_bytes, 4) + 100);
    json += piece;
  }
  EXPECT_EQ(pieces.next(piece_bytes), "");
  return json;
}

TEST(TerminalOutputJson, WritesWhatTheJsonWriterWritesAlsoAcrossBlocksAndPieces) {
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
      const std::string expected = reference(output, status);
      for (const std::size_t piece_bytes : {1UL, 2UL, 3UL, 4UL, 5UL, 7UL, 4096UL}) {
        ASSERT_EQ(in_pieces(output, status, piece_bytes), expected)
            << "limit " << limit << " round " << round << " piece " << piece_bytes << " bytes "
            << ::testing::PrintToString(output.snapshot().text());
      }
    }
  }
}

TEST(TerminalOutputJson, ALargeOutputIsWrittenInPiecesOfBoundedSizeWhileTheTerminalGoesOn) {
  OutputBuffer output(3 * 64 * 1024 + 5);
  const std::string line = "line \"quoted\"\tand é\x01\n";
  while (output.size() < output.limit()) output.append(line);
  const std::string expected = reference(output, std::nullopt);
  TerminalOutputPieces pieces(output.snapshot(), std::nullopt);
  std::string json;
  for (std::string piece; !(piece = pieces.next(1000)).empty();) {
    EXPECT_LE(piece.size(), 6 * 1000 + 100);
    json += piece;
    output.append(line + "\xff");  // the terminal writes on; the answer keeps what was asked for
  }
  EXPECT_EQ(json, expected);
}

}  // namespace
}  // namespace teskel::client_io
