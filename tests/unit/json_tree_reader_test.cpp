#include "json/tree_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace teskel::json {
namespace {

/// Both readers must agree on acceptance and, when they accept, on the value (type and dump).
void expect_same_as_nlohmann(const std::string& text) {
  Json ours;
  const bool accepted = parse_json_text(text, ours, 1000);
  const Json theirs = Json::parse(text, nullptr, false);
  ASSERT_EQ(accepted, !theirs.is_discarded()) << text;
  if (accepted) {
    EXPECT_EQ(ours.dump(), theirs.dump()) << text;
    EXPECT_EQ(ours, theirs) << text;
  }
}

const std::vector<std::string> samples = {
    R"({"jsonrpc":"2.0","id":1,"method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"h\u00e9\n\"x\" \ud83d\ude00 /\/"}}}})",
    " \t\r\n[ 1 , -1 , 0 , -0 , 1.5 , -2.5e3 , 1E+2 , 1e-400 , 18446744073709551615 , 18446744073709551616 , "
    "-9223372036854775808 , -9223372036854775809 , 0.1 , 123456789012345678901234567890 ] \n",
    R"({"a":1,"b":{"a":[true,false,null,{}],"c":[]},"a":2})",
    R"({"a":{"x":[1]},"b":0,"a":"a string that needs room","a":[{"y":1}],"b":{"a":{},"a":null}})",
    R"("\b\f\n\r\t\\\/\"\u0000\u001f\u00ff\uffff")",
    "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
    "1e400",
    "-1e400",
    "01",
    "1.",
    ".5",
    "-",
    "+1",
    "1e",
    "1e+",
    "0x10",
    "NaN",
    "Infinity",
    "tru",
    "nul",
    "falsee",
    "[1,]",
    "{\"a\":1,}",
    "{\"a\" 1}",
    "{1:2}",
    "[1 2]",
    "{}}",
    "",
    " ",
    "\"abc",
    "\"a\nb\"",
    R"("\u12")",
    R"("\x41")",
    "\"ends in a backslash\\",
    "\"ends in an escape \\u00e",
    R"("\ud800")",
    R"("\udc00")",
    R"("\ud800\u0041")",
    R"("\ud800x")",
    "\"\xc0\xaf\"",
    "\"\xe0\x80\xaf\"",
    "\"\xed\xa0\x80\"",
    "\"\xf4\x90\x80\x80\"",
    "\"\xf8\x88\x80\x80\x80\"",
    "\"\x80\"",
    "\"\xc3\"",
    "\"\xe2\x82\"",
    "\"\xff\"",
    "[[[[]]]]",
    "\xEF\xBB\xBF{\"a\":1}",
    " \xEF\xBB\xBF{}",
    "\xEF\xBB{}",
    "\xEF\xBB\xBF",
    "{\"\":\"\"}",
};

TEST(JsonText, AgreesWithNlohmannOnSamples) {
  for (const auto& text : samples) expect_same_as_nlohmann(text);
}

TEST(JsonText, AgreesWithNlohmannOnMutations) {
  std::mt19937 random(12345);
  const std::string alphabet = "{}[]\":,\\/ 0123456789-+.eEtrufalsnu\x80\xc3\xa9\xed\xf0";
  for (int round = 0; round < 10000; ++round) {
    std::string text = samples[random() % 4];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    expect_same_as_nlohmann(text);
    if (HasFatalFailure()) return;
  }
}

TEST(JsonText, DecodesStringsWithEachKindOfContentAtEveryPlace) {
  // Strings are scanned sixteen bytes at a time up to the next quote: content at every offset
  // around that width, and escaped quotes that make the reader look for the next one.
  const std::vector<std::string> pieces = {
      R"(\")", R"(\\)", R"(\\\")", R"(\/)", R"(\n)",   R"(\u00e9)", R"(\ud83d\ude00)", "\xc3\xa9",  "\xf0\x9f\x98\x80",
      "\x7f",  "\x01",  "\xc3",    "\x80",  R"(\u12)", R"(\)",      R"(\q)",           R"(\ud800)", "\"",
  };
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= 40; ++at) {
      std::string content(40, 'x');
      content.insert(at, piece);
      expect_same_as_nlohmann('"' + content + '"');
      expect_same_as_nlohmann("[\"" + content + "\",\"" + content + R"(\"\"x"])");
      if (HasFatalFailure()) return;
    }
  }
  // Two at every pair of places: several in one scan, escapes across its edge.
  const std::vector<std::string> pairs = {R"(\")", R"(\ud83d\ude00)", "\xf0\x9f\x98\x80", "\x01", R"(\u12)", "\""};
  for (const auto& first : pairs) {
    for (const auto& second : pairs) {
      for (std::size_t at = 0; at <= 40; ++at) {
        for (std::size_t next = at; next <= 40; ++next) {
          std::string content(40, 'x');
          content.insert(next, second);
          content.insert(at, first);
          expect_same_as_nlohmann('"' + content + '"');
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST(JsonText, DecodesLongStringsFullOfEscapedQuotes) {
  // Each escaped quote ends the room made up to it: the room must keep growing, and the text may
  // end anywhere near the string's end.
  for (const std::string unit : {R"(\")", R"(a\")", R"(\"\\\"\u00e9é)", R"(abcdefghijklmnopqrstuvwxyz\")"}) {
    std::string content;
    while (content.size() < 3000) content += unit;
    for (const std::string after : {"", "]", "        ]"}) {
      expect_same_as_nlohmann((after.empty() ? "\"" : "[\"") + content + '"' + after);
      expect_same_as_nlohmann((after.empty() ? "\"" : "[\"") + content + after);
    }
  }
}

TEST(JsonText, WideObjectsKeepTheFirstPlaceAndLastValueOfRepeatedKeys) {
  // Widths around the point where the members start to be indexed, and far past it; keys repeated
  // near the start, the middle and the end, and objects nested in a wide one.
  for (const int width : {1, 15, 16, 17, 40, 5000}) {
    std::string text = "{";
    for (int i = 0; i < width; ++i) {
      text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
      if (i % 7 == 3) text += "\"k" + std::to_string(i / 2) + "\":{\"r\":" + std::to_string(i) + ",\"r\":[]},";
    }
    text += "\"k0\":\"last\",\"\":0}";
    expect_same_as_nlohmann(text);
    if (HasFatalFailure()) return;
  }
}

TEST(JsonText, RefusesNestingBeyondTheLimit) {
  Json value;
  EXPECT_TRUE(parse_json_text("[{\"a\":[]}]", value, 3));
  EXPECT_FALSE(parse_json_text("[{\"a\":[[]]}]", value, 3));
  EXPECT_FALSE(parse_json_text(std::string(10'000'000, '['), value, 256));
}

}  // namespace
}  // namespace teskel::json
