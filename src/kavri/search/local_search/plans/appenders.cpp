// The deterministic appenders that need no model call: the caller's extra terms,
// the query's code literals and the hypothetical-code keywords, each at most one
// plan at the end of the builder's list with its count in the path metadata.
#include <algorithm>

#include "kavri/search/local_search/code_literals.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Clamping the count to the list's size keeps the end iterator in range: with n = 8, ten words
// give the first eight and three words give all three.
std::string join_first(const std::vector<std::string>& words, std::size_t n) {
  std::vector<std::string> head(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(std::min(n, words.size())));
  return rt::text::join(" ", head);
}

// Words that differ only in letter case share one entry, so the map can hold fewer entries than
// the keyword list.
ScoreMap unit_scores_lower(const std::vector<std::string>& keywords) {
  ScoreMap scores;
  for (const auto& k : keywords) scores[rt::text::lower(k)] = 1.0;
  return scores;
}

}  // namespace

// When no term survives coercion, neither a plan nor a count is added.
void append_extra_query_plan(std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta,
                             const ExtraTerms& extra_query_terms) {
  auto terms = coerce_extra_query_terms(extra_query_terms);
  if (terms.empty()) return;
  meta_set(path_meta, path_meta_keys::EXTRA_KEYWORDS, static_cast<std::int64_t>(terms.size()));
  NoIndexQueryPlan plan;
  plan.name = std::string(plan_names::EXTRA);
  plan.query_text = rt::text::join(" ", terms);
  // The scores have to be built before the next line moves the terms away.
  plan.kw_scores = unit_scores_lower(terms);  // the terms are lower case already
  plan.keywords = std::move(terms);
  plan.semantic_weight = 0.4;
  plans.push_back(std::move(plan));
}

std::vector<std::string> extract_query_code_literals(std::string_view query) {
  return code_literals::extract_query_code_literals(query);
}

void append_code_literal_plan(std::string_view query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta) {
  auto literals = extract_query_code_literals(query);
  // The count is recorded before the empty check, so a query without literals still leaves a 0 in
  // the metadata, unlike in the other two appenders.
  meta_set(path_meta, path_meta_keys::CODE_LITERAL_KEYWORDS, static_cast<std::int64_t>(literals.size()));
  if (literals.empty()) return;
  NoIndexQueryPlan plan;
  plan.name = std::string(plan_names::CODE_LITERALS);
  // Only the query text is capped: with twelve literals it holds the first eight, while the
  // keywords and scores below cover all twelve.
  plan.query_text = join_first(literals, 8);
  plan.kw_scores = unit_scores_lower(literals);
  plan.keywords = std::move(literals);
  plan.semantic_weight = NOINDEX_CODE_LITERAL_W;
  plans.push_back(std::move(plan));
}

// The weight and scores come from the caller; no unit scores are made up here.
void append_code_hyde_plan(const std::vector<std::string>& code_hyde_kw, std::vector<NoIndexQueryPlan>& plans,
                           PathMeta& path_meta, double weight, const std::optional<ScoreMap>& kw_scores) {
  if (code_hyde_kw.empty()) return;
  meta_set(path_meta, path_meta_keys::CODE_HYDE_KEYWORDS, static_cast<std::int64_t>(code_hyde_kw.size()));
  NoIndexQueryPlan plan;
  plan.name = std::string(plan_names::CODE_HYDE);
  plan.query_text = join_first(code_hyde_kw, 5);
  plan.keywords = code_hyde_kw;
  plan.semantic_weight = weight;
  // An empty map counts as no scores, so the plan's field keeps its default in both cases.
  if (kw_scores && !kw_scores->empty()) plan.kw_scores = kw_scores;
  plans.push_back(std::move(plan));
}

}  // namespace kavri::local_search::plans::detail
