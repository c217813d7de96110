// The evidence autocut shadow: which weight terms a post-acquisition cut would
// drop, recorded for the promotion gate and never applied.
#include <algorithm>
#include <set>
#include <unordered_map>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {

using nlohmann::ordered_json;

namespace {

// Measures, after a scan, how many of each plan's keywords left a trace in that plan's own matches
// and how many only repeat files other keywords already reached. Work runs in two passes: first
// over all plans and matches, to learn the primary keys, the file threshold and the dispatched
// keys, then plan by plan to sort keywords into retained and dropped. Keywords are compared by
// lowercase key, while the lists in the record keep the keyword's own form. Plans and matches are
// read only; the sole output is one entry in the diagnostics.
std::string key_of(std::string_view keyword) { return rt::text::lower(rg_contract::normalize_rg_keyword(keyword)); }

// The whole keyword has to match, so a longer phrase that merely contains a generic word does not
// qualify by that word alone. The pattern is compiled on the first call and then reused.
bool is_generic_word(const std::string& keyword) {
  static const rt::re::Pattern pattern = rt::re::compile(std::string(EVIDENCE_AUTOCUT_GENERIC_WORD_RE));
  return pattern.fullmatch(keyword).has_value();
}

// The limit is clamped to the list's size, so a short list is copied whole and the end iterator
// never passes the last item.
std::vector<std::string> first_n(const std::vector<std::string>& items, std::size_t limit) {
  return std::vector<std::string>(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min(limit, items.size())));
}

}  // namespace

void record_evidence_autocut_shadow(const std::vector<NoIndexQueryPlan>& plans,
                                    const types::NamedList<std::vector<RgMatch>>& plan_matches_map,
                                    std::int64_t total_files_searched, bool code_mode,
                                    KeywordDiagnostics& keyword_diagnostics) {
  // Keys of all primary plans are gathered before any plan is judged, so a generated plan's
  // keyword is spared when a primary plan uses it too, whatever the order of the plans.
  std::set<std::string> primary_keys;
  for (const auto& plan : plans) {
    if (!is_primary_keyword_plan(plan.name)) continue;
    for (const auto& keyword : plan.keywords) {
      std::string key = key_of(keyword);
      if (!key.empty()) primary_keys.insert(std::move(key));
    }
  }
  // Distinct paths over all plans: a file reported by two plans counts once.
  std::set<std::string> observed_files;
  for (const auto& [name, matches] : plan_matches_map) {
    for (const auto& match : matches) observed_files.insert(match.path);
  }
  // The reported total may be lower than the number of files that visibly matched; the larger of
  // the two keeps the ratio below from using too small a base.
  const std::int64_t denominator = std::max<std::int64_t>(total_files_searched, observed_files.size());
  // The division rounds up: with a divisor of 10, 101 files would give (101 + 9) / 10 = 11, not
  // 10. The fixed minimum then takes over for small searches.
  const std::int64_t broad_min_files =
      std::max(EVIDENCE_AUTOCUT_MIN_BROAD_FILES, (denominator + EVIDENCE_AUTOCUT_BROAD_RATIO_DENOMINATOR - 1) /
                                                     EVIDENCE_AUTOCUT_BROAD_RATIO_DENOMINATOR);

  // The order of the tests matters: indexing a missing key on a mutable JSON object would insert a
  // null entry, so contains() has to come first. An empty array still counts as provenance.
  const bool has_provenance = keyword_diagnostics.is_object() && keyword_diagnostics.contains("dispatch_keywords") &&
                              keyword_diagnostics["dispatch_keywords"].is_array();
  std::unordered_map<std::string, std::set<std::string>> active_keys_by_plan;
  if (has_provenance) {
    // Builds, for each plan name, the keys that were dispatched for it. Rows or plan entries of
    // the wrong shape are skipped one at a time, so a bad entry does not discard the others.
    for (const auto& row : keyword_diagnostics["dispatch_keywords"]) {
      if (!row.is_object()) continue;
      auto keyword = row.find("keyword");
      auto row_plans = row.find("plans");
      if (keyword == row.end() || !keyword->is_string() || row_plans == row.end() || !row_plans->is_array()) continue;
      const std::string key = key_of(keyword->get<std::string>());
      if (key.empty()) continue;
      for (const auto& entry : *row_plans) {
        if (!entry.is_object()) continue;
        auto name = entry.find("name");
        if (name != entry.end() && name->is_string()) active_keys_by_plan[name->get<std::string>()].insert(key);
      }
    }
  }

  std::set<std::string> acquisition_keys;
  std::set<std::string> evidence_keys;
  std::int64_t acquisition_slots = 0;
  std::int64_t evidence_slots = 0;
  std::int64_t dropped_no_evidence_count = 0;
  std::int64_t dropped_redundant_broad_count = 0;
  ordered_json plan_rows = ordered_json::array();

  // Stands in for a plan that has no match list, so the pointer below is never null. Such a plan
  // goes through the same steps and, unless it is a regex plan, ends with all its keywords under
  // no evidence.
  static const std::vector<RgMatch> no_matches;
  for (const auto& plan : plans) {
    const std::vector<std::string> all_keywords = fast_search::normalize_rg_keywords(plan.keywords);
    const std::vector<RgMatch>* matches = &no_matches;
    for (const auto& [name, list] : plan_matches_map) {
      if (name == plan.name) {
        matches = &list;
        break;
      }
    }
    // Kept apart because a hit in source metadata can make a keyword active even if no dispatch
    // row names it for this plan.
    std::vector<const RgMatch*> title_matches;
    for (const auto& match : *matches) {
      if (match.extractor == "source_metadata") title_matches.push_back(&match);
    }

    std::vector<std::string> keywords;
    // With provenance, a keyword counts as acquired only if it was dispatched for this plan or
    // matches a metadata line. Without provenance, or for a regex plan, there is nothing to filter
    // by and the full list stands.
    if (has_provenance && plan.match_mode != "regex") {
      const auto found = active_keys_by_plan.find(plan.name);
      for (const auto& keyword : all_keywords) {
        const std::string key = rt::text::lower(keyword);
        bool active = found != active_keys_by_plan.end() && found->second.count(key);
        for (std::size_t i = 0; !active && i < title_matches.size(); ++i) {
          active = rg_contract::line_matches(key, rg_contract::fold(title_matches[i]->content));
        }
        if (active) keywords.push_back(keyword);
      }
    } else {
      keywords = all_keywords;
    }
    // Keys are unique across plans while slots add up per plan: one keyword acquired by two plans
    // gives one key and two slots. The evidence figures follow the same split.
    for (const auto& keyword : keywords) acquisition_keys.insert(rt::text::lower(keyword));
    acquisition_slots += static_cast<std::int64_t>(keywords.size());

    ordered_json row = ordered_json::object();
    row["name"] = plan.name;
    // Keywords of a regex plan are not tested with line_matches; all are carried over as evidence,
    // so this plan adds nothing to either dropped total.
    if (plan.match_mode == "regex") {
      for (const auto& keyword : keywords) evidence_keys.insert(rt::text::lower(keyword));
      evidence_slots += static_cast<std::int64_t>(keywords.size());
      row["acquisition_keyword_count"] = keywords.size();
      row["evidence_keyword_count"] = keywords.size();
      row["dropped_no_evidence"] = ordered_json::array();
      row["dropped_redundant_broad"] = ordered_json::array();
      plan_rows.push_back(std::move(row));
      continue;
    }

    std::vector<std::string> keys;
    {
      // Repeated keys are removed in first-seen order, so each match line is tested once per key.
      std::set<std::string> seen;
      for (const auto& keyword : keywords) {
        std::string key = rt::text::lower(keyword);
        if (seen.insert(key).second) keys.push_back(std::move(key));
      }
    }
    std::unordered_map<std::string, std::set<std::string>> files_by_key;
    for (const auto& match : *matches) {
      // Only keys not yet credited with this file are tested. Once all keys have the path, further
      // lines of that file are skipped before the cost of folding them. The pointers refer to
      // elements of keys, which must not change during this loop.
      std::vector<const std::string*> pending;
      for (const auto& key : keys) {
        auto it = files_by_key.find(key);
        if (it == files_by_key.end() || !it->second.count(match.path)) pending.push_back(&key);
      }
      if (pending.empty()) continue;
      const std::string folded = rg_contract::fold(match.content);
      for (const std::string* key : pending) {
        if (rg_contract::line_matches(*key, folded)) files_by_key[*key].insert(match.path);
      }
    }

    std::vector<std::string> retained;
    std::vector<std::string> dropped_no_evidence;
    std::vector<std::string> dropped_redundant_broad;
    std::set<std::string> retained_files;
    // The order of the keywords decides the outcome, because each one is compared with the files
    // of those retained before it. The first keyword with evidence is kept however broad it is,
    // since retained_files is still empty then.
    for (const auto& keyword : keywords) {
      const std::string key = rt::text::lower(keyword);
      auto it = files_by_key.find(key);
      if (it == files_by_key.end() || it->second.empty()) {
        dropped_no_evidence.push_back(keyword);
        continue;
      }
      const std::set<std::string>& files = it->second;
      // All conditions must hold together. With a threshold of 3 and retained files {a, b, c}, a
      // generic word seen in exactly a, b and c is redundant, but one seen in a, b and d is kept
      // because d would lose its cover. Code mode and primary keywords rule this cut out.
      const bool redundant_broad =
          !code_mode && !is_primary_keyword_plan(plan.name) && !primary_keys.count(key) && is_generic_word(keyword) &&
          static_cast<std::int64_t>(files.size()) >= broad_min_files &&
          std::all_of(files.begin(), files.end(), [&](const std::string& f) { return retained_files.count(f) != 0; });
      if (redundant_broad) {
        dropped_redundant_broad.push_back(keyword);
      } else {
        // Only retained keywords extend the cover; the files of a dropped one are in it already.
        retained.push_back(keyword);
        retained_files.insert(files.begin(), files.end());
      }
    }
    for (const auto& keyword : retained) evidence_keys.insert(rt::text::lower(keyword));
    evidence_slots += static_cast<std::int64_t>(retained.size());
    dropped_no_evidence_count += static_cast<std::int64_t>(dropped_no_evidence.size());
    dropped_redundant_broad_count += static_cast<std::int64_t>(dropped_redundant_broad.size());
    // This is the count after the provenance filter, not the length of the plan's original list.
    row["acquisition_keyword_count"] = keywords.size();
    row["evidence_keyword_count"] = retained.size();
    // The lists are cut to the trace limit, but the totals above were taken from the full lists,
    // so a total can exceed the number of keywords shown.
    row["dropped_no_evidence"] = first_n(dropped_no_evidence, KEYWORD_PLAN_TRACE_LIMIT);
    row["dropped_redundant_broad"] = first_n(dropped_redundant_broad, KEYWORD_PLAN_TRACE_LIMIT);
    plan_rows.push_back(std::move(row));
  }

  ordered_json record = ordered_json::object();
  record["policy"] = "shadow_observed_plan_coverage_v1";
  record["applied"] = false;
  record["acquisition_keyword_count"] = acquisition_keys.size();
  record["evidence_keyword_count"] = evidence_keys.size();
  record["acquisition_weight_slot_count"] = acquisition_slots;
  record["evidence_weight_slot_count"] = evidence_slots;
  record["dropped_no_evidence_count"] = dropped_no_evidence_count;
  record["dropped_redundant_broad_count"] = dropped_redundant_broad_count;
  record["candidate_file_membership_preserved"] = true;
  record["plans"] = std::move(plan_rows);
  // Assigning by string key throws on a JSON value such as an array or a number, so anything but
  // an object is replaced first, which discards its former content.
  if (!keyword_diagnostics.is_object()) keyword_diagnostics = ordered_json::object();
  keyword_diagnostics["evidence_autocut"] = std::move(record);
}

}  // namespace kavri::local_search::lexical
