// Budget planning of the code decision judge's questions: which calls carry which
// questions, decided from the local token estimate before anything is sent.
#include "kavri/search/local_search/code_decision_judge/code_decision_judge.h"

namespace kavri::local_search::code_decision_judge {
namespace {

constexpr double BUDGET = static_cast<double>(api_client::TARMELION_INPUT_TOKEN_BUDGET);

}  // namespace

bool fits(std::string_view state, const std::vector<std::string_view>& questions) {
  double total = api_client::tarmelion_tokens(state);
  for (const std::string_view q : questions) total += api_client::tarmelion_tokens(q);
  return total <= BUDGET;
}

Partition partition_questions(std::string_view state, const DecisionQuestions& questions) {
  // Each text is estimated once; the sums are exact (multiples of a quarter), so
  // the running total equals what fits() would compute for the same batch.
  const double state_tokens = api_client::tarmelion_tokens(state);
  Partition out;
  DecisionQuestions current;
  double current_tokens = 0.0;
  for (const auto& [key, text] : questions) {
    const double tokens = api_client::tarmelion_tokens(text);
    if (state_tokens + tokens > BUDGET) {
      out.dropped.push_back(key);
      continue;
    }
    if (!current.empty() && state_tokens + current_tokens + tokens > BUDGET) {
      out.batches.push_back(std::move(current));
      current.clear();
      current_tokens = 0.0;
    }
    current.emplace_back(key, text);
    current_tokens += tokens;
  }
  if (!current.empty()) out.batches.push_back(std::move(current));
  return out;
}

QuestionPlan plan_questions(std::string_view state, const DecisionQuestions& page_questions,
                            const DecisionQuestions& candidate_questions) {
  std::vector<std::string_view> all;
  all.reserve(page_questions.size() + candidate_questions.size());
  for (const auto& [key, text] : page_questions) all.push_back(text);
  for (const auto& [key, text] : candidate_questions) all.push_back(text);
  QuestionPlan plan;
  if (fits(state, all)) {
    DecisionQuestions combined = page_questions;
    combined.insert(combined.end(), candidate_questions.begin(), candidate_questions.end());
    plan.page_batches.push_back(std::move(combined));
    plan.combined = true;
    return plan;
  }
  Partition page = partition_questions(state, page_questions);
  Partition candidates = partition_questions(state, candidate_questions);
  plan.page_batches = std::move(page.batches);
  plan.dropped_page = std::move(page.dropped);
  plan.candidate_batches = std::move(candidates.batches);
  plan.dropped_candidates = std::move(candidates.dropped);
  return plan;
}

}  // namespace kavri::local_search::code_decision_judge
