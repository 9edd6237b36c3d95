/*
 * Checks that `append_compact_json` writes exactly the bytes of the JSON library's own compact
 * `dump`. That `dump` call does not force ASCII and uses the replace handler for invalid UTF-8.
 * `library_text` gives the reference and `our_text` the writer's output, and `expect_same_text`
 * compares the two. The tests sweep every ASCII byte, well-formed and broken UTF-8, special bytes
 * at every offset across a scan width and around block edges, numbers, nested structures and
 * thousands of seeded random values. The last test checks that a session update event line is the
 * library's text of its event followed by a newline.
 */
#include "json/compact_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/events.hpp"

namespace teskel::json {
namespace {

/// The bytes event lines have always had.
std::string library_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string our_text(const Json& value) {
  std::string out;
  append_compact_json(out, value);
  return out;
}

void expect_same_text(const Json& value) {
  const std::string expected = library_text(value);
  EXPECT_EQ(our_text(value), expected) << "expected " << testing::PrintToString(expected);
}

TEST(EventSerializer, WritesEveryAsciiByteAsTheLibraryDoes) {
  // Each of the 128 ASCII bytes is tried alone and between letters, so its escaping is checked
  // both at the string's edges and inside it.
  for (int c = 0; c < 0x80; ++c) {
    const std::string byte(1, static_cast<char>(c));
    expect_same_text(Json(byte));
    expect_same_text(Json("ab" + byte + "cd"));
  }
}

TEST(EventSerializer, KnownTexts) {
  struct Case {
    std::string text;
    std::string_view json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(our_text(Json(c.text)), c.json) << testing::PrintToString(c.text);
}

TEST(EventSerializer, WritesUtf8OfEveryLengthAndEveryFlawAsTheLibraryDoes) {
  const std::vector<std::string> pieces = {
      // well-formed, at the edges of each length
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xED\x9F\xBF",
      "\xEE\x80\x80",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\xEF\xBF\xBD",
      // a continuation byte alone, overlong leads, bytes that never start a sequence
      "\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xF5\x80\x80\x80",
      "\xF8",
      "\xFE",
      "\xFF",
      // overlong, surrogate and too large in the second byte
      "\xE0\x80\x80",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xED\xBF\xBF",
      "\xF0\x80\x80\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      // cut short, then followed by ASCII, by another lead, by a quote
      "\xC3",
      "\xE2\x82",
      "\xF0\x9F\x98",
      "\xC3"
      "a",
      "\xE2\x82"
      "a",
      "\xF0\x9F\x98"
      "a",
      "\xC3\xE2\x82\xAC",
      "\xE2\xF0\x9F\x98\x80",
      "\xF0\x9F\"",
      "\xE2\x82\n",
      // a bad byte in the third or fourth place
      "\xE2\x82\xC0",
      "\xF0\x9F\x98\xC0",
      "\xF0\x9F\x41\x80",
  };
  // Each piece is tried alone, between text, and doubled, so a flawed tail also meets the start of
  // its own copy.
  for (const auto& piece : pieces) {
    expect_same_text(Json(piece));
    expect_same_text(Json("text " + piece + " text"));
    expect_same_text(Json(piece + piece));
  }
}

TEST(EventSerializer, FindsSpecialBytesAtEveryPlaceOfTheScanWidth) {
  // Two of them at every pair of places: several in one scan, and sequences across its edge.
  const std::vector<std::string> specials = {"\"", "\\", "\n", "\x01", "\x7F", "\xC3\xA9", "\x80", "\xE2\x82"};
  for (const std::string& first : specials) {
    for (const std::string& second : specials) {
      // Since `at` never exceeds `next`, inserting `first` after `second` shifts `second` right
      // and keeps the order first-then-second; 8 × 8 × 861 pairs of places give 55,104 texts.
      for (std::size_t at = 0; at <= 40; ++at) {
        for (std::size_t next = at; next <= 40; ++next) {
          std::string text(40, 'x');
          text.insert(next, second);
          text.insert(at, first);
          expect_same_text(Json(text));
        }
      }
    }
  }
}

TEST(EventSerializer, WritesLongTextsAcrossEveryBlockEdgeAsTheLibraryDoes) {
  // Long texts are escaped a block at a time: a sequence or a flaw may sit across a block's end.
  for (const std::string special : {"\x01", "\xF0\x9F\x98\x80", "\xF0\x9F\x98", "\xE2\x82\xAC", "\xC3"}) {
    // Places 4090 to 4097 straddle offset 4096, and the second copy at `2 * at` (8180 to 8194)
    // straddles 8192; a 9000-byte text holds both.
    for (std::size_t at = 4090; at <= 4097; ++at) {
      std::string text(9000, 'x');
      text.replace(at, special.size(), special);
      text.replace(2 * at, special.size(), special);
      expect_same_text(Json(text));
    }
  }
  // Each newline escapes to two bytes, so the output grows to 10,000 bytes, twice the input.
  expect_same_text(Json(std::string(5000, '\n')));
}

TEST(EventSerializer, WritesNumbersOfEveryKindAsTheLibraryDoes) {
  using Limits = std::numeric_limits<double>;
  // Both integer kinds at their extremes, signed zero, fractions that need round-trip digits,
  // exponent boundaries, subnormals, and non-finite values that JSON cannot spell.
  const std::vector<Json> numbers = {
      Json(0),
      Json(-1),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::int64_t>::max()),
      Json(std::uint64_t{0}),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.0),
      Json(-0.0),
      Json(1.5),
      Json(-2.25),
      Json(0.1),
      Json(1.0 / 3.0),
      Json(100.0),
      Json(1e21),
      Json(1e22),
      Json(123456789012345678.0),
      Json(1e-7),
      Json(1e300),
      Json(-1e-300),
      Json(Limits::max()),
      Json(Limits::min()),
      Json(Limits::denorm_min()),
      Json(Limits::quiet_NaN()),
      Json(Limits::infinity()),
      Json(-Limits::infinity()),
  };
  for (const Json& number : numbers) expect_same_text(number);
}

TEST(EventSerializer, WritesStructuresInTheirOrderAsTheLibraryDoes) {
  Json event = Json::object();
  event["type"] = "session_update";
  event["update"] = Json::parse(R"({"z":1,"a":[],"m":{},"list":[1,"two",null,true,false,{"k":[[]]}],"":""})");
  // The key holds a quote, a broken UTF-8 pair and a newline, so keys go through the same escaping
  // as values.
  event["update"]["key \"\xC3\x28\n"] = "value";
  event["binary"] = Json::binary({1, 2, 3}, 7);
  expect_same_text(event);
  expect_same_text(Json::array());
  expect_same_text(Json::object());
  // A default-constructed `Json` is null.
  expect_same_text(Json());
}

/// Random text drawn mostly from the bytes that matter to the writer.
std::string random_text(std::mt19937& random) {
  // The explicit length 12 takes the literal's 11 characters plus its terminating NUL, so a zero
  // byte is part of the alphabet; without the length the constructor would stop before it.
  static const std::string alphabet = std::string("ab /\"\\\n\t\x01\x1f\x7f", 12) +
                                      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xBF\xC0\xED\xA0\xF4\x90\xFF";
  std::uniform_int_distribution<std::size_t> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text(length(random), ' ');
  for (char& c : text) c = alphabet[pick(random)];
  return text;
}

Json random_value(std::mt19937& random, int depth) {
  // Past depth 3 only cases 0 to 3 (scalars) can be drawn, which bounds the recursion; above that,
  // case 4 builds objects and cases 5 and 6 fall to `default` and build arrays.
  switch (std::uniform_int_distribution<int>(0, depth > 3 ? 3 : 6)(random)) {
    case 0: return Json(random_text(random));
    // `mt19937` yields values from 0 to 2^32−1, and subtracting 2^31 maps them onto −2^31 to
    // 2^31−1, so both signs occur.
    case 1: return Json(static_cast<std::int64_t>(random()) - (std::int64_t{1} << 31));
    case 2: return Json(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
    case 3: return Json(random() % 2 == 0);
    case 4: {
      Json object = Json::object();
      // Each object gets 0 to 3 draws; a repeated random key overwrites its earlier entry, leaving
      // fewer members.
      for (int n = static_cast<int>(random() % 4); n > 0; --n) {
        object[random_text(random)] = random_value(random, depth + 1);
      }
      return object;
    }
    default: {
      Json array = Json::array();
      for (int n = static_cast<int>(random() % 4); n > 0; --n) array.push_back(random_value(random, depth + 1));
      return array;
    }
  }
}

TEST(EventSerializer, MatchesTheLibraryOnRandomValues) {
  // A fixed seed produces the same 5000 values on every run, so the reported round number
  // reproduces a failure.
  std::mt19937 random(20261214);
  for (int round = 0; round < 5000; ++round) {
    const Json value = random_value(random, 0);
    const std::string expected = library_text(value);
    // `ASSERT_EQ` stops at the first mismatch instead of printing thousands of failures.
    ASSERT_EQ(our_text(value), expected) << "round " << round;
  }
}

TEST(EventSerializer, SessionUpdateLineIsTheLibrarysTextOfItsEvent) {
  const std::vector<Json> updates = {
      Json::parse(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9 \"x\"\n"}})"),
      Json::object(),
      Json(std::string("bad \xC3 utf-8")),
      nullptr,
  };
  for (const Json& update : updates) {
    std::string line;
    // The expected line wraps the update as the `update` member of an object with type
    // `session_update`; this holds for a bad UTF-8 string and for a null update as well.
    host::append_session_update_line(line, update);
    EXPECT_EQ(line, library_text(Json::object({{"type", "session_update"}, {"update", update}})) + "\n");
  }
}

}  // namespace
}  // namespace teskel::json
