/*
 * Tests the UTF-8 helpers in core/utf8 and the full lower-casing in core/unicode_case. The helpers
 * are checked at sequence boundaries, where an off-by-one would show first. Cases cover
 * well-formed and ill-formed sequence lengths, encode and decode round trips, lossy repair and
 * validity checks, and lower-casing that leaves invalid bytes in place.
 */
#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include "core/unicode_case.hpp"

namespace teskel::core {
namespace {

TEST(Utf8, SequenceLengthFollowsTheWellFormedRanges) {
  struct Case {
    std::string_view bytes;
    std::size_t length;
  };
  const Case cases[] = {
      {"a", 1},
      {"\xC3\xA9", 2},
      {"\xC0\x80", 0},          // overlong
      {"\xC3", 0},              // cut short
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xED\xA0\x80", 0},      // a surrogate
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},
      {"\x80", 0},
      {"\xE2\x82", 0},
  };
  // utf8_sequence_length answers 0 for any start that is ill-formed or cut short, so every refusal
  // in the table expects 0; PrintToString shows the failing bytes escaped.
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence_length(c.bytes, 0), c.length) << testing::PrintToString(c.bytes);
}

TEST(Utf8, EncodeAndDecodeRoundTrip) {
  for (char32_t code : {U'\0', U'a', U'\x7F', U'\x80', U'\x7FF', U'\x800', U'\xFFFF', U'\x10000', U'\x10FFFF'}) {
    std::string bytes;
    append_utf8(bytes, code);
    // The length read back from offset 0 must cover every byte append_utf8 wrote, so encoder and
    // length check agree at each boundary value.
    const std::size_t length = utf8_sequence_length(bytes, 0);
    ASSERT_EQ(length, bytes.size());
    EXPECT_EQ(utf8_decode(bytes, 0, length), code);
  }
  // code_point_of_pair takes the high surrogate first and the low one second.
  EXPECT_EQ(code_point_of_pair(0xD83D, 0xDE00), U'\x1F600');
}

TEST(Utf8, LossyReplacesEachMaximalInvalidPrefix) {
  EXPECT_EQ(utf8_lossy("a\xE2\x82"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A well-formed start that is only cut short counts as one invalid prefix, so it gets a single
  // replacement.
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), "\xEF\xBF\xBD");
  // Here each byte is replaced on its own, because no longer prefix of these bytes can begin a
  // valid sequence.
  EXPECT_EQ(utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80\x80 x\xC2\xA0\n"), "x");
}

TEST(Utf8, LowerCaseKeepsInvalidBytes) {
  // Valid letters are lowered while each invalid byte stays as it is, in the same position.
  EXPECT_EQ(to_lower_full("\xC3\x89T\xC3\x89 \xC0 \xCE\x9F\xCE\xA3\xC0"),
            "\xC3\xA9t\xC3\xA9 \xC0 \xCE\xBF\xCF\x82\xC0");
}

}  // namespace
}  // namespace teskel::core
