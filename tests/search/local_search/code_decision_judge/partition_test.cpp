/*
 * Checks how questions are split into batches that fit a token budget together with the state
 * text, and how page and candidate questions are planned into calls. Texts of known size are fed
 * in, and the resulting batches are reduced to their keys for comparison. The cases sit on and
 * just past the limit of 56,000 tokens.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/code_decision_judge/code_decision_judge.h"

namespace kavri::local_search::code_decision_judge {
namespace {

// A text that estimates exactly n tokens (digits count one each).
std::string tokens(std::size_t n) { return std::string(n, '7'); }

std::vector<std::vector<std::string>> keys_of(const std::vector<DecisionQuestions>& batches) {
  std::vector<std::vector<std::string>> out;
  for (const auto& b : batches) {
    out.emplace_back();
    for (const auto& [k, v] : b) out.back().push_back(k);
  }
  return out;
}

TEST(QuestionPartition, GreedyInOrderAndNeverRepacked) {
  using Keys = std::vector<std::vector<std::string>>;
  // With 1,000 for the state, two questions of 20,000 make 41,000 and a third would make 61,000,
  // so it opens a new batch. In the second case k2 would also fit beside k0, but it joins the
  // latest batch. 55,500 plus 1,000 exceeds the limit alone and is dropped.
  const struct {
    std::size_t state;
    std::vector<std::size_t> questions;
    Keys batches;
    std::vector<std::string> dropped;
  } cases[] = {
      {1000, {20000, 20000, 20000}, {{"k0", "k1"}, {"k2"}}, {}},
      {0, {30000, 30000, 10000}, {{"k0"}, {"k1", "k2"}}, {}},
      {1000, {55500, 100}, {{"k1"}}, {"k0"}},
      {1000, {55000, 1}, {{"k0"}, {"k1"}}, {}},
      {0, {56000}, {{"k0"}}, {}},
      {0, {56001}, {}, {"k0"}},
  };
  for (const auto& c : cases) {
    DecisionQuestions questions;
    for (std::size_t i = 0; i < c.questions.size(); ++i) questions.emplace_back("k" + std::to_string(i), tokens(c.questions[i]));
    const Partition p = partition_questions(tokens(c.state), questions);
    EXPECT_EQ(keys_of(p.batches), c.batches) << c.state;
    EXPECT_EQ(p.dropped, c.dropped) << c.state;
  }
  // Four letters count as one token, giving exactly 56,000; the fifth letter adds another and tips
  // it over.
  EXPECT_TRUE(fits(tokens(1000), {tokens(54999), "abcd"}));
  EXPECT_FALSE(fits(tokens(1000), {tokens(54999), "abcde"}));
}

TEST(QuestionPlan, CombinedWhenEverythingFitsElsePagesBeforeCandidates) {
  const DecisionQuestions page{{"f0", tokens(20000)}, {"f1", tokens(20000)}};
  const DecisionQuestions small_candidates{{"f20", tokens(15000)}};
  // 1,000 + 40,000 + 15,000 is exactly 56,000, so the candidates ride in the page batch.
  const QuestionPlan one = plan_questions(tokens(1000), page, small_candidates);
  EXPECT_TRUE(one.combined);
  EXPECT_EQ(keys_of(one.page_batches), (std::vector<std::vector<std::string>>{{"f0", "f1", "f20"}}));
  EXPECT_TRUE(one.candidate_batches.empty());

  // One thousand tokens more than above forces the split. f21 is too large for any batch, while
  // f20 and f22 still share one.
  const DecisionQuestions candidates{{"f20", tokens(16000)}, {"f21", tokens(60000)}, {"f22", tokens(100)}};
  const QuestionPlan split = plan_questions(tokens(1000), page, candidates);
  EXPECT_FALSE(split.combined);
  EXPECT_EQ(keys_of(split.page_batches), (std::vector<std::vector<std::string>>{{"f0", "f1"}}));
  EXPECT_EQ(keys_of(split.candidate_batches), (std::vector<std::vector<std::string>>{{"f20", "f22"}}));
  EXPECT_EQ(split.dropped_candidates, (std::vector<std::string>{"f21"}));
  EXPECT_TRUE(split.dropped_page.empty());

  // Losing the whole page does not stop the candidates from being planned; giving up is left to
  // the caller.
  const QuestionPlan none = plan_questions("", {{"f0", tokens(57000)}}, small_candidates);
  EXPECT_TRUE(none.page_batches.empty());
  EXPECT_EQ(none.dropped_page, (std::vector<std::string>{"f0"}));
  EXPECT_EQ(keys_of(none.candidate_batches), (std::vector<std::vector<std::string>>{{"f20"}}));
}

}  // namespace
}  // namespace kavri::local_search::code_decision_judge
