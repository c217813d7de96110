/*
 * Checks how raw model text becomes keyword jobs: splitting a lexical line, detecting ideographs,
 * and choosing which channels get a job. The fixture supplies settings with or without an
 * embeddings URL, and job lists are compared by key, so order counts as well as presence. The last
 * case also runs a job's operation against a local server to see which phrases reach the scorer.
 */
#include <gtest/gtest.h>

#include "model_endpoint_server.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/core/request_env.h"

namespace kavri::local_search::plans {
namespace {

using namespace detail;
using test_support::ModelEndpointServer;
using Strings = std::vector<std::string>;

Strings keys_of(const PlanningJobSpecs& specs) {
  Strings keys;
  for (const auto& [key, spec] : specs) keys.push_back(key);
  return keys;
}

TEST(ModelOutputKeywords, SplitsLexicalLinesAtSeparatorsOnly) {
  // Hyphens, slashes, underscores, quotes, braces and angle brackets stay inside a keyword, while
  // dots, bars, round or square brackets and full-width punctuation end one. Repeats are matched
  // without regard to case and the first spelling wins, so three forms of retry give just Retry.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"foo.bar", {"foo", "bar"}},
      {"foo-bar a/b snake_case 'q' {x} <y>", {"foo-bar", "a/b", "snake_case", "'q'", "{x}", "<y>"}},
      {"Retry, retry; RETRY", {"Retry"}},
      {"  自动重启策略，配置：超时  ", {"自动重启策略", "配置", "超时"}},
      {"a|b[c](d)!e?f·g\u3000h", {"a", "b", "c", "d", "e", "f", "g", "h"}},
      {" ,;|.:!? ", {}},
      {"", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(split_lex_keywords(line), expected) << line;
}

TEST(ModelOutputKeywords, CjkMeansTheThreeIdeographRanges) {
  // U+3400 and U+4DBF count, while kana, Hangul, CJK punctuation and U+20000 do not. One ideograph
  // in mixed text is enough.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},           {"plain ascii", false},   {"ひらがなカタカナ", false}, {"한국어", false},
      {"、。「」", false},   {"\uF900", true},         {"\u3400", true},            {"\u4DBF", true},
      {"mixed 中 text", true}, {"\U00020000", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(has_cjk(text), expected) << text;
}

class KeywordSpecs : public ::testing::Test {
 protected:
  SettingsRef settings(bool embeddings) {
    auto s = std::make_shared<config::Settings>();
    if (embeddings) s->embedding_url = server_.base_url() + "/v1";
    return s;
  }
  ModelEndpointServer server_;
  request_env::use_request_env env_{request_env::EnvMap{}};
};

TEST_F(KeywordSpecs, OnlyChannelsWithTextGetAJobInPlanOrder) {
  EXPECT_TRUE(common_llm_keyword_specs("q", settings(true), {}, "", {}, "", 0, false).empty());
  EXPECT_TRUE(common_llm_keyword_specs("q", settings(true), {" ", ""}, "", {"a", "b"}, "", 0, true).empty());

  const Strings rewrites = {"one", "", "three"};
  EXPECT_EQ(keys_of(common_llm_keyword_specs("q", settings(true), {"p"}, "doc", rewrites, "english text", 2, true)),
            (Strings{"phrases", "hyde", "expand_0", "expand_1", "english"}));
  // Without an embeddings URL the phrase gets no job. The blank middle rewrite still takes a
  // number, so three rewrites under a limit of 5 give expand_0 to expand_2.
  EXPECT_EQ(keys_of(common_llm_keyword_specs("q", settings(false), {"p"}, "", rewrites, "", 5, false)),
            (Strings{"expand_0", "expand_1", "expand_2"}));
  // The translation only counts when it says something else than the query.
  for (const std::string translated : {"  QUERY Text ", "", "   "})
    EXPECT_TRUE(common_llm_keyword_specs(" query text", settings(false), {}, "", {}, translated, 3, true).empty())
        << translated;
  // The final flag gates the english job: a differing translation alone does not create it.
  EXPECT_TRUE(common_llm_keyword_specs("q", settings(false), {}, "", {}, "other", 3, false).empty());
}

TEST_F(KeywordSpecs, PhraseJobScoresTheFirstTenDistinctPhrases) {
  // Thirteen entries go in. The second differs from the first only in case and is dropped, so the
  // ten kept are Retry Policy and phrase 0 to phrase 8; phrase 9 and phrase 10 fall past the cap.
  Strings phrases = {"Retry Policy", "retry policy"};
  for (int i = 0; i < 11; ++i) phrases.push_back("phrase " + std::to_string(i));
  auto specs = common_llm_keyword_specs("retry policy", settings(true), phrases, "", {}, "", 3, false);
  ASSERT_EQ(keys_of(specs), Strings{"phrases"});
  EXPECT_EQ(specs[0].second.incomplete_reason, "phrase_keyword_scoring_timeout");
  // The embeddings endpoint answers with a failure, so the scorer keeps the
  // phrases in their order, each at 1.0: what matters here is which phrases it got.
  server_.script("/v1/embeddings", {test_support::make_json({{"error", "down"}}, 500)});
  auto bundle = clients::Clients::from_settings(*settings(true));
  auto scored = std::any_cast<keybert_keywords::ScoredKeywords>(specs[0].second.operation(bundle));
  keybert_keywords::ScoredKeywords expected = {{"Retry Policy", 1.0}};
  for (int i = 0; i < 9; ++i) expected.emplace_back("phrase " + std::to_string(i), 1.0);
  EXPECT_EQ(scored, expected);
}

}  // namespace
}  // namespace kavri::local_search::plans
