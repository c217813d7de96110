// Matches of a merged scan back to the plans whose keywords they satisfy.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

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
  // True when Matches deduces to a non-const vector, as it does for the rvalue overload's local
  // copy; the const overload compiles without the move branch below.
  constexpr bool handed_over = !std::is_const_v<Matches>;
  // Lower-cased key to the written form seen first. Its insertion order is the searched order,
  // which later fixes the order of the diagnostic rows and so which keyword a file counts as
  // marginal for.
  OrderedMap<std::string> searched_kw_original;
  for (const std::string& kw : fast_search::normalize_rg_keywords(searched_keywords)) {
    std::string key = rt::text::lower(kw);
    if (!searched_kw_original.contains(key)) searched_kw_original[key] = kw;
  }

  const PlanKeywords* plan_keywords =
      options.plan_keywords && !options.plan_keywords->empty() ? options.plan_keywords : nullptr;
  OrderedMap<std::vector<std::string>> kw_to_plans;
  for (const NoIndexQueryPlan& plan : plans) {
    // A plan that the given shares don't name falls back to its own keywords, while a plan named
    // there with an empty list gets no matches at all.
    const std::vector<std::string>* effective = &plan.keywords;
    if (plan_keywords)
      for (const auto& [name, keywords] : *plan_keywords)
        if (name == plan.name) {
          effective = &keywords;
          break;
        }
    for (const std::string& kw : *effective) {
      std::string key = detail::keyword_key(kw);
      // A plan keyword that was not searched takes no part, even if some line happens to hold it.
      // Conversely, a searched keyword that no plan claims gets no entry here and so ends with
      // zero files.
      if (key.empty() || !searched_kw_original.contains(key)) continue;
      // Two spellings in one plan, such as "Foo" and "foo", push the plan's name twice under one
      // key; the position lists built below drop the repeat.
      kw_to_plans[key].push_back(plan.name);
    }
  }

  PlanMatchesMap plan_matches_map;
  // Creates the empty list, so a plan without hits still has its entry. Plans that share a name
  // share one list.
  for (const NoIndexQueryPlan& plan : plans) plan_matches_map[plan.name];
  // The plans' lists by position, so that a hit names its lists without a lookup.
  std::vector<std::vector<RgMatch>*> plan_lists;
  // The views and the list pointers point into plan_matches_map's storage, so no plan may be added
  // to that map from here until the matches are distributed.
  std::unordered_map<std::string_view, std::size_t> plan_index;
  for (auto& [name, list] : plan_matches_map) {
    plan_index.emplace(name, plan_lists.size());
    plan_lists.push_back(&list);
  }
  // A lone plan takes a match at most once, so the match count bounds its list; with several plans
  // the shares are not known yet.
  if (plan_lists.size() == 1 && !kw_to_plans.empty()) plan_lists.front()->reserve(all_matches.size());

  // Each key's verdict, its plans (positions, repeats dropped) and its files. Files
  // go by number, each distinct path copied once: a key takes the number of a run of
  // one file's matches once (matches come grouped by file), and its numbers are
  // sorted and deduplicated at the end, for a file that recurs apart. A key's files
  // join kw_files in the order of the keys' first hits.
  struct KeyState {
    // Points at the key held by kw_to_plans, which must stay unchanged while the states are in
    // use.
    const std::string* key = nullptr;
    rg_contract::LineKey line_key;
    std::vector<std::size_t> plans;
    std::vector<std::uint32_t> files;
    std::size_t last_run = 0;  // the file run it last took; 0: none yet
  };
  std::vector<KeyState> keys;
  keys.reserve(kw_to_plans.size());
  for (const auto& [key, names] : kw_to_plans) {
    KeyState& state = keys.emplace_back(KeyState{&key, rg_contract::LineKey(key), {}, {}, 0});
    for (const std::string& name : names) {
      const std::size_t index = plan_index.at(name);
      if (std::find(state.plans.begin(), state.plans.end(), index) == state.plans.end()) state.plans.push_back(index);
    }
  }
  std::vector<std::size_t> first_hits;
  std::unordered_map<std::string, std::uint32_t> file_ids;  // every path of the matches
  // Points into the map and not at the previous match, whose path may have been moved away by
  // then. Map keys keep their address when the table rehashes.
  const std::string* run_path = nullptr;                    // the current run's, a key of file_ids
  std::uint32_t run_file = 0;
  std::size_t run = 0;
  std::vector<std::size_t> hit_plans;
  // Comparing stamps replaces clearing a flag per plan for each match; 0 can't equal a live stamp
  // because counting starts at 1.
  std::vector<std::size_t> plan_stamp(plan_lists.size(), 0);  // the match that last hit each plan, from 1
  std::size_t match_stamp = 0;
  std::string folded;
  std::set<std::string> projected_keys;
  for (auto& match : all_matches) {
    ++match_stamp;
    if (!run_path || match.path != *run_path) {
      ++run;
      // The size is read before the insertion, so new paths are numbered 0, 1, 2 without gaps and
      // the numbers can index vectors later. Paths a, a, b, a give runs 1, 1, 2, 3 and files 0, 0,
      // 1, 0.
      const auto [entry, fresh] = file_ids.try_emplace(match.path, static_cast<std::uint32_t>(file_ids.size()));
      run_path = &entry->first;
      run_file = entry->second;
    }
    // A projected match is judged by its submatches, normalized to keys and compared for equality;
    // its line content is not tested.
    if (match.projected) {
      projected_keys.clear();
      for (const std::string& sub : match.submatches) projected_keys.insert(detail::keyword_key(sub));
    } else {
      rg_contract::fold_into(match.content, folded);
    }
    hit_plans.clear();
    for (std::size_t key_index = 0; key_index < keys.size(); ++key_index) {
      KeyState& state = keys[key_index];
      const bool hit = match.projected ? projected_keys.count(*state.key) != 0 : state.line_key.matches(folded);
      if (!hit) continue;
      // Several keys of one plan may hit the same line; the stamp lets the plan take the match
      // once.
      for (std::size_t plan : state.plans)
        if (plan_stamp[plan] != match_stamp) {
          plan_stamp[plan] = match_stamp;
          hit_plans.push_back(plan);
        }
      // Must be tested before last_run is updated below, since 0 is what marks a key's first hit.
      if (state.last_run == 0) first_hits.push_back(key_index);
      if (state.last_run != run) {
        state.last_run = run;
        state.files.push_back(run_file);
      }
    }
    // With hits on plans 0 and 2, plan 0 gets a copy and plan 2 the moved original; moving sooner
    // would hand later plans an emptied match. A match without hits goes to no list.
    for (std::size_t i = 0; i < hit_plans.size(); ++i) {
      std::vector<RgMatch>& list = *plan_lists[hit_plans[i]];
      if constexpr (handed_over) {
        if (i + 1 == hit_plans.size()) {
          list.push_back(std::move(match));
          continue;
        }
      }
      list.push_back(match);
    }
  }
  OrderedMap<std::vector<std::uint32_t>> kw_files;
  for (std::size_t index : first_hits) {
    std::vector<std::uint32_t>& files = keys[index].files;
    // In the a, a, b, a example a key hit on every line holds 0, 1, 0, which becomes 0, 1: two
    // files.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    kw_files[*keys[index].key] = std::move(files);
  }

  if (options.keyword_diagnostics) {
    // Taking at least the number of distinct matched files keeps the ratio at or below 1, even
    // when the sample count is absent or too small. With 200 sampled files and 50 holding the key,
    // the ratio is 0.25.
    const std::int64_t ratio_denominator =
        std::max<std::int64_t>(options.sample_file_count.value_or(0), static_cast<std::int64_t>(file_ids.size()));
    // The number of keys that hit each file; a count of 1 makes the file exclusive to its key.
    std::vector<std::int64_t> file_keyword_counts(file_ids.size(), 0);
    for (const auto& [key, files] : kw_files)
      for (std::uint32_t file : files) ++file_keyword_counts[file];
    static const std::vector<std::uint32_t> no_files;
    std::vector<bool> seen_files(file_ids.size(), false);
    json rows = json::array();
    std::size_t row_count = 0;
    for (const auto& [key, keyword] : searched_kw_original) {
      const std::vector<std::uint32_t>* found = kw_files.find(key);
      const std::vector<std::uint32_t>& files = found ? *found : no_files;
      // Marginal files are new against the keywords before this one, exclusive files against all
      // others. If the first keyword hits files 0 and 1 and the second 1 and 2, marginal is 2 then
      // 1, and exclusive is 1 for both.
      std::int64_t marginal = 0, exclusive = 0;
      for (std::uint32_t file : files) {
        if (!seen_files[file]) ++marginal;
        if (file_keyword_counts[file] == 1) ++exclusive;
      }
      const auto df = static_cast<std::int64_t>(files.size());
      const double ratio =
          ratio_denominator > 0
              ? rt::pyfmt::py_round(static_cast<double>(df) / static_cast<double>(ratio_denominator), 6)
              : 0.0;
      // Counted past the row limit too, so the recorded count shows how many rows were cut.
      ++row_count;
      if (rows.size() < KEYWORD_MATCH_DIAGNOSTIC_LIMIT)
        rows.push_back(json{{"keyword", keyword},
                            {"df", df},
                            {"zero_hit", files.empty()},
                            {"marginal_files", marginal},
                            {"exclusive_files", exclusive},
                            {"sample_doc_ratio", ratio}});
      for (std::uint32_t file : files) seen_files[file] = true;
    }
    (*options.keyword_diagnostics)["keyword_match_diagnostic_count"] = row_count;
    (*options.keyword_diagnostics)["keyword_match_diagnostics"] = std::move(rows);
  }

  // Holds just the keys with a hit, in first-hit order; readers must take a missing key as zero.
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
  // Takes over the caller's storage; being a non-const lvalue, the local vector selects the moving
  // form of the dispatch.
  std::vector<RgMatch> owned = std::move(all_matches);
  return dispatch_matches(plans, searched_keywords, owned, options);
}

void record_keyword_match_diagnostics(KeywordDiagnostics& meta, const std::vector<std::string>& searched_keywords,
                                      const KwDocFreqs& kw_doc_freqs, std::int64_t match_count) {
  json doc_freqs = json::object();
  for (const std::string& kw : searched_keywords) {
    // Frequencies are stored under lower-case keys, while the record keeps the keyword as it was
    // passed in. A keyword without an entry is written as 0.
    const std::int64_t* count = kw_doc_freqs.find(rt::text::strip(rt::text::lower(kw)));
    doc_freqs[kw] = count ? *count : 0;
  }
  json with = json::array(), without = json::array();
  // Reads doc_freqs, so it has to run before that object is moved into meta; both lists follow the
  // searched order.
  for (const auto& [kw, count] : doc_freqs.items()) (count.get<std::int64_t>() > 0 ? with : without).push_back(kw);
  meta["match_count"] = match_count;
  meta["doc_freqs"] = std::move(doc_freqs);
  meta["searched_keywords_with_matches"] = std::move(with);
  meta["searched_keywords_without_matches"] = std::move(without);
}

}  // namespace kavri::local_search::lexical
