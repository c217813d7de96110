// Matches of a merged scan back to the plans whose keywords they satisfy.
#include <algorithm>
#include <type_traits>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {
using json = nlohmann::ordered_json;
}

namespace {

// The dispatch over matches that are either the caller's to keep (copied into the
// plans' lists) or handed over (each moved into the last list that takes it).
template <class Matches>
std::pair<PlanMatchesMap, KwDocFreqs> dispatch_matches(const std::vector<NoIndexQueryPlan>& plans,
                                                       const std::vector<std::string>& searched_keywords,
                                                       Matches& all_matches, const DispatchToPlansOptions& options) {
  constexpr bool handed_over = !std::is_const_v<Matches>;
  OrderedMap<std::string> searched_kw_original;
  for (const std::string& kw : fast_search::normalize_rg_keywords(searched_keywords)) {
    std::string key = rt::text::lower(kw);
    if (!searched_kw_original.contains(key)) searched_kw_original[key] = kw;
  }

  const PlanKeywords* plan_keywords =
      options.plan_keywords && !options.plan_keywords->empty() ? options.plan_keywords : nullptr;
  OrderedMap<std::vector<std::string>> kw_to_plans;
  for (const NoIndexQueryPlan& plan : plans) {
    const std::vector<std::string>* effective = &plan.keywords;
    if (plan_keywords)
      for (const auto& [name, keywords] : *plan_keywords)
        if (name == plan.name) {
          effective = &keywords;
          break;
        }
    for (const std::string& kw : *effective) {
      std::string key = detail::keyword_key(kw);
      if (key.empty() || !searched_kw_original.contains(key)) continue;
      kw_to_plans[key].push_back(plan.name);
    }
  }

  PlanMatchesMap plan_matches_map;
  for (const NoIndexQueryPlan& plan : plans) plan_matches_map[plan.name];
  // Each key's file set and the path it took last: matches come grouped by file, so
  // a repeat of the last path costs one comparison instead of a set search. A key's
  // set joins kw_files in the order of the keys' first hits.
  struct KeyFiles {
    std::set<std::string> files;
    const std::string* last = nullptr;  // a node of files
  };
  std::vector<KeyFiles> key_files(kw_to_plans.size());
  std::vector<std::size_t> first_hits;
  std::set<std::string> all_paths;  // filled only for the diagnostic rows
  const std::string* all_paths_last = nullptr;
  std::vector<const std::string*> hit_plans;
  std::string folded;
  for (auto& match : all_matches) {
    if (options.keyword_diagnostics && !(all_paths_last && *all_paths_last == match.path))
      all_paths_last = &*all_paths.insert(match.path).first;
    if (!match.projected) folded = rg_contract::fold(match.content);
    std::optional<std::set<std::string>> projected_keys;
    if (match.projected) {
      projected_keys.emplace();
      for (const std::string& sub : match.submatches) projected_keys->insert(detail::keyword_key(sub));
    }
    hit_plans.clear();
    std::size_t key_index = 0;
    for (const auto& [key, names] : kw_to_plans) {
      KeyFiles& entry = key_files[key_index++];
      const bool hit = projected_keys ? projected_keys->count(key) != 0 : rg_contract::line_matches(key, folded);
      if (!hit) continue;
      for (const std::string& name : names)
        if (std::find_if(hit_plans.begin(), hit_plans.end(), [&](const std::string* n) { return *n == name; }) ==
            hit_plans.end())
          hit_plans.push_back(&name);
      if (!entry.last) first_hits.push_back(key_index - 1);
      if (!(entry.last && *entry.last == match.path)) entry.last = &*entry.files.insert(match.path).first;
    }
    for (std::size_t i = 0; i < hit_plans.size(); ++i) {
      std::vector<RgMatch>& list = plan_matches_map[*hit_plans[i]];
      if constexpr (handed_over) {
        if (i + 1 == hit_plans.size()) {
          list.push_back(std::move(match));
          continue;
        }
      }
      list.push_back(match);
    }
  }
  OrderedMap<std::set<std::string>> kw_files;
  for (std::size_t index : first_hits) kw_files[(kw_to_plans.begin() + index)->first] = std::move(key_files[index].files);

  if (options.keyword_diagnostics) {
    const std::int64_t ratio_denominator =
        std::max<std::int64_t>(options.sample_file_count.value_or(0), static_cast<std::int64_t>(all_paths.size()));
    std::map<std::string, std::int64_t> file_keyword_counts;
    for (const auto& [key, files] : kw_files)
      for (const std::string& path : files) ++file_keyword_counts[path];
    static const std::set<std::string> no_files;
    std::set<std::string> seen_files;
    json rows = json::array();
    std::size_t row_count = 0;
    for (const auto& [key, keyword] : searched_kw_original) {
      const std::set<std::string>* found = kw_files.find(key);
      const std::set<std::string>& files = found ? *found : no_files;
      std::int64_t marginal = 0, exclusive = 0;
      for (const std::string& path : files) {
        if (!seen_files.count(path)) ++marginal;
        if (file_keyword_counts[path] == 1) ++exclusive;
      }
      const auto df = static_cast<std::int64_t>(files.size());
      const double ratio =
          ratio_denominator > 0
              ? rt::pyfmt::py_round(static_cast<double>(df) / static_cast<double>(ratio_denominator), 6)
              : 0.0;
      ++row_count;
      if (rows.size() < KEYWORD_MATCH_DIAGNOSTIC_LIMIT)
        rows.push_back(json{{"keyword", keyword},
                            {"df", df},
                            {"zero_hit", files.empty()},
                            {"marginal_files", marginal},
                            {"exclusive_files", exclusive},
                            {"sample_doc_ratio", ratio}});
      seen_files.insert(files.begin(), files.end());
    }
    (*options.keyword_diagnostics)["keyword_match_diagnostic_count"] = row_count;
    (*options.keyword_diagnostics)["keyword_match_diagnostics"] = std::move(rows);
  }

  KwDocFreqs kw_doc_freqs;
  for (const auto& [key, files] : kw_files) kw_doc_freqs[key] = static_cast<std::int64_t>(files.size());
  return {std::move(plan_matches_map), std::move(kw_doc_freqs)};
}

}  // namespace

std::pair<PlanMatchesMap, KwDocFreqs> dispatch_rg_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                   const std::vector<std::string>& searched_keywords,
                                                                   const std::vector<RgMatch>& all_matches,
                                                                   const DispatchToPlansOptions& options) {
  return dispatch_matches(plans, searched_keywords, all_matches, options);
}

std::pair<PlanMatchesMap, KwDocFreqs> dispatch_rg_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                   const std::vector<std::string>& searched_keywords,
                                                                   std::vector<RgMatch>&& all_matches,
                                                                   const DispatchToPlansOptions& options) {
  std::vector<RgMatch> owned = std::move(all_matches);
  return dispatch_matches(plans, searched_keywords, owned, options);
}

void record_keyword_match_diagnostics(KeywordDiagnostics& meta, const std::vector<std::string>& searched_keywords,
                                      const KwDocFreqs& kw_doc_freqs, std::int64_t match_count) {
  json doc_freqs = json::object();
  for (const std::string& kw : searched_keywords) {
    const std::int64_t* count = kw_doc_freqs.find(rt::text::strip(rt::text::lower(kw)));
    doc_freqs[kw] = count ? *count : 0;
  }
  json with = json::array(), without = json::array();
  for (const auto& [kw, count] : doc_freqs.items()) (count.get<std::int64_t>() > 0 ? with : without).push_back(kw);
  meta["match_count"] = match_count;
  meta["doc_freqs"] = std::move(doc_freqs);
  meta["searched_keywords_with_matches"] = std::move(with);
  meta["searched_keywords_without_matches"] = std::move(without);
}

}  // namespace kavri::local_search::lexical
