// One plan frozen for every root of a request, compiled by each root without a
// planner call, and the two helpers the builders share with it.
#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "kavri/search/local_search/plans/plans.h"
#include "kavri/config/query_policy.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans {

namespace detail {

// Each term is stripped and lowercased, blanks are dropped, and the first occurrence fixes the
// order: " Foo ", "foo", "", "Bar" gives "foo", "bar". An absent list gives an empty one, so the
// two compare equal when a plan is compiled.
std::vector<std::string> coerce_extra_query_terms(const ExtraTerms& extra_query_terms) {
  std::vector<std::string> kept;
  if (!extra_query_terms) return kept;
  std::unordered_set<std::string> seen;
  for (const auto& term : *extra_query_terms) {
    auto norm = rt::text::lower(rt::text::strip(term));
    // insert copies norm into the set, so moving norm into kept afterwards leaves the duplicate
    // check intact.
    if (norm.empty() || !seen.insert(norm).second) continue;
    kept.push_back(std::move(norm));
  }
  return kept;
}

bool phrase_channel_applies(bool code_mode, std::string_view query_expansion_target) {
  return query_policy::resolve_query_policy(query_expansion_target).phrase_channel_applies(code_mode);
}

}  // namespace detail

// Copies the build result and the request's identity into one value that
// compile_prepared_query_plan can later check and expand. The trace is settled first, so a
// mismatched id throws before any plan is copied.
PreparedNoIndexQuery prepare_query_plan(const PlanBuildResult& build, const PrepareQueryPlanArgs& args) {
  PlannerTrace ledger;
  if (args.planner_trace) {
    if (args.planner_trace->trace_id != args.planner_trace_id)
      throw rt::ValueError("planner trace id must match prepared query trace id");
    ledger = *args.planner_trace;
  } else {
    ledger.trace_id = args.planner_trace_id;
    ledger.source = "caller";
    // Without a supplied trace, the outcome is derived from the build: a single degrade reason is
    // enough to make it "degraded".
    ledger.outcome = build.degrade_reasons.empty() ? "success" : "degraded";
  }

  PreparedNoIndexQuery prepared;
  prepared.original_query = args.query;
  prepared.mode = args.mode;
  prepared.intent = args.intent;
  prepared.extra_query_terms = detail::coerce_extra_query_terms(args.extra_query_terms);
  prepared.code_mode = args.code_mode;
  prepared.code_lang = args.code_lang;
  for (const auto& plan : build.plans) {
    PreparedNoIndexPlan p;
    p.name = plan.name;
    p.query_text = plan.query_text;
    p.keywords = plan.keywords;
    p.semantic_weight = plan.semantic_weight;
    p.match_mode = plan.match_mode;
    p.keyword_trace = plan.keyword_trace;
    // The scores stay unset when the plan has none, which keeps "not scored" distinct from an
    // empty score set through the round trip.
    if (plan.kw_scores) p.keyword_scores.emplace(plan.kw_scores->begin(), plan.kw_scores->end());
    p.independent_support = plan.independent_support;
    prepared.plans.push_back(std::move(p));
  }
  prepared.degrade_reasons = build.degrade_reasons;
  prepared.path_meta.assign(build.path_meta.begin(), build.path_meta.end());
  // Sorting compares only the key, and the stable sort keeps entries with equal keys in the order
  // the build gave them.
  std::stable_sort(prepared.path_meta.begin(), prepared.path_meta.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  prepared.code_hyde_phrases = build.code_hyde_phrases;
  prepared.planner_trace_id = args.planner_trace_id;
  prepared.planner_cache_key = args.planner_cache_key;
  prepared.planner_trace = std::move(ledger);
  if (args.stopword_terms) {
    // The set both removes duplicates after case folding and sorts, so "The", "the", "A" becomes
    // "a", "the" whatever the input order.
    std::set<std::string> folded;
    for (const auto& t : *args.stopword_terms) folded.insert(rt::text::casefold(t));
    prepared.stopword_terms.emplace(folded.begin(), folded.end());  // byte order is code-point order
  }
  prepared.stopword_digest = args.stopword_digest;
  prepared.stopword_source = args.stopword_source;
  prepared.stopword_path = args.stopword_path;
  prepared.project_context_hash = args.project_context_hash;
  return prepared;
}

// Rebuilds a plan result for one root from the frozen copy, after checking that the root asks for
// the same thing.
PlanBuildResult compile_prepared_query_plan(const PreparedNoIndexQuery& prepared, const RootPlanRequest& root) {
  // Root terms need the same normalisation as the stored ones, or a difference in case or spacing
  // alone would reject the root. Term order still counts.
  const auto root_terms = detail::coerce_extra_query_terms(root.extra_query_terms);
  // std::tie holds references, so root_terms has to be a named local that lives until the
  // comparison.
  const auto root_key = std::tie(root.query, root.mode, root.intent, root_terms, root.code_mode, root.code_lang);
  const auto prepared_key = std::tie(prepared.original_query, prepared.mode, prepared.intent,
                                     prepared.extra_query_terms, prepared.code_mode, prepared.code_lang);
  if (root_key != prepared_key)
    throw rt::ValueError("prepared query plan is incompatible with root execution request");

  PlanBuildResult out;
  for (const auto& p : prepared.plans) {
    NoIndexQueryPlan plan;
    plan.name = p.name;
    plan.query_text = p.query_text;
    plan.keywords = p.keywords;
    plan.semantic_weight = p.semantic_weight;
    plan.match_mode = p.match_mode;
    plan.keyword_trace = p.keyword_trace;
    plan.independent_support = p.independent_support;
    if (p.keyword_scores) plan.kw_scores.emplace(p.keyword_scores->begin(), p.keyword_scores->end());
    out.plans.push_back(std::move(plan));
  }
  out.degrade_reasons = prepared.degrade_reasons;
  // Entries come back in the sorted order set at preparation, not in the order of the original
  // build.
  out.path_meta.assign(prepared.path_meta.begin(), prepared.path_meta.end());
  out.code_hyde_phrases = prepared.code_hyde_phrases;
  return out;
}

}  // namespace kavri::local_search::plans
