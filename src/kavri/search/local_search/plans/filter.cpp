// The generated-plan keyword filter: the one place where the request's stopword
// policy meets the finished plan list.
#include <map>
#include <set>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Applies fragment and stopword filtering to each plan, drops plans left without keywords and
// rewrites the keyword counts in path_meta to match. The plan picked here, the NLP plan or else
// the first one, supplies the trace and settings when no plan survives. The input plans are left
// unchanged and the returned list holds at least one plan, though that plan may have no keywords
// if the caller allows it.
const NoIndexQueryPlan* source_plan(const std::vector<NoIndexQueryPlan>& plans) {
  for (const auto& p : plans)
    if (p.name == plan_names::NLP) return &p;
  return plans.empty() ? nullptr : &plans.front();
}

}  // namespace

std::vector<NoIndexQueryPlan> filter_query_literal_plan_fragments(std::string_view query,
                                                                  const std::vector<NoIndexQueryPlan>& plans,
                                                                  PathMeta& path_meta,
                                                                  const StopwordSetRef& raw_stopwords,
                                                                  bool allow_empty_keywords) {
  std::vector<NoIndexQueryPlan> filtered_plans;
  std::set<std::string> affected_keys;
  std::map<std::string, std::int64_t> counts;
  std::int64_t expand_paths = 0;

  for (const auto& plan : plans) {
    auto fragment_filtered = nlp::filter_query_literal_fragment_keywords(query, plan.keywords);
    std::vector<std::string> filtered;
    // The stopword rule depends on where the keywords came from: the NLP plan uses the plain
    // filter, plans carrying verbatim query text skip stopwords, and the rest use the filter for
    // generated keywords.
    if (plan.name == plan_names::NLP)
      filtered = nlp::filter_stopwords(fragment_filtered, raw_stopwords.get());
    else if (carries_verbatim_query_text(plan.name))
      filtered = fragment_filtered;
    else
      filtered = nlp::filter_generated_keyword_stopwords(fragment_filtered, raw_stopwords.get());
    // Comes after the stopword pass because it works from both lists and the trace to bring back
    // selected literals that pass removed.
    filtered = restore_selected_literals(fragment_filtered, filtered, plan.keyword_trace);

    if (auto key = plan_keyword_meta_key(plan.name); key && !key->empty() && meta_get(path_meta, *key)) {
      affected_keys.insert(std::string(*key));
      // Plans that share a key are summed: 3 and 2 kept keywords give 5. Counting before the empty
      // check lets a key fall to 0 when its plans lose everything.
      counts[std::string(*key)] += static_cast<std::int64_t>(filtered.size());
    }
    if (rt::text::startswith(plan.name, plan_names::EXPAND_PREFIX) && !filtered.empty()) ++expand_paths;
    if (filtered.empty()) continue;

    // The trace is narrowed with the list before filtering, after the fragment step and at the
    // end, so it follows both reductions.
    auto trace = narrow_keyword_trace(plan.keyword_trace, plan.keywords, fragment_filtered, filtered);
    if (filtered == plan.keywords && trace == plan.keyword_trace) {
      filtered_plans.push_back(plan);
      continue;
    }
    NoIndexQueryPlan copy = plan;
    copy.keywords = std::move(filtered);
    copy.keyword_trace = std::move(trace);
    filtered_plans.push_back(std::move(copy));
  }

  for (const auto& key : affected_keys) meta_set(path_meta, key, counts[key]);
  if (meta_get(path_meta, path_meta_keys::EXPAND_PATHS)) meta_set(path_meta, path_meta_keys::EXPAND_PATHS, expand_paths);

  const NoIndexQueryPlan* source = source_plan(plans);
  // Keeps the source plan's name, query text and weight with no keywords. With an empty input list
  // there is no source, and the whole-query fallback below applies even when empty keywords are
  // allowed.
  if (filtered_plans.empty() && allow_empty_keywords && source) {
    NoIndexQueryPlan empty = *source;
    empty.keywords.clear();
    empty.kw_scores = std::nullopt;
    empty.keyword_trace = narrow_keyword_trace(source->keyword_trace, source->keywords, {}, {});
    filtered_plans.push_back(std::move(empty));
  }
  if (filtered_plans.empty()) {
    const std::vector<std::string> whole{std::string(query)};
    NoIndexQueryPlan fallback;
    fallback.name = std::string(plan_names::NLP);
    fallback.query_text = std::string(query);
    fallback.keywords = whole;
    fallback.semantic_weight = NLP_PLAN_BASE_WEIGHT;
    fallback.keyword_trace = narrow_keyword_trace(source ? source->keyword_trace : nullptr, whole, whole, whole);
    filtered_plans.push_back(std::move(fallback));
    // The counts written above could be 0 here, while the fallback plan carries one keyword.
    if (meta_get(path_meta, path_meta_keys::NLP_KEYWORDS)) meta_set(path_meta, path_meta_keys::NLP_KEYWORDS, 1);
  }
  return filtered_plans;
}

}  // namespace kavri::local_search::plans::detail
