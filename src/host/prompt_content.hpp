// Turns a prompt's text and images into ACP content blocks, checking the images.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "host/host_command.hpp"
#include "json/value.hpp"

namespace teskel::host {

/// The ACP ContentBlock list for a prompt: a text block unless the text is blank, then one image
/// block per image. Fails with a single message naming the first fault.
core::Result<std::vector<json::Json>> content_blocks(const std::string& text, const std::vector<PromptImage>& images,
                                                     bool image_support);

}  // namespace teskel::host
