// The keyword set every degraded planning path falls back to: the query's own
// lexical terms, with no model. A whole natural-language question as one literal
// would almost never occur in a file, so a planner outage would look like an
// empty corpus; the terms of the query do occur.
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::plans {

namespace {

const rt::re::Pattern& lexical_term_re() {
  static const rt::re::Pattern re = rt::re::compile(
      R"([A-Za-z0-9_](?:[A-Za-z0-9_.:-]*[A-Za-z0-9_])?|[\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff]{2,})");
  return re;
}

}  // namespace

std::vector<std::string> deterministic_lexical_terms(std::string_view query) {
  return lexical_term_re().findall(query);
}

PlanBuildResult fallback_query_plans(std::string_view query, const FallbackPlanOptions& options) {
  const auto extra = detail::coerce_extra_query_terms(options.extra_query_terms);
  auto terms = deterministic_lexical_terms(query);
  terms.insert(terms.end(), extra.begin(), extra.end());
  auto keywords = nlp::dedupe_keywords(terms);
  if (keywords.empty()) keywords = {std::string(query)};

  NoIndexQueryPlan nlp_plan;
  nlp_plan.name = std::string(plan_names::NLP);
  nlp_plan.query_text = std::string(query);
  nlp_plan.semantic_weight = detail::NLP_PLAN_BASE_WEIGHT;
  nlp_plan.keywords = std::move(keywords);

  PlanBuildResult result;
  meta_set(result.path_meta, path_meta_keys::NLP_KEYWORDS, static_cast<std::int64_t>(nlp_plan.keywords.size()));
  meta_set(result.path_meta, path_meta_keys::EXTRA_KEYWORDS, static_cast<std::int64_t>(extra.size()));
  std::vector<NoIndexQueryPlan> plans{std::move(nlp_plan)};
  if (options.code_mode) detail::append_code_literal_plan(query, plans, result.path_meta);
  result.plans =
      detail::filter_query_literal_plan_fragments(query, plans, result.path_meta, options.raw_stopwords);
  result.degrade_reasons = {options.reason};
  return result;
}

}  // namespace kavri::local_search::plans
