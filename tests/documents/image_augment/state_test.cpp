/*
 * Pins the two short digests behind image augmentation state: one over a list of image references,
 * one over model names and format versions. Fixed literals catch a change of layout, order or cut,
 * while the inequality checks show that an input really takes part. The model digest can be asked
 * for from ModelNames or from Settings, and both ways must agree.
 */
#include "kavri/documents/image_augment/state.h"

#include <gtest/gtest.h>

#include "kavri/config/settings.h"
#include "kavri/documents/image_augment/derived_md.h"
#include "kavri/documents/image_augment/vlm_client.h"

namespace kavri::image_augment::state {
namespace {

// The length test is needed because find_first_not_of also gives npos for an empty string.
bool lower_hex12(const std::string& s) {
  return s.size() == 12 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The digest keeps the first 12 of the 16 hex digits, so 2d06800538d394c2 becomes 2d06800538d3.
TEST(RefsHash, IsAnOrderFreeDigestOfTheMultiset) {
  // XXH3-64 of zero bytes is 2d06800538d394c2.
  EXPECT_EQ(compute_refs_hash({}), "2d06800538d3");
  EXPECT_EQ(compute_refs_hash({"a.png", "b.png"}), "69d3d68bae27");
  EXPECT_EQ(compute_refs_hash({"b.png", "a.png"}), "69d3d68bae27");
  EXPECT_EQ(compute_refs_hash({"b.png", "a.png", "b.png"}), "ec16ed1e0eb4");  // a duplicate counts
  EXPECT_NE(compute_refs_hash({"a.png"}), compute_refs_hash({"a.png", "a.png"}));
  // Code-point order: "Z" (U+005A) sorts before "a", and "é" after every ASCII letter.
  EXPECT_EQ(compute_refs_hash({"é.png", "a.png", "Z.png"}), compute_refs_hash({"Z.png", "a.png", "é.png"}));
}

TEST(ModelsSig, DigestsTheThreeModelsAndThreeVersions) {
  // An absent name still keeps its line, hence the two empty lines before the 2; without them a
  // name could move into another slot unnoticed.
  EXPECT_EQ(detail::models_payload(ModelNames{"gpt-4o", std::nullopt, std::nullopt}, 2, "image-describe-v2", 3),
            "gpt-4o\n\n\n2\nimage-describe-v2\nblock_fmt=3");
  // These literals also cover the version constants, so raising one of those means new literals
  // here.
  EXPECT_EQ(compute_models_sig(ModelNames{"gpt-4o", std::nullopt, std::nullopt}), "313275ba9a93");
  EXPECT_EQ(compute_models_sig(ModelNames{}), "a004f4ba377c");

  config::Settings settings;
  settings.vlm_model = "gpt-4o";
  settings.vlm_emoji_model = "";
  settings.ocr_model = "";
  EXPECT_EQ(compute_models_sig(settings), "313275ba9a93");
}

TEST(ModelsSig, ChangesExactlyWithItsInputs) {
  config::Settings base;
  base.vlm_model = "vlm";
  base.vlm_emoji_model = "emoji";
  base.ocr_model = "ocr";
  const std::string sig = compute_models_sig(base);
  EXPECT_TRUE(lower_hex12(sig)) << sig;

  config::Settings unrelated = base;  // addresses, keys and the mode are not inputs
  unrelated.vlm_url = "http://127.0.0.1:9/v1";
  unrelated.vlm_api_key = "sk-other";
  unrelated.llm_model = "another-llm";
  unrelated.image_augmentation_mode = "ocr";
  EXPECT_EQ(compute_models_sig(unrelated), sig);

  for (std::string config::Settings::*field :
       {&config::Settings::vlm_model, &config::Settings::vlm_emoji_model, &config::Settings::ocr_model}) {
    config::Settings changed = base;
    changed.*field += "-2";
    EXPECT_NE(compute_models_sig(changed), sig);
    // Start again from base, so that the leading space is the only difference and not hidden
    // behind the "-2" suffix.
    changed = base;
    changed.*field = " " + base.*field;  // used raw: white space is part of the name
    EXPECT_NE(compute_models_sig(changed), sig);
  }
  // Swapping two names changes the payload line they sit on.
  EXPECT_NE(compute_models_sig(ModelNames{"a", "b", ""}), compute_models_sig(ModelNames{"b", "a", ""}));

  const ModelNames names{"vlm", "emoji", "ocr"};
  const std::string current = detail::short_digest(detail::models_payload(
      names, AUGMENTATION_CONTRACT_VERSION, vlm_client::VLM_PROMPT_VERSION, derived_md::BLOCK_FORMAT_VERSION));
  EXPECT_EQ(current, sig);
  // Each of these three moves one version by one from the current 2, v2 and 3, which shows that no
  // version is left out of the digest.
  EXPECT_NE(detail::short_digest(detail::models_payload(names, 3, "image-describe-v2", 3)), sig);
  EXPECT_NE(detail::short_digest(detail::models_payload(names, 2, "image-describe-v3", 3)), sig);
  EXPECT_NE(detail::short_digest(detail::models_payload(names, 2, "image-describe-v2", 4)), sig);
}

TEST(ModelsSig, AbsentNoneAndEmptyNamesAgree) {
  const std::string absent = compute_models_sig(ModelNames{"vlm", std::nullopt, "ocr"});
  EXPECT_EQ(compute_models_sig(ModelNames{"vlm", "", "ocr"}), absent);
  config::Settings settings;
  settings.vlm_model = "vlm";
  settings.vlm_emoji_model = "";
  settings.ocr_model = "ocr";
  EXPECT_EQ(compute_models_sig(settings), absent);
  // A stored empty contract never equals a computed one.
  EXPECT_FALSE(absent.empty());
  // Names outside ASCII and a bare tab must still give a well-formed digest.
  EXPECT_TRUE(lower_hex12(compute_models_sig(ModelNames{"模型 ünïcode", "\t", "x"})));
}

}  // namespace
}  // namespace kavri::image_augment::state
