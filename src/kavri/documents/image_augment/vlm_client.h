// The vision description client: asks a vision model to describe an image.
//
// Only the prompt generation lives here so far: the augmentation contract
// (image_augment/state) hashes it, so a new prompt makes every stored description
// stale.
#pragma once

#include <string_view>

namespace kavri::image_augment::vlm_client {

// Generation of the vision-model prompt.
inline constexpr std::string_view VLM_PROMPT_VERSION = "image-describe-v2";

}  // namespace kavri::image_augment::vlm_client
