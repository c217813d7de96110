/*
 * Pins the fixed vocabulary of planning: stopword sets, plan weights, the expressions that cut a
 * query into parts, and the number of timed slots. Expected values are mostly written out as
 * literals, so a change to a constant or an expression shows up here as a changed result. The
 * expression tests share one helper that lists the parts left after a split.
 */
#include "kavri/search/local_search/plans/plans.h"

#include <gtest/gtest.h>

namespace kavri::local_search::plans {
namespace {

using namespace detail;

// A split can yield absent parts as well as empty ones, for example at the ends of the text. Both
// are dropped, so the tests compare only real pieces.
std::vector<std::string> pieces(const rt::re::Pattern& re, std::string_view text) {
  std::vector<std::string> out;
  for (auto& part : re.split(text))
    if (part && !part->empty()) out.push_back(*part);
  return out;
}

TEST(PlanVocabulary, ReasoningStopwordsAddFrameWordsOnlyInDocumentMode) {
  // With the flag true the given set comes back as the same pointer, and null stays null.
  EXPECT_EQ(reasoning_keyword_stopwords(nullptr, true), nullptr);
  auto own = std::make_shared<const nlp::StopwordSet>(nlp::StopwordSet{"alpha"});
  EXPECT_EQ(reasoning_keyword_stopwords(own, true), own);

  // An empty set means no stopwords of one's own, so only the 125 frame words result. Null means
  // the defaults, so the result further down holds the standard stopwords plus the frame words.
  auto empty = std::make_shared<const nlp::StopwordSet>();
  auto frame_only = reasoning_keyword_stopwords(empty, false);
  ASSERT_TRUE(frame_only);
  EXPECT_EQ(frame_only->size(), 125u);
  EXPECT_EQ(*frame_only, REASONING_FRAME_STOPWORDS());
  EXPECT_TRUE(empty->empty());

  auto with_own = reasoning_keyword_stopwords(own, false);
  EXPECT_EQ(with_own->size(), 126u);
  // The addition goes into a new set: "alpha" plus 125 makes 126, while the caller's set still has
  // one entry.
  EXPECT_EQ(own->size(), 1u);

  auto defaults = reasoning_keyword_stopwords(nullptr, false);
  for (const auto& w : nlp::ALL_STOPWORDS()) ASSERT_TRUE(defaults->contains(w)) << w;
  for (const auto& w : REASONING_FRAME_STOPWORDS()) ASSERT_TRUE(defaults->contains(w)) << w;
}

TEST(PlanVocabulary, WeightSetsFollowModeAndEnglishChannel) {
  EXPECT_EQ(select_code_mode_weights(true, true), (PlanWeights{0.2, 0.1, 0.1, 0.05, 0.1, {0.1, 0.1, 0.1}}));
  EXPECT_EQ(select_code_mode_weights(false, false), (PlanWeights{0.2, 0.1, 0.1, 0.2, 0.1, {0.14, 0.13, 0.13}}));
  // Each flag alone picks its own expand weights, so a swap of the two arguments would fail here.
  EXPECT_EQ(select_code_mode_weights(true, false).expand, NOINDEX_CODE_EXPAND_W);
  EXPECT_EQ(select_code_mode_weights(false, true).expand, NOINDEX_NORMAL_CJK_EXPAND_W);
}

TEST(PlanVocabulary, NlpWeightDependsOnModelPlansAndReasoning) {
  auto plan = [](std::string name, double w) {
    NoIndexQueryPlan p;
    p.name = std::move(name);
    p.query_text = "q";
    p.keywords = {"k"};
    p.semantic_weight = w;
    return p;
  };
  const auto weights = select_code_mode_weights(false, false);
  const std::vector<NoIndexQueryPlan> deterministic = {plan("nlp", NLP_PLAN_BASE_WEIGHT),
                                                       plan("grep_literal", GREP_PLAN_WEIGHT)};
  struct Case {
    std::vector<std::string> model_plans;
    double nlp;
  };
  // The nlp plan stays at 0.9 when no model plan joined, drops to 0.3 beside model plans and to
  // 0.2 when one of them is named "reasoning".
  for (const auto& c : {Case{{}, 0.9}, Case{{"hyde", "expand_0"}, 0.3}, Case{{"reasoning", "hyde"}, 0.2}}) {
    auto plans = deterministic;
    for (const auto& name : c.model_plans) plans.push_back(plan(name, 0.1));
    // The second argument is the number of leading deterministic plans, here 2. Plans after that
    // position count as model plans.
    auto out = reweight_nlp_plan(plans, deterministic.size(), weights);
    EXPECT_DOUBLE_EQ(out[0].semantic_weight, c.nlp);
    EXPECT_DOUBLE_EQ(out[1].semantic_weight, GREP_PLAN_WEIGHT);  // only nlp moves
  }
}

TEST(PlanVocabulary, SentenceBreaks) {
  struct Case {
    std::string text;
    std::vector<std::string> sentences;
  };
  // A Latin full stop needs white space after it to end a sentence, while the full-width question
  // mark ends one by itself. The mark stays with the sentence before it, and a blank line also
  // separates.
  const std::vector<Case> cases = {
      {"find the parser. fix the lexer", {"find the parser.", "fix the lexer"}},
      {"ask the U.S. Army about it", {"ask the U.S. Army about it"}},
      {"在哪里？配置是什么", {"在哪里？", "配置是什么"}},
      {"version a.b is fine", {"version a.b is fine"}},
      {"one\n\ntwo", {"one", "two"}},
      {"see a. now", {"see a. now"}},  // a mark after a one-letter word does not end a sentence
  };
  for (const auto& c : cases) EXPECT_EQ(pieces(QUERY_SENTENCE_BREAK_RE(), c.text), c.sentences) << c.text;
  // Ideographic space counts as white space.
  EXPECT_EQ(pieces(QUERY_SENTENCE_BREAK_RE(), "ends here.\u3000next"),
            (std::vector<std::string>{"ends here.", "next"}));
}

// White space, bars, brackets and the middle dot separate phrases. Hyphens, underscores, slashes
// and quotes stay inside, so identifiers and paths survive whole.
TEST(PlanVocabulary, LexicalPhraseSplit) {
  EXPECT_EQ(pieces(LEX_SPLIT_RE(), " alpha|beta(gamma)·delta "),
            (std::vector<std::string>{"alpha", "beta", "gamma", "delta"}));
  EXPECT_EQ(pieces(LEX_SPLIT_RE(), "foo-bar_baz a/b 'q'"), (std::vector<std::string>{"foo-bar_baz", "a/b", "'q'"}));
}

TEST(PlanVocabulary, CjkAnchorExpressions) {
  EXPECT_TRUE(CJK_QUERY_ANCHOR_CJK_RE().search("abc中"));
  EXPECT_FALSE(CJK_QUERY_ANCHOR_CJK_RE().search("abcd"));
  EXPECT_EQ(CJK_QUERY_ANCHOR_DROP_RE().sub("", "内网的配置页面"), "");
  // The first group is the name before the possessive mark. The second stops after two characters
  // and leaves out the rest of the compound.
  auto m = CJK_QUERY_ANCHOR_POSSESSIVE_RE().search("gitlab的部署配置在哪里");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "gitlab");
  EXPECT_EQ(m->group(2), "部署");
  EXPECT_EQ(pieces(CJK_QUERY_ANCHOR_SPLIT_RE(), "甲乙，丙丁 戊"), (std::vector<std::string>{"甲乙", "丙丁", "戊"}));
}

// This is the limit that the runtime tests use up when they take every slot.
TEST(PlanVocabulary, PlanningSemaphoreHasEightSlots) {
  EXPECT_EQ(PLANNING_TIMED_STAGE_SLOTS().capacity(), 8u);
  EXPECT_EQ(PLANNING_TIMED_STAGE_SLOTS().available(), 8u);
}

}  // namespace
}  // namespace kavri::local_search::plans
