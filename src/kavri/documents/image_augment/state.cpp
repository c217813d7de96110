/*
 * Builds the text behind two augmentation digests, one over the model configuration and one over a
 * list of image references, and shortens both through short_digest.
 */
#include "kavri/documents/image_augment/state.h"

#include <algorithm>

#include "kavri/config/settings.h"
#include "kavri/documents/image_augment/derived_md.h"
#include "kavri/documents/image_augment/vlm_client.h"
#include "kavri/rt/digest.h"

namespace kavri::image_augment::state {

namespace detail {

std::string short_digest(std::string_view payload) { return rt::digest::xxh3_64_hex(payload).substr(0, 12); }

// Each input has a fixed line, and an absent name leaves its line empty, so moving a name from one
// field to another changes the payload.
std::string models_payload(const ModelNames& models, int contract_version, std::string_view prompt_version,
                           int block_format_version) {
  std::string out;
  out += models.vlm_model.value_or("");
  out += '\n';
  out += models.vlm_emoji_model.value_or("");
  out += '\n';
  out += models.ocr_model.value_or("");
  out += '\n';
  out += std::to_string(contract_version);
  out += '\n';
  out += prompt_version;
  out += "\nblock_fmt=";
  out += std::to_string(block_format_version);
  return out;
}

}  // namespace detail

std::string compute_models_sig(const ModelNames& models) {
  return detail::short_digest(detail::models_payload(models, AUGMENTATION_CONTRACT_VERSION,
                                                     vlm_client::VLM_PROMPT_VERSION,
                                                     derived_md::BLOCK_FORMAT_VERSION));
}

std::string compute_models_sig(const config::Settings& settings) {
  return compute_models_sig(ModelNames{settings.vlm_model, settings.vlm_emoji_model, settings.ocr_model});
}

std::string compute_refs_hash(const std::vector<std::string>& refs) {
  // Sorts a copy, so the caller's order stays as it was.
  std::vector<std::string> sorted = refs;
  // UTF-8 byte order is code-point order.
  std::sort(sorted.begin(), sorted.end());
  std::string payload;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    // The separator keeps boundaries in the digest: "ab", "c" and "a", "bc" would otherwise both
    // hash "abc". An empty list hashes the empty text.
    if (i > 0) payload += '\n';
    payload += sorted[i];
  }
  return detail::short_digest(payload);
}

}  // namespace kavri::image_augment::state
