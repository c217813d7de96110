// Sentence groups of a multi-part request and their correlated operand plans: a
// lexical ranking scores the whole query additively, so without a plan per ask
// the dominant ask fills every bounded stage.
#include <set>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

// Strips each sentence and drops blank ones. Up to four come back as they are; more are joined
// into exactly four runs of neighbours, so no text is lost and request order holds.
std::vector<std::string> query_segments(std::string_view query) {
  std::vector<std::string> sentences;
  for (const auto& piece : detail::QUERY_SENTENCE_BREAK_RE().split(query)) {
    if (!piece) continue;
    auto trimmed = rt::text::strip(*piece);
    if (!trimmed.empty()) sentences.push_back(std::move(trimmed));
  }
  const std::size_t n = sentences.size();
  const std::size_t limit = QUERY_SEGMENT_LIMIT;
  if (n <= limit) return sentences;
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < limit; ++i) {
    // Integer bounds share the sentences out evenly: six sentences give bounds 0, 1, 3, 4, 6, so
    // groups of 1, 2, 1 and 2. As n exceeds limit here, no group is empty.
    const std::size_t from = i * n / limit;
    const std::size_t to = (i + 1) * n / limit;
    std::vector<std::string> part(sentences.begin() + static_cast<std::ptrdiff_t>(from),
                                  sentences.begin() + static_cast<std::ptrdiff_t>(to));
    groups.push_back(rt::text::join(" ", part));
  }
  return groups;
}

namespace detail {

std::vector<NoIndexQueryPlan> query_operand_plans(std::string_view query,
                                                  const std::vector<NoIndexQueryPlan>& plans) {
  const NoIndexQueryPlan* query_plan = nullptr;
  for (const auto& p : plans) {
    if (p.name == plan_names::NLP && p.match_mode == "fixed") {
      query_plan = &p;
      break;
    }
  }
  if (!query_plan) return {};
  const auto groups = query_segments(query);
  if (groups.size() < 2) return {};

  std::vector<std::string> folded_keywords;
  for (const auto& k : query_plan->keywords) folded_keywords.push_back(rt::text::casefold(k));
  // Seeding with the full keyword list rejects a group that matches every keyword, since its plan
  // would only repeat the query plan.
  std::set<std::vector<std::string>> seen{folded_keywords};

  std::vector<NoIndexQueryPlan> operands;
  for (const auto& group : groups) {
    const auto folded_group = rt::text::casefold(group);
    std::vector<std::string> keywords;
    std::vector<std::string> key;
    for (std::size_t i = 0; i < folded_keywords.size(); ++i) {
      // Plain substring test on case-folded text, so a keyword also matches inside a longer word.
      // Matches keep the query plan's order, which makes equal selections give equal keys.
      if (folded_group.find(folded_keywords[i]) == std::string::npos) continue;
      keywords.push_back(query_plan->keywords[i]);
      key.push_back(folded_keywords[i]);
    }
    // A single keyword carries no correlation to search for. The size test runs first, so such
    // keys never enter `seen`.
    if (keywords.size() < 2 || !seen.insert(key).second) continue;
    NoIndexQueryPlan plan;
    // Numbered by accepted plans, so a skipped group leaves no gap.
    plan.name = indexed_plan_name(plan_names::QUERY_OPERAND_PREFIX, operands.size() + 1);
    plan.query_text = group;
    ScoreMap scores;
    for (const auto& k : keywords) scores[rt::text::lower(k)] = 1.0;
    plan.kw_scores = std::move(scores);
    plan.keywords = std::move(keywords);
    plan.semantic_weight = QUERY_OPERAND_WEIGHT;
    plan.independent_support = false;
    operands.push_back(std::move(plan));
  }
  // A lone operand has no other ask to balance against, so it is dropped too.
  if (operands.size() < 2) return {};
  return operands;
}

}  // namespace detail

}  // namespace kavri::local_search::plans
