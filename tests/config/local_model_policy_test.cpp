/*
 * Checks how the default local model names are formed: text in env style is parsed into a map, and
 * its non-empty values replace built-in fallbacks field by field. Most cases feed strings straight
 * to policy_from_text or parse_env_vars; the last one reads the packaged file and compares it with
 * the shared default policy.
 */
#include "kavri/config/local_model_policy.h"

#include <gtest/gtest.h>

namespace kavri::local_model_policy {
namespace {

using detail::parse_env_vars;
using detail::policy_from_text;

TEST(LocalModelPolicyTest, WithoutAFileThePolicyHoldsTheBuiltInModels) {
  const auto p = policy_from_text("");
  EXPECT_EQ(p.profile, "personal-mac");
  EXPECT_EQ(p.profile_version, "2026-03");
  EXPECT_EQ(p.embed_model, "mlx-community/harrier-oss-v1-0.6b-8bit");
  EXPECT_EQ(p.rerank_model, "mlx-community/Qwen3-Embedding-0.6B-8bit");
  EXPECT_EQ(p.llm_model, "mlx-community/Qwen3.5-4B-MTP-oQ8");
  EXPECT_EQ(p.ocr_model, "");
  EXPECT_FALSE(p.qmd_model.empty());
}

// An empty value, quoted or not, leaves the fallback in place, and the last of several assignments
// wins. This parser does not strip "export", so that line names a different variable and the
// fallback stays.
TEST(LocalModelPolicyTest, FileValuesOverrideFallbacksUnlessEmpty) {
  const auto fallback = policy_from_text("");
  struct Case {
    const char* text;
    // A pointer to member lets each row say which field its text should affect.
    std::string LocalModelPolicy::*field;
    std::string expected;
  } cases[] = {
      {"KAVRI_EMBED_MODEL=", &LocalModelPolicy::embed_model, fallback.embed_model},
      {"KAVRI_EMBED_MODEL=\"\"", &LocalModelPolicy::embed_model, fallback.embed_model},
      {"KAVRI_OCR_MODEL=", &LocalModelPolicy::ocr_model, ""},
      {"KAVRI_OCR_MODEL=acme/ocr", &LocalModelPolicy::ocr_model, "acme/ocr"},
      {"KAVRI_LLM_MODEL='acme/llm'", &LocalModelPolicy::llm_model, "acme/llm"},
      {"export KAVRI_LLM_MODEL=acme/llm", &LocalModelPolicy::llm_model, fallback.llm_model},
      {"KAVRI_QMD_MODEL_NAME=acme/qmd", &LocalModelPolicy::qmd_model, fallback.qmd_model},
      {"KAVRI_RERANK_MODEL=a\nKAVRI_RERANK_MODEL=b", &LocalModelPolicy::rerank_model, "b"},
      {"KAVRI_RERANK_MODEL=a\r\n  # KAVRI_RERANK_MODEL=c\r\n", &LocalModelPolicy::rerank_model, "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(policy_from_text(c.text).*c.field, c.expected) << c.text;
  }
  // Only the one field a line names moves.
  const auto llm_only = policy_from_text("KAVRI_LLM_MODEL=acme/llm\n");
  EXPECT_EQ(llm_only.embed_model, fallback.embed_model);
  EXPECT_EQ(llm_only.rerank_model, fallback.rerank_model);
}

// A vertical tab ends the line after C, so D is a separate entry. Text after " #" stays in the
// value, mismatched quotes are kept, and lines without a name or an equals sign are dropped,
// leaving five entries.
TEST(LocalModelPolicyTest, ParserKeepsWhatFollowsTheFirstEqualsAndOnlyStripsMatchingQuotes) {
  const auto vars = parse_env_vars(
      "A = x=y # not a comment\n"
      "B=\"mixed'\n"
      "=skipped\n"
      "no equals sign\n"
      "C='q'\x0b"
      "D=d\xe2\x80\xa8"  // U+2028 ends a line too
      "E=e");
  EXPECT_EQ(vars.at("A"), "x=y # not a comment");
  EXPECT_EQ(vars.at("B"), "\"mixed'");
  EXPECT_EQ(vars.at("C"), "q");
  EXPECT_EQ(vars.at("D"), "d");
  EXPECT_EQ(vars.at("E"), "e");
  EXPECT_EQ(vars.size(), 5u);
}

TEST(LocalModelPolicyTest, PackagedFileIsFoundAndAgreesWithTheFallbacks) {
  EXPECT_NE(detail::read_env_local_text().find("KAVRI_EMBED_MODEL="), std::string::npos);
  const auto& policy = DEFAULT_LOCAL_MODEL_POLICY();
  EXPECT_EQ(policy, policy_from_text(detail::read_env_local_text()));
  // Equal addresses show that repeated calls return one shared object.
  EXPECT_EQ(&policy, &DEFAULT_LOCAL_MODEL_POLICY());
}

}  // namespace
}  // namespace kavri::local_model_policy
