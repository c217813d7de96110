// Image description blocks written inline into the derived Markdown of converted
// documents.
//
// Only the block format version lives here so far: the augmentation contract
// (image_augment/state) hashes it, so raising it marks every stored description
// set as outdated and has every document described again.
#pragma once

namespace kavri::image_augment::derived_md {

// Format version of the inline description blocks.
inline constexpr int BLOCK_FORMAT_VERSION = 3;

}  // namespace kavri::image_augment::derived_md
