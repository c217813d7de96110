// Augmentation contract signatures: the two short digests that tell, from metadata
// alone, whether stored image descriptions are still what the current configuration
// would produce.
//
// The augmentation contract (compute_models_sig) digests every input that changes a
// generated description: the three model names and three version constants. The
// refs hash (compute_refs_hash) digests the set of image references a document's
// text holds. Both are plain, unkeyed content digests, recomputed wherever needed:
// the derived-text and native Markdown augmentations record them, search, status and
// preparation compare stored values with a freshly computed contract (once per
// operation, never per file), and store upkeep recomputes the refs hash of migrated
// bodies. An empty stored contract never equals a computed one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::config {
struct Settings;
}

namespace kavri::image_augment::state {

// A hashed input of the contract: raising it outdates every stored description set.
inline constexpr int AUGMENTATION_CONTRACT_VERSION = 2;

// The model names the contract depends on, for callers that hold them outside a
// Settings record. An absent name reads as the empty text.
struct ModelNames {
  std::optional<std::string> vlm_model;
  std::optional<std::string> vlm_emoji_model;
  std::optional<std::string> ocr_model;
};

// 12 lowercase hex digits. The raw fields are used: no trimming, and no fallback to
// the effective vision model the settings would resolve for an empty field.
std::string compute_models_sig(const config::Settings& settings);
std::string compute_models_sig(const ModelNames& models);

// 12 lowercase hex digits over the references sorted by code point; duplicates
// count, order does not.
std::string compute_refs_hash(const std::vector<std::string>& refs);

namespace detail {
// The first 12 hex digits of the XXH3-64 (seed 0) digest of the UTF-8 payload.
std::string short_digest(std::string_view payload);
// The six-line payload of the contract, with the version inputs given explicitly.
std::string models_payload(const ModelNames& models, int contract_version, std::string_view prompt_version,
                           int block_format_version);
}  // namespace detail

}  // namespace kavri::image_augment::state
