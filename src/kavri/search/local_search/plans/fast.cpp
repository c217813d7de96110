// The plans of mode `fast`: one keyword extraction under the planning deadline
// and otherwise only in-memory list work; no language-model channel runs.
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/search/local_search/plans/plans.h"

namespace kavri::local_search::plans {

// Builds the main keyword plan from one extraction, then widens it with extra terms and operand
// plans. A query recognised as a grep pattern can return before that, when the option allows it.
// If the extraction times out, the query's own lexical terms replace its keywords and a degrade
// reason is recorded. The list steps run in a fixed order: extra terms, skill literals, the
// keyword filter, then operands.
PlanBuildResult build_fast_query_plans(std::string_view query, const std::shared_ptr<clients::Clients>& clients,
                                       const FastPlanOptions& options) {
  if (options.enable_pure_grep) {
    if (auto grep = detail::build_pure_grep_query_plans(query, options.extra_query_terms)) return std::move(*grep);
  }

  std::vector<std::string> degrade;
  std::vector<std::string> keywords;
  std::optional<ScoreMap> scores;
  TraceRef trace;
  std::optional<std::vector<double>> query_embedding;

  // The settings always come from the caller's bundle; only the transport is the stage's.
  std::shared_ptr<const config::Settings> settings = clients ? clients->settings : nullptr;
  const std::string query_text(query);
  // A worker abandoned at the deadline may outlive this call, so the operation owns
  // copies of everything it reads.
  auto operation = [query_text, settings, max_keywords = options.max_keywords, stopwords = options.raw_stopwords,
                code_mode = options.code_mode,
                intent = options.intent](const std::shared_ptr<clients::Clients>& stage) {
    nlp::ExtractOptions extract;
    extract.max_keywords = static_cast<std::int64_t>(max_keywords);
    // A raw pointer is enough here because the closure holds its own reference to the stopword set
    // while the extraction runs.
    extract.stopwords = stopwords.get();
    extract.code_mode = code_mode;
    std::optional<std::string_view> intent_view;
    // The view points into the closure's copy of the intent, not into the caller's options.
    if (intent) intent_view = *intent;
    return nlp::extract_query_keywords(query_text, intent_view, settings.get(), stage.get(), extract);
  };

  std::optional<models::QueryKeywordSelection> selection;
  try {
    selection = call_planning_operation(clients, operation, options.deadline_s,
                                        std::string(incomplete_reasons::NLP_KEYWORD_SCORING_TIMEOUT));
  } catch (const rt::TimeoutError&) {
    // Only a time-out becomes the lexical fallback; other exceptions from the extraction leave
    // this function.
    selection = std::nullopt;
  }
  if (!selection) {
    degrade.emplace_back(degrade_reasons::PLANNING_DEADLINE_EXCEEDED);
    // Scores, trace and query embedding stay unset on this path, since no selection exists to
    // supply them.
    keywords = deterministic_lexical_terms(query);
  } else {
    keywords = selection->keywords;
    if (!selection->scores.empty()) scores = selection->scores;
    trace = std::make_shared<const models::KeywordSelectionTrace>(selection->trace);
    if (auto it = selection->embeddings.find("__query__"); it != selection->embeddings.end())
      query_embedding.emplace(it->second.begin(), it->second.end());
  }
  // A query that gave no keywords is searched whole, unless the caller accepts an empty list.
  if (keywords.empty() && !options.allow_empty_keywords) keywords = {query_text};

  namespace k = path_meta_keys;
  // Counted after the fallbacks and before keywords is moved, so a query searched whole counts as
  // 1. The zero entries matter too: the keyword filter updates only keys that are already present.
  PathMeta path_meta = {
      {std::string(k::NLP_KEYWORDS), static_cast<std::int64_t>(keywords.size())},
      {std::string(k::PHRASES_KEYWORDS), 0},
      {std::string(k::QMD_LEX_KEYWORDS), 0},
      {std::string(k::HYDE_KEYWORDS), 0},
      {std::string(k::CODE_HYDE_KEYWORDS), 0},
      {std::string(k::ENGLISH_KEYWORDS), 0},
      {std::string(k::EXPAND_PATHS), 0},
      {std::string(k::EXPAND_KEYWORDS), 0},
      {std::string(k::EXTRA_KEYWORDS), 0},
  };

  NoIndexQueryPlan nlp_plan;
  nlp_plan.name = std::string(plan_names::NLP);
  nlp_plan.query_text = query_text;
  nlp_plan.keywords = std::move(keywords);
  nlp_plan.semantic_weight = 0.9;
  nlp_plan.kw_scores = std::move(scores);
  nlp_plan.keyword_trace = std::move(trace);

  std::vector<NoIndexQueryPlan> plans{std::move(nlp_plan)};
  detail::append_extra_query_plan(plans, path_meta, options.extra_query_terms);
  if (options.skill_mode && !options.code_mode)
    plans = detail::skill_literal_term_plans(query, plans, options.raw_stopwords);
  // Runs after the extra terms are appended, so they are filtered as well.
  plans = detail::filter_query_literal_plan_fragments(query, plans, path_meta, options.raw_stopwords,
                                                      options.allow_empty_keywords);
  if (!options.code_mode) {
    // Operand plans are derived from the filtered list and added after it, so their keywords do
    // not pass through the filter. They are collected separately before plans grows.
    auto operands = detail::query_operand_plans(query, plans);
    for (auto& p : operands) plans.push_back(std::move(p));
  }
  return PlanBuildResult{std::move(plans), std::move(degrade), std::move(path_meta), {}, std::move(query_embedding)};
}

}  // namespace kavri::local_search::plans
