/*
 * Checks the prompt helpers: the base64 test that accepts only canonical text, and content_blocks,
 * which turns prompt text and images into JSON content blocks or reports the first fault it meets.
 * The expected blocks show the text kept exactly as given, ahead of the images, and each MIME type
 * trimmed and lower-cased.
 */
#include "host/prompt_content.hpp"

#include <gtest/gtest.h>

#include "core/base64.hpp"

namespace teskel::host {
namespace {

// Canonical means four-character groups with padding only at the end, no whitespace, line breaks
// or URL-safe characters, and no leftover bits: "QR==" fails where "QQ==" passes because R leaves
// a low bit set.
TEST(Base64, AcceptsOnlyCanonicalStandardBase64) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},       {"QQ==", true},    {"QUI=", true},  {"QUJD", true},      {"+/+/", true},
      {"QQ", false},    {"QR==", false},   {"QUJ=", false}, {"Q===", false},     {"QQ=A", false},
      {"QU JD", false}, {"QUJD\n", false}, {"QU-D", false}, {"QUJD====", false}, {"=QQQ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(core::is_canonical_base64(c.text), c.valid) << c.text;
}

TEST(ContentBlocks, BuildsTextThenNormalizedImages) {
  auto blocks = content_blocks("  hi  ", {{"QQ==", " IMAGE/Png "}}, true);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0].dump(), R"({"type":"text","text":"  hi  "})");
  EXPECT_EQ((*blocks)[1].dump(), R"({"type":"image","data":"QQ==","mimeType":"image/png"})");
}

// The expected messages show the order of checks: blank text with no images fails first, and
// missing image support is reported before any image data is looked at. Each image's MIME type is
// checked before its data, and images are numbered from 1.
TEST(ContentBlocks, ReportsTheFirstFault) {
  struct Case {
    std::string text;
    std::vector<PromptImage> images;
    bool image_support;
    std::string message;
  } cases[] = {
      {"   ", {}, true, "a prompt needs text or at least one image"},
      {"hi", {{"not base64!", "image/png"}}, false, "this ACP agent does not advertise image prompt support"},
      {"", {{"QQ==", "image/png"}, {"QQ==", "image/"}}, true, "image 2 must have an image MIME type"},
      {"", {{"QQ==", "text/plain"}}, true, "image 1 must have an image MIME type"},
      {"", {{"QQ==", "  "}}, true, "image 1 must have an image MIME type"},
      {"", {{"QQ", "image/png"}}, true, "image 1 is not valid base64"},
      {"", {{"QR==", "image/png"}}, true, "image 1 is not valid base64"},
      {"", {{"QU\nJD", "image/png"}}, true, "image 1 is not valid base64"},
  };
  for (const auto& c : cases) {
    auto blocks = content_blocks(c.text, c.images, c.image_support);
    ASSERT_FALSE(blocks) << c.message;
    EXPECT_EQ(blocks.error().render(), c.message);
  }
}

// An ideographic space and a newline count as blank, so no text block is made. Empty image data is
// valid base64.
TEST(ContentBlocks, BlankTextWithImageGivesOnlyTheImage) {
  auto blocks = content_blocks("\u3000\n", {{"", "image/gif"}}, true);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0]["type"], "image");
}

}  // namespace
}  // namespace teskel::host
