// Request planning around the pipeline driver: the root planner, the scoring-only
// plan phrases, the raw ripgrep budgets, the strict budget split and the
// deadline-safe prefix of a page cut short.

#include <algorithm>
#include <chrono>
#include <set>

#include "kavri/search/local_search/plans/builders.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rank/result_filter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

namespace {

// ---- the two builder seams ----

PlanBuildResult build_fast_query_plans(const std::string& query, const std::shared_ptr<clients::Clients>& clients,
                                       const std::optional<std::vector<std::string>>& extra_query_terms,
                                       const std::shared_ptr<const nlp::StopwordSet>& raw_stopwords,
                                       std::optional<double> deadline_s, bool code_mode, bool skill_mode) {
  plans::FastPlanOptions options;
  options.extra_query_terms = extra_query_terms;
  options.raw_stopwords = raw_stopwords;
  options.max_keywords = FAST_PLAN_MAX_KEYWORDS;
  // The deadline goes through `deadline_of` here and in the normal builder, so both planners get
  // it in the same form.
  options.deadline_s = detail::deadline_of(deadline_s);
  options.code_mode = code_mode;
  options.skill_mode = skill_mode;
  return plans::build_fast_query_plans(query, clients, options);
}

// Copies the request's settings into the planner's options and fixes the rest: both semantic
// switches are on and the expansion strategy is always "rewrite", whatever the caller asked for.
PlanBuildResult build_normal_query_plans(const std::string& query, const std::shared_ptr<clients::Clients>& clients,
                                         const config::Config& config, const RootPlanOptions& root) {
  plans::NormalPlanOptions options;
  options.intent = root.intent;
  options.code_mode = root.code_mode;
  options.code_lang = root.code_lang;
  options.include_phrase_semantics = true;
  options.include_reasoning_semantics = true;
  options.extra_query_terms = root.extra_query_terms;
  options.deadline_s = detail::deadline_of(root.deadline_s);
  options.expansion_strategy = "rewrite";
  options.raw_stopwords = root.raw_stopwords;
  options.project_context = root.project_context;
  return plans::build_normal_query_plans(query, clients, config, options);
}

constexpr std::string_view PLAN_PHRASE_STRIP = " .,;:!?\"'";

// Matches one leading search verb in any case. Whitespace must follow it, so "finder settings" is
// left alone. The pattern is compiled on the first call and then shared.
const rt::re::Pattern& plan_phrase_prefix_re() {
  static const rt::re::Pattern re =
      rt::re::compile(R"(^(?:look\s+for|search\s+for|find|locate|check)\s+)", rt::re::Flags::IGNORECASE);
  return re;
}

// Case-insensitive de-duplication, first occurrence kept as written.
std::vector<std::string> dedupe_ci(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : items) {
    // The lower-case form serves only as the comparison key; the output keeps the original
    // spelling.
    if (seen.insert(rt::text::lower(item)).second) out.push_back(item);
  }
  return out;
}

}  // namespace

// Chooses the planner by mode. Both "normal" and "ultra" take the full builder; any other string,
// including an unknown one, falls through to the fast one.
PlanBuildResult build_root_query_plans(const std::string& query, const std::shared_ptr<clients::Clients>& clients,
                                       const config::Config& config, const std::string& mode,
                                       const RootPlanOptions& options) {
  if (mode == "normal" || mode == "ultra") return build_normal_query_plans(query, clients, config, options);
  const bool skill_mode = config.search.query_policy().literal_discovery_applies(options.code_mode);
  return build_fast_query_plans(query, clients, options.extra_query_terms, options.raw_stopwords, options.deadline_s,
                                options.code_mode, skill_mode);
}

// Strips punctuation, removes one leading search verb and strips again. The second strip matters:
// `find "retry policy"` first loses its closing quote, then the verb, and only then the opening
// quote, leaving `retry policy`. A bare "find" stays, because no whitespace follows it.
std::string normalize_plan_phrase(std::string_view phrase) {
  std::string text = rt::text::strip(phrase, PLAN_PHRASE_STRIP);
  text = plan_phrase_prefix_re().sub("", text, 1);
  return rt::text::strip(text, PLAN_PHRASE_STRIP);
}

// Gathers phrases for scoring in order of priority. Those from the query and the code phrases come
// first and are never cut; phrases from the plans only fill the slots left under the limit.
std::vector<std::string> collect_plan_query_phrases(const std::string& query,
                                                    const std::vector<NoIndexQueryPlan>& plans,
                                                    const std::optional<std::vector<std::string>>& code_hyde_phrases) {
  std::vector<std::string> base = nlp::extract_hyde_phrases(query);
  if (code_hyde_phrases) base.insert(base.end(), code_hyde_phrases->begin(), code_hyde_phrases->end());
  base = nlp::dedupe_keywords(base);

  std::vector<std::string> plan_phrases;
  for (const auto& plan : plans) {
    // A plan whose text equals the query would only repeat phrases that are already in the base
    // list.
    if (!plan.query_text.empty() && plan.query_text != query) {
      for (const auto& phrase : nlp::extract_hyde_phrases(plan.query_text)) {
        std::string normalized = normalize_plan_phrase(phrase);
        if (!normalized.empty()) plan_phrases.push_back(std::move(normalized));
      }
    }
    // Skips just the keywords of this plan; phrases from its rewritten text were already taken
    // above.
    if (plan.name == "nlp") continue;
    for (const auto& keyword : plan.keywords) {
      std::string stripped = rt::text::strip(keyword);
      // Only keywords of several words count as phrases: "retry policy" is kept, "retry" is not.
      if (rt::text::cp_len(stripped) >= 3 && rt::text::split(stripped).size() > 1) {
        plan_phrases.push_back(std::move(stripped));
      }
    }
  }

  // The comparison guards an unsigned subtraction. With 14 base phrases and a limit of 12 the
  // difference would wrap to a huge number instead of giving 0.
  const std::size_t free_slots = base.size() >= PLAN_QUERY_PHRASE_LIMIT ? 0 : PLAN_QUERY_PHRASE_LIMIT - base.size();
  // Duplicates go before the cut, so they take no slots. A plan phrase that repeats a base phrase
  // is removed only at the end, so the result can be shorter than the limit.
  std::vector<std::string> kept = dedupe_ci(plan_phrases);
  if (kept.size() > free_slots) kept.resize(free_slots);
  std::vector<std::string> all = base;
  all.insert(all.end(), kept.begin(), kept.end());
  return dedupe_ci(all);
}

// The base limit times a configured factor. A factor below 1 counts as 1, so configuration can
// raise the limit but not lower it.
std::int64_t plan_raw_rg_max(std::string_view plan_name, const config::Config& config) {
  if (plan_name == "nlp") {
    return lexical::RG_BASE_MAX_NLP * std::max<std::int64_t>(1, config.search.noindex_rg_expand_factor_nlp);
  }
  return lexical::RG_BASE_MAX_AUX * std::max<std::int64_t>(1, config.search.noindex_rg_expand_factor_aux);
}

NamedList<std::int64_t> allocate_strict_plan_candidate_budgets(const std::vector<NoIndexQueryPlan>& plans,
                                                               std::int64_t total_budget,
                                                               std::int64_t original_budget) {
  // Checked before the empty-plans return, so bad numbers throw even when there is nothing to
  // share out.
  if (total_budget < 0 || original_budget < 0 || original_budget > total_budget) {
    throw rt::ValueError("invalid strict candidate budget");
  }
  NamedList<std::int64_t> budgets;
  if (plans.empty()) return budgets;
  // Without a plan named "nlp", the first plan takes the role of the original.
  std::size_t original = 0;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (plans[i].name == "nlp") {
      original = i;
      break;
    }
  }
  for (const auto& plan : plans) budgets.emplace_back(plan.name, 0);
  // A single plan gets the whole budget, not just the original share. Returning here also keeps
  // `others` from being empty in the modulo below.
  if (plans.size() == 1) {
    budgets[0].second = total_budget;
    return budgets;
  }
  budgets[original].second = original_budget;
  std::vector<std::size_t> others;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (i != original) others.push_back(i);
  }
  // Hands out the rest one unit at a time, so the shares differ by at most one and the sum is
  // exactly the total. With a total of 11, an original share of 4 and three other plans, the
  // remaining 7 split into 3, 2 and 2.
  for (std::int64_t unit = 0; unit < total_budget - original_budget; ++unit) {
    budgets[others[static_cast<std::size_t>(unit) % others.size()]].second += 1;
  }
  return budgets;
}

Rows deadline_safe_noindex_prefix(const Rows& rows, const std::string& query, std::int64_t top_k,
                                  const clients::Clients* clients) {
  // Keeps no more than the protected head of the page, and nothing when `top_k` is zero or
  // negative.
  const std::int64_t keep =
      std::min<std::int64_t>(std::max<std::int64_t>(0, top_k), result_filter::FINAL_AUTOCUT_PROTECTED_RESULTS);
  // The second minimum keeps the end iterator within a list shorter than `keep`. The evidence
  // filter below runs on this prefix alone, so rows it drops are not replaced from further down.
  Rows prefix(rows.begin(), rows.begin() + std::min<std::int64_t>(keep, static_cast<std::int64_t>(rows.size())));
  const std::optional<std::string> model = clients ? rerank::detail::resolve_rerank_model(clients) : std::nullopt;
  return result_filter::weak_evidence_filter(query, prefix, 0.1, 0.15, model);
}

}  // namespace kavri::local_search::search
