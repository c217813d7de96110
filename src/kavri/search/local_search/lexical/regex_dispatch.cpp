// The regex road of the merged dispatch: one case-insensitive regex scan over the
// patterns of every plan, its lines handed back to the plans whose patterns find
// them. None of the fixed-string stages run here (no nomination growth, keyword
// selection, probe, retry, replay, keyword contract or per-plan statistics).
#include <algorithm>
#include <set>
#include <string_view>
#include <unordered_map>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;

MergedDispatchResult refused(const std::vector<NoIndexQueryPlan>& plans, json* diagnostics, std::string_view reason) {
  if (diagnostics) (*diagnostics)["disabled_reason"] = reason;
  MergedDispatchResult result;
  for (const NoIndexQueryPlan& plan : plans) result.plan_matches_map[plan.name];
  result.rg_ctx_map = std::make_shared<fast_search::RgContextStore>();
  return result;
}

std::string pattern_key(const std::string& pattern) { return rt::text::strip(rt::text::lower(pattern)); }

}  // namespace

bool all_regex_plans(const std::vector<NoIndexQueryPlan>& plans) {
  return !plans.empty() &&
         std::all_of(plans.begin(), plans.end(), [](const NoIndexQueryPlan& p) { return p.match_mode == "regex"; });
}

std::pair<PlanMatchesMap, KwDocFreqs> dispatch_regex_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                      const std::vector<std::string>& searched_patterns,
                                                                      const std::vector<RgMatch>& all_matches) {
  PlanMatchesMap plan_matches_map;
  for (const NoIndexQueryPlan& plan : plans) plan_matches_map[plan.name];
  KwDocFreqs kw_doc_freqs;

  // A lone plan owns every line of the scan: nothing to tell apart, nothing re-tested.
  if (plans.size() == 1) {
    plan_matches_map[plans.front().name] = all_matches;
    std::set<std::string> files;
    for (const RgMatch& match : all_matches) files.insert(match.path);
    for (const std::string& pattern : searched_patterns)
      kw_doc_freqs[pattern_key(pattern)] = static_cast<std::int64_t>(files.size());
    return {std::move(plan_matches_map), std::move(kw_doc_freqs)};
  }

  // ripgrep's dialect is not ours: a pattern the re-test engine rejects takes no part.
  std::vector<std::pair<std::string, rt::re::Pattern>> compiled;
  std::unordered_map<std::string, std::vector<std::string>> pattern_to_plans;
  for (const std::string& pattern : searched_patterns) {
    try {
      compiled.emplace_back(pattern, rt::re::compile(pattern, rt::re::Flags::IGNORECASE));
      pattern_to_plans[pattern];
    } catch (const rt::re::error&) {
    }
  }
  for (const NoIndexQueryPlan& plan : plans)
    for (const std::string& keyword : plan.keywords)
      if (auto it = pattern_to_plans.find(keyword); it != pattern_to_plans.end()) it->second.push_back(plan.name);

  OrderedMap<std::set<std::string>> kw_files;
  for (const RgMatch& match : all_matches) {
    for (const auto& [pattern, regex] : compiled) {
      if (!regex.search(match.content)) continue;
      for (const std::string& name : pattern_to_plans[pattern]) plan_matches_map[name].push_back(match);
      kw_files[pattern_key(pattern)].insert(match.path);
    }
  }
  for (const auto& [key, files] : kw_files) kw_doc_freqs[key] = static_cast<std::int64_t>(files.size());
  return {std::move(plan_matches_map), std::move(kw_doc_freqs)};
}

MergedDispatchResult merged_regex_ripgrep_dispatch(const std::vector<NoIndexQueryPlan>& plans,
                                                   const std::string& rg_path, const MergedDispatchOptions& o) {
  json* diagnostics = o.keyword_diagnostics;
  if (plans.empty()) return refused({}, diagnostics, "no_plans");
  // Fixed-string plans need the keyword contract this road does not apply, and a
  // split request would be two scans: neither half is served.
  if (!all_regex_plans(plans)) return refused(plans, diagnostics, "mixed_match_modes");

  std::vector<std::string> written;
  for (const NoIndexQueryPlan& plan : plans)
    for (const std::string& keyword : plan.keywords)
      if (!rt::text::strip(keyword).empty()) written.push_back(keyword);
  const std::vector<std::string> patterns = fast_search::normalize_rg_keywords(written);
  if (patterns.empty()) return refused(plans, diagnostics, "no_patterns");

  // The scan's per-file cap carries every plan's allowance.
  std::int64_t max_matches = 0;
  for (const NoIndexQueryPlan& plan : plans) {
    if (plan.name == "nlp")
      max_matches +=
          o.raw_nlp_max_matches && *o.raw_nlp_max_matches != 0 ? *o.raw_nlp_max_matches : o.nlp_max_matches;
    else
      max_matches +=
          o.raw_other_max_matches && *o.raw_other_max_matches != 0 ? *o.raw_other_max_matches : o.other_max_matches;
  }

  if (diagnostics) {
    (*diagnostics)["match_mode"] = "regex";
    (*diagnostics)["searched_keyword_count"] = patterns.size();
    (*diagnostics)["searched_keywords"] = patterns;
    (*diagnostics)["context_lines"] = o.context_lines;
  }

  // Deadline first: with no request time left no scan starts (the status says so).
  const double timeout = o.status ? o.status->remaining_timeout(o.timeout_sec) : o.timeout_sec;
  rg_process::RgRunResult scan{{}, std::make_shared<fast_search::RgContextStore>(), 0};
  if (!(o.status && o.status->deadline_s && timeout <= 0)) {
    fast_search::RipgrepRegexSearchOptions so;
    so.max_matches_per_file = max_matches;
    so.file_type = o.file_type;
    so.path_filters = o.path_filters;
    so.include_patterns = o.include_patterns;
    so.timeout_sec = timeout;
    so.context_lines = o.context_lines;
    so.max_match_events = RG_MAX_MATCH_EVENTS;
    so.status = o.status;
    scan = fast_search::ripgrep_regex_search(patterns, rg_path, so);
  }

  MergedDispatchResult result;
  std::tie(result.plan_matches_map, result.kw_doc_freqs) =
      dispatch_regex_matches_to_plans(plans, patterns, scan.matches);
  result.rg_ctx_map = scan.context ? scan.context : std::make_shared<fast_search::RgContextStore>();
  result.total_files_searched = scan.files_searched;
  if (diagnostics)
    record_keyword_match_diagnostics(*diagnostics, patterns, result.kw_doc_freqs,
                                     static_cast<std::int64_t>(scan.matches.size()));
  return result;
}

}  // namespace kavri::local_search::lexical
