// A query that is nothing but a grep pattern is searched as exactly that, before
// any keyword extraction or model channel.
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Answers a grep-shaped query with a single literal or regex plan, using the shape classifier
// alone to decide. An empty optional tells the caller to go on with ordinary planning, whereas a
// result without plans is a final answer. The metadata records the shape and that the
// language-model channels were skipped.
NoIndexQueryPlan grep_plan(std::string_view name, std::string_view query, std::vector<std::string> keywords) {
  NoIndexQueryPlan plan;
  plan.name = std::string(name);
  plan.query_text = std::string(query);
  ScoreMap scores;
  // Scores are built before keywords is moved, with lower-cased keys and the same score for each
  // pattern.
  for (const auto& k : keywords) scores[rt::text::lower(k)] = 1.0;
  plan.kw_scores = std::move(scores);
  plan.keywords = std::move(keywords);
  plan.semantic_weight = GREP_PLAN_WEIGHT;
  return plan;
}

}  // namespace

// The keyword count is stored under both the NLP and the grep key. The shape's kind becomes part
// of a key of its own, so "regex" sets the prefix followed by regex to 1.
PathMeta grep_path_meta(const query_shape::QueryShape& shape, std::int64_t keyword_count) {
  namespace k = path_meta_keys;
  PathMeta meta = {
      {std::string(k::NLP_KEYWORDS), keyword_count},
      {std::string(k::GREP_KEYWORDS), keyword_count},
      {std::string(k::REASONING_KEYWORDS), 0},
      {std::string(k::SKILL_CAPABILITY_KEYWORDS), 0},
      {std::string(k::PHRASES_KEYWORDS), 0},
      {std::string(k::QMD_LEX_KEYWORDS), 0},
      {std::string(k::HYDE_KEYWORDS), 0},
      {std::string(k::CODE_HYDE_KEYWORDS), 0},
      {std::string(k::ENGLISH_KEYWORDS), 0},
      {std::string(k::EXPAND_PATHS), 0},
      {std::string(k::EXPAND_KEYWORDS), 0},
      {std::string(k::LLM_SKIPPED_BY_GREP_SHAPE), 1},
      {std::string(k::GREP_SHAPE_PREFIX) + shape.kind, 1},
  };
  if (shape.kind == "fielded_literal")
    meta.emplace_back(std::string(k::FIELDED_QUERY_LITERALS), static_cast<std::int64_t>(shape.literals.size()));
  return meta;
}

std::optional<PlanBuildResult> build_pure_grep_query_plans(std::string_view query,
                                                           const ExtraTerms& extra_query_terms) {
  const auto shape = query_shape::classify_query_shape(query);
  // Tested before is_pure_grep so that a query that is too broad stops here with a degrade reason
  // and no plans, instead of falling through to keyword extraction.
  if (shape.kind == "too_broad") {
    PlanBuildResult result;
    result.degrade_reasons = {shape.degrade_reason.value_or(std::string(degrade_reasons::TOO_BROAD_GREP_QUERY))};
    result.path_meta = grep_path_meta(shape, 0);
    return result;
  }
  if (!shape.is_pure_grep) return std::nullopt;
  if (shape.kind == "regex") {
    // A regex shape without patterns has nothing to search for, so ordinary planning takes over.
    if (shape.regex_patterns.empty()) return std::nullopt;
    PlanBuildResult result;
    auto plan = grep_plan(plan_names::GREP_REGEX, query, shape.regex_patterns);
    plan.match_mode = "regex";
    result.plans.push_back(std::move(plan));
    result.path_meta = grep_path_meta(shape, static_cast<std::int64_t>(shape.regex_patterns.size()));
    return result;
  }
  if (shape.literals.empty()) return std::nullopt;
  PlanBuildResult result;
  result.plans.push_back(grep_plan(plan_names::GREP_LITERAL, query, shape.literals));
  result.path_meta = grep_path_meta(shape, static_cast<std::int64_t>(shape.literals.size()));
  // Needs path_meta to be filled already, since it receives it for updating. Extra terms join only
  // the literal plan's result; the regex branch returns without them.
  append_extra_query_plan(result.plans, result.path_meta, extra_query_terms);
  return result;
}

}  // namespace kavri::local_search::plans::detail
