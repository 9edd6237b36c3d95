// Prompt content checks: image support, MIME types, canonical Base64.
#include "host/prompt_content.hpp"

#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace teskel::host {

namespace {

// Only ASCII letters are lowercased, so " Image/PNG " becomes "image/png" while other bytes stay
// as they are.
std::string normalized_mime_type(std::string_view mime_type) {
  std::string normalized(core::trim_unicode_whitespace(mime_type));
  for (char& c : normalized) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return normalized;
}

}  // namespace

core::Result<std::vector<json::Json>> content_blocks(const std::string& text, const std::vector<PromptImage>& images,
                                                     bool image_support) {
  // Checked before any image, so a prompt with images to such an agent fails whatever the images
  // hold.
  if (!images.empty() && !image_support) return core::fail("this ACP agent does not advertise image prompt support");

  // Whitespace-only text adds no block, which is no error when images follow.
  const bool has_text = !core::trim_unicode_whitespace(text).empty();
  std::vector<json::Json> blocks;
  blocks.reserve(images.size() + (has_text ? 1 : 0));
  if (has_text) blocks.push_back({{"type", "text"}, {"text", text}});

  for (std::size_t i = 0; i < images.size(); ++i) {
    // Positions in messages count from 1: the third image is "image 3".
    const std::string position = std::to_string(i + 1);
    std::string mime_type = normalized_mime_type(images[i].mime_type);
    // The size check rejects a bare "image/" with no subtype; "image/png" passes with length 9.
    if (mime_type.size() <= 6 || !mime_type.starts_with("image/")) {
      return core::fail("image " + position + " must have an image MIME type");
    }
    if (!core::is_canonical_base64(images[i].data)) return core::fail("image " + position + " is not valid base64");
    // The block carries the normalized type but the data exactly as received.
    blocks.push_back({{"type", "image"}, {"data", images[i].data}, {"mimeType", std::move(mime_type)}});
  }

  // Reached only when the text is blank and there are no images.
  if (blocks.empty()) return core::fail("a prompt needs text or at least one image");
  return blocks;
}

}  // namespace teskel::host
