/*
 * Tests scan_text_file and append_escaped_piece. scan_text_file picks a window of whole lines from
 * a descriptor, given a 1-based start line and a line count, and returns its byte range.
 * append_escaped_piece writes a range as JSON string text, a piece at a time. Both are checked
 * against plain substrings and the nlohmann writer, using piece sizes from 1 byte up so that lines
 * and multibyte characters are split across reads. Each input is a TempFile, which is unlinked at
 * once and reachable only through its descriptor.
 */
#include "client_io/text_file_lines.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace teskel::client_io {
namespace {

/// A file holding `content`, removed at once: only its descriptor names it.
class TempFile {
 public:
  explicit TempFile(std::string_view content) {
    std::string pattern = ::testing::TempDir() + "teskel-lines-XXXXXX";
    // mkstemp creates and opens the file and fills in the XXXXXX. The name is unlinked right away,
    // so nothing is left behind once the file closes.
    fd_ = ::mkstemp(pattern.data());
    EXPECT_GE(fd_, 0);
    ::unlink(pattern.c_str());
    EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  }
  ~TempFile() { ::close(fd_); }
  // Copying is deleted so that the descriptor is closed exactly once.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

/// The escaped text of [range) as the pieces of `piece_bytes` make it.
std::string escape_in_pieces(int fd, FileRange range, std::size_t piece_bytes) {
  // Each call appends the escaped text of up to piece_bytes file bytes from `offset` and returns
  // how many bytes it consumed. A return of 0 ends the loop, and so does an error, after recording
  // a failure.
  std::string out;
  for (std::uint64_t offset = range.begin;;) {
    auto took = append_escaped_piece(fd, offset, range.end, piece_bytes, out);
    EXPECT_TRUE(took.has_value());
    if (!took || *took == 0) return out;
    offset += *took;
  }
}

/// The JSON writer's string form of `text`, quotes left out.
std::string dumped(const std::string& text) {
  // Dumping a string gives it wrapped in quotes, and substr removes them.
  const std::string json = nlohmann::json(text).dump();
  return json.substr(1, json.size() - 2);
}

/// The bytes that a scan of `text` in pieces of `piece` bytes selects.
std::string selected_text(const std::string& text, std::optional<std::uint32_t> line,
                          std::optional<std::uint32_t> limit, std::size_t piece = 4096) {
  const TempFile file(text);
  // The range gives offsets into `text`, so the selected bytes are cut from the string itself.
  const auto range = scan_text_file(file.fd(), line, limit, piece);
  EXPECT_TRUE(range) << range.error().render();
  return range ? text.substr(range->begin, range->end - range->begin) : "(failed)";
}

TEST(TextFileLines, SelectsWholeLinesKeepingTheirEnds) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> line, limit;
    std::string expected;
  };
  // Lines are 1-based. Starting past the last line, or a limit of 0, selects nothing. The largest
  // uint32 limit takes everything. "a\nb\n" has no third line, and "\r\n" line ends are kept
  // whole.
  const std::vector<Case> cases = {
      {"a\nb\nc", 2, 1, "b\n"},
      {"a\nb\nc", 3, {}, "c"},
      {"a\nb\nc", 4, {}, ""},
      {"a\nb\nc", {}, 0, ""},
      {"a\nb\nc", {}, 2, "a\nb\n"},
      {"a\nb\nc", {}, {}, "a\nb\nc"},
      {"a\nb\nc", 1, 4294967295u, "a\nb\nc"},
      {"a\nb\n", 3, {}, ""},
      {"a\r\nb\r\nc\r\n", 2, 2, "b\r\nc\r\n"},
      {"", 1, {}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selected_text(c.text, c.line, c.limit), c.expected)
        << c.text << " line " << c.line.value_or(0) << " limit " << c.limit.value_or(0);
  }
}

TEST(TextFileLines, PiecesSelectAndEscapeAsTheWholeTextWould) {
  // The control-byte text is built with its length, 29, so that the NUL inside it is kept.
  const std::vector<std::string> texts = {
      "",
      "a\nb\nc",
      "a\nb\n",
      "\n\n\n",
      "a\r\nb\r\nc\r\n",
      "caf\xC3\xA9\n\xE2\x82\xAC uro\n\xF0\x9D\x84\x9E clef\n",
      std::string("\x01\x02\"quoted\"\\back\tslash\x1f\x7f\n\0nul\n", 29),
      "\xE4\xB8\xAD\xE6\x96\x87\n\xE4\xB8\xAD\n\xE6\x96\x87",
  };
  const std::vector<std::pair<std::optional<std::uint32_t>, std::optional<std::uint32_t>>> windows = {
      {{}, {}}, {1, {}}, {2, {}}, {2, 1}, {{}, 0}, {{}, 2}, {3, 5}, {9, {}}, {1, 4294967295u},
  };
  for (const auto& text : texts) {
    const TempFile file(text);
    for (const auto& [line, limit] : windows) {
      // A piece one byte longer than the text reads the file in one go, and that result is the
      // reference for every smaller piece.
      const std::string expected = selected_text(text, line, limit, text.size() + 1);
      for (const std::size_t piece : {1, 2, 3, 4, 5, 7, 4096}) {
        SCOPED_TRACE(::testing::Message()
                     << text << " line " << line.value_or(0) << " limit " << limit.value_or(0) << " piece " << piece);
        const auto range = scan_text_file(file.fd(), line, limit, piece);
        ASSERT_TRUE(range) << range.error().render();
        EXPECT_EQ(text.substr(range->begin, range->end - range->begin), expected);
        // The escaped text must equal nlohmann's string form of the selected bytes, whatever the
        // piece size.
        EXPECT_EQ(escape_in_pieces(file.fd(), *range, piece), dumped(expected));
      }
    }
  }
}

// The scan is refused even where the bad bytes lie past the one line asked for, as in
// "a\nb\n\xC3". The inputs cover a stray byte, a sequence cut off at the end, a surrogate and a
// code point above U+10FFFF.
TEST(TextFileLines, AFileThatIsNotUtf8IsRefusedWhereverItBreaks) {
  for (const std::string text :
       {"ok\xff\n", "a\nb\n\xC3", "\xE2\x82", "\xED\xA0\x80 surrogate", "a\n\xF4\x90\x80\x80"}) {
    const TempFile file(text);
    for (const std::size_t piece : {1, 2, 3, 4096}) {
      const auto range = scan_text_file(file.fd(), 1, 1, piece);
      ASSERT_FALSE(range) << text << " piece " << piece;
      EXPECT_EQ(range.error().render(), "the file is not valid UTF-8");
    }
  }
}

TEST(TextFileLines, AFileChangedSinceItWasScannedStillGivesValidJson) {
  const TempFile file("a\xff\xC3\xA9z");
  // Bytes that are no longer UTF-8 become U+FFFD; a file shorter than its range ends early.
  EXPECT_EQ(escape_in_pieces(file.fd(), FileRange{0, 100}, 3), "a\xEF\xBF\xBD\xC3\xA9z");
  // The range 0 to 2 covers only "a" and the 0xFF byte.
  EXPECT_EQ(escape_in_pieces(file.fd(), FileRange{0, 2}, 3), "a\xEF\xBF\xBD");
  // Each maximal invalid sequence is one U+FFFD whatever the pieces, also one cut short by the
  // piece before a valid character.
  for (const std::string text : {"\xE2\x82\xC3\xA9\x7F", "\xF0\x9F\x98x\xF0\x9F\x98\x80", "\xED\xA0\x80\xC0\xAF\x80"}) {
    const TempFile changed(text);
    for (const std::size_t piece : {1, 2, 3, 4, 4096}) {
      // The escaped text is compared with nlohmann's form of the utf8_lossy text, so each maximal
      // invalid sequence must become exactly one U+FFFD whatever the piece size.
      EXPECT_EQ(escape_in_pieces(changed.fd(), FileRange{0, text.size()}, piece), dumped(core::utf8_lossy(text)))
          << ::testing::PrintToString(text) << " piece " << piece;
    }
  }
}

}  // namespace
}  // namespace teskel::client_io
