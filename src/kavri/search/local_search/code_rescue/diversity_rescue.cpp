// The code file diversity rescue: gates, victim supply, discovery legs, ordering and
// the composition of one rescue list under fixed quotas, then the seating stage.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/core/perf.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

using Hits = std::vector<CodeFileRescueHit>;

// Starting from an explicit array makes an empty list serialize as [] and not as null.
nlohmann::ordered_json json_list(const std::vector<std::string>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

// Sorts hits by a key computed once per hit; equal keys keep their order.
template <class KeyOf>
void sort_hits_by(Hits& hits, KeyOf&& key_of) {
  using Key = decltype(key_of(hits.front()));
  // The key type above comes from an unevaluated call, so front() is not run on an empty list
  // before this return.
  if (hits.empty()) return;
  // Keys are computed up front because some of them read files and fill the caches of the pass,
  // which a comparator would repeat many times. Each key carries the index of its hit.
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) keyed.emplace_back(key_of(hits[i]), i);
  // Only the key is compared and not the index. Equal keys therefore rely on the stable sort to
  // keep their order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Hits sorted;
  sorted.reserve(hits.size());
  // Each index occurs exactly once in the keyed list, so moving the hits out cannot take the same
  // one twice.
  for (const auto& entry : keyed) sorted.push_back(std::move(hits[entry.second]));
  hits = std::move(sorted);
}

std::set<std::string> files_of(const Hits& hits) {
  std::set<std::string> files;
  for (const CodeFileRescueHit& hit : hits) files.insert(hit.result.file_path);
  return files;
}

// Clamps the end to the list, so a quota larger than the list is harmless and a begin past the end
// appends nothing. A list of three asked for the range 0 to 5 gives three hits, and asked for 5 to
// 3 gives none.
void append_range(Hits& out, const Hits& from, std::size_t begin, std::size_t end) {
  end = std::min(end, from.size());
  for (std::size_t i = begin; i < end; ++i) out.push_back(from[i]);
}

void truncate(Hits& hits, std::size_t size) {
  if (hits.size() > size) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(size), hits.end());
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().generic_string(); }

// Evidence terms given by the caller take precedence over the query. They are stripped, lowercased
// and deduplicated in first-seen order, so " Foo", "foo" and "" become the single term "foo". If
// all of them are blank the result is empty, with no return to the query text.
std::vector<std::string> pass_query_terms(const CodeFileDiversityRescueOptions& options) {
  if (options.evidence_terms && !options.evidence_terms->empty()) {
    std::vector<std::string> terms;
    for (const std::string& raw : *options.evidence_terms) {
      std::string term = rt::text::lower(rt::text::strip(raw));
      if (term.empty() || std::find(terms.begin(), terms.end(), term) != terms.end()) continue;
      terms.push_back(std::move(term));
    }
    return terms;
  }
  if (options.query.empty()) return {};
  return code_paths::code_file_rescue_query_terms(options.query);
}

}  // namespace

CodeFileRescueOutcome apply_code_file_diversity_rescue(const std::vector<SearchResult>& results,
                                                       const std::vector<CandidateChunk>& all_candidates,
                                                       const CodeFileDiversityRescueOptions& options) {
  perf::trace stage("code_file_rescue");
  const auto protected_rows = code_relation_helpers::CODE_FILE_RESCUE_PROTECTED;
  // A negative top_k is raised to 0 before the cast, which would otherwise turn it into a huge
  // unsigned size.
  const std::size_t page_size =
      std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, options.top_k)));
  std::vector<SearchResult> rescued(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(page_size));

  nlohmann::ordered_json diag = code_file_rescue_diag_template();
  std::vector<std::string> metadata_blocked;
  // Returns the page and diagnostics as they stand at the call. It captures by reference, so it
  // may be used only while the rescued rows have not yet been moved into the seating stage.
  auto early = [&](const char* reason) {
    diag["reason"] = reason;
    diag["metadata_blocked"] = json_list(metadata_blocked);
    return CodeFileRescueOutcome{rescued, diag};
  };
  // Both the requested and the actual row count must exceed the protected band. This also
  // guarantees the seating stage a last protected row to read its score floor from.
  if (options.top_k <= protected_rows || static_cast<std::int64_t>(results.size()) <= protected_rows) {
    return early("insufficient_results");
  }
  if (!code_paths::is_rescuable_code_file_type(options.file_type)) return early("non_code_file_type");

  // State shared by the ordering and seating rules. The sort keys read it as it is when they are
  // called, so the fields filled further down must be set before the sorts that use them.
  DiversityPass pass;
  pass.query = options.query;
  pass.query_root = options.query_root;
  pass.file_type = options.file_type;
  if (options.source_hint_files) pass.source_hint_files = *options.source_hint_files;
  if (options.protected_files) pass.protected_files = *options.protected_files;

  std::set<std::string> present_files;
  std::map<std::string, std::size_t> first_index_by_file;
  for (std::size_t i = 0; i < rescued.size(); ++i) {
    present_files.insert(rescued[i].file_path);
    // emplace ignores a file that is already known, so the index kept is that of the file's first
    // row on the page.
    first_index_by_file.emplace(rescued[i].file_path, i);
  }
  // A file counts as tail only if its first row lies below the protected band. One that appears
  // inside the band and again lower down is left out.
  std::set<std::string> tail_present_files;
  for (const auto& [file, index] : first_index_by_file) {
    if (static_cast<std::int64_t>(index) >= protected_rows) tail_present_files.insert(file);
  }

  pass.query_terms = pass_query_terms(options);
  pass.query_text = rt::text::join(" ", pass.query_terms);
  // Decides between two orderings: query evidence when there are terms, and the structural key
  // when there are none.
  const bool query_ordered_candidates = !pass.query_terms.empty();

  std::vector<std::size_t> victims = filter_protected_victims(
      code_file_rescue_victim_indices(rescued, options.support_victims), rescued, pass.protected_files, pass.query_text);
  // Noted while the page is still untouched. The seating stage reports fallback_tail when it uses
  // one of these slots; slots added further down set that flag themselves.
  std::set<std::size_t> zero_evidence_victim_indices;
  for (std::size_t index : victims) {
    if (is_zero_evidence_stub(rescued[index])) zero_evidence_victim_indices.insert(index);
  }

  // Discovery legs.
  Hits candidate_hits = candidate_file_rescue_hits(all_candidates, present_files, options.file_type);
  const Hits support_counterpart_hits = code_relation_helpers::code_support_counterpart_hits(
      rescued, options.query_root, present_files, tail_present_files, options.file_type);
  Hits counterpart_hits =
      admitted_candidate_counterpart_hits(all_candidates, present_files, tail_present_files, options.file_type);
  // Counterparts among the admitted candidates win over those from the support leg. The set is not
  // updated in the loop, so repeats within the support leg stay until the one-hit-per-file step.
  const std::set<std::string> admitted_files = files_of(counterpart_hits);
  for (const CodeFileRescueHit& hit : support_counterpart_hits) {
    if (admitted_files.count(hit.result.file_path) == 0) counterpart_hits.push_back(hit);
  }
  Hits relation_hits = code_relation_helpers::code_relation_source_hits(
      rescued, options.query_root, present_files, options.file_type, pass.source_hint_files);
  Hits neighbor_hits = code_relation_helpers::code_neighbor_source_hits(
      rescued, options.query_root, present_files, pass.query_terms, tail_present_files, options.file_type);

  // Every leg is filtered before files are marked promotable and before the relation groups are
  // formed, so a suppressed surface file cannot use up a group quota.
  for (Hits* leg : {&candidate_hits, &counterpart_hits, &relation_hits, &neighbor_hits}) {
    Hits kept;
    for (CodeFileRescueHit& hit : *leg) {
      if (!suppressed_surface_hit(pass, hit.result.file_path, hit.result.content)) kept.push_back(std::move(hit));
    }
    *leg = std::move(kept);
  }

  // Crash frames need the raw query text, not the extracted terms, and a root to resolve the
  // frames against.
  Hits crash_frame_hits;
  if (!options.query.empty() && options.query_root) {
    for (const auto& [callee_abs, surface_abs] : code_relation_helpers::code_crash_frame_callee_pairs(
             options.query, *options.query_root, options.file_type)) {
      const std::optional<std::string> callee_display = paths::display_path_from_abs(callee_abs, *options.query_root);
      if (!callee_display) continue;
      if (!code_paths::is_rescuable_code_source_path(*callee_display) ||
          !code_paths::path_matches_file_type(*callee_display, options.file_type)) {
        continue;
      }
      if (suppressed_surface_hit(pass, *callee_display)) continue;
      // An empty companion tells the seating stage that there is no second file to place beside
      // the callee.
      std::string companion_display;
      if (surface_abs) {
        companion_display = paths::display_path_from_abs(*surface_abs, *options.query_root).value_or("");
      }
      std::optional<SearchResult> crash_result =
          code_paths::result_from_code_file(callee_abs, *callee_display, CODE_FILE_RESCUE_CRASH_FRAME_PRIORITY);
      // A callee from which no result can be built is passed over, and the remaining pairs are
      // still tried.
      if (!crash_result) continue;
      crash_frame_hits.push_back(CodeFileRescueHit{std::move(*crash_result), CODE_FILE_RESCUE_CRASH_FRAME_PRIORITY,
                                                   "crash_frame", "", std::move(companion_display)});
    }
  }

  FileEvidenceCache slot_evidence_cache;
  if (query_ordered_candidates) {
    candidate_hits = order_code_file_rescue_hits_by_query_evidence(candidate_hits, pass.query_terms,
                                                                   options.query_root, &slot_evidence_cache);
    // The query is brought to the lowercase, forward-slash form that source paths are compared in,
    // so "Src\Net\a.cpp" is matched as "src/net/a.cpp". It has to be stored in the pass before the
    // relation sort, whose key searches it.
    std::string normalized = rt::text::lower(options.query);
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    pass.normalized_query = std::move(normalized);
    sort_hits_by(relation_hits, [&](const CodeFileRescueHit& hit) { return relation_query_sort_key(pass, hit); });
  }

  // Collects tail files that some leg other than the plain candidates also points to. This must
  // come before the structural sorts, where such files get a better tier, and before seating,
  // which skips any file already on the page unless it is in this set.
  for (const Hits* leg : std::initializer_list<const Hits*>{&counterpart_hits, &relation_hits, &neighbor_hits, &crash_frame_hits}) {
    for (const CodeFileRescueHit& hit : *leg) {
      if (tail_present_files.count(hit.result.file_path) != 0) pass.promotable_tail_files.insert(hit.result.file_path);
    }
  }
  auto structural = [&](const CodeFileRescueHit& hit) { return diversity_hit_sort_key(pass, hit); };
  // Without query terms these two legs have no evidence order yet and take the structural one.
  // Counterparts are sorted structurally in both cases.
  if (!query_ordered_candidates) {
    sort_hits_by(candidate_hits, structural);
    sort_hits_by(relation_hits, structural);
  }
  sort_hits_by(counterpart_hits, structural);

  // Relation groups.
  auto first_matching = [&](auto&& keep) {
    Hits group;
    for (const CodeFileRescueHit& hit : relation_hits) {
      if (group.size() >= CODE_FILE_RESCUE_RELATION_FALLBACK_QUOTA) break;
      if (keep(hit)) group.push_back(hit);
    }
    return group;
  };
  // rfind with position 0 tests only the first character, so "_util.py" is left out of this group
  // while "my_util.py" may enter it. A file left out can still come in through a later relation
  // group.
  const Hits strong_import_relation_hits = first_matching([](const CodeFileRescueHit& hit) {
    return hit.source == "relation" && hit.priority >= CODE_FILE_RESCUE_MIN_RELATION_FALLBACK_PRIORITY &&
           file_name_of(hit.result.file_path).rfind('_', 0) != 0;
  });
  const Hits strong_symbol_relation_hits = first_matching([](const CodeFileRescueHit& hit) {
    return hit.source == "symbol_relation" && hit.priority >= CODE_FILE_RESCUE_MIN_RELATION_FALLBACK_PRIORITY;
  });
  Hits leading_relation_hits;
  // Strong import relations lead only when there are at least two victim slots. With fewer, they
  // are not in the leading set and compete in the evidence and remaining groups below.
  if (victims.size() >= 2) leading_relation_hits = strong_import_relation_hits;
  append_range(leading_relation_hits, strong_symbol_relation_hits, 0, strong_symbol_relation_hits.size());
  Hits source_hint_relation_hits;
  // Not capped here; the source-hint quota only limits how many extra victim slots are requested
  // for these hits.
  for (const CodeFileRescueHit& hit : relation_hits) {
    if (from_local_source_hint(pass, hit)) source_hint_relation_hits.push_back(hit);
  }
  Hits source_hint_neighbor_hits;
  for (const CodeFileRescueHit& hit : neighbor_hits) {
    if (from_local_source_hint(pass, hit)) source_hint_neighbor_hits.push_back(hit);
  }
  const std::set<std::string> leading_files = files_of(leading_relation_hits);
  const std::set<std::string> source_hint_relation_files = files_of(source_hint_relation_hits);
  Hits query_evidence_relation_hits;
  if (query_ordered_candidates) {
    for (const CodeFileRescueHit& hit : relation_hits) {
      if (query_evidence_relation_hits.size() >= CODE_FILE_RESCUE_RELATION_FALLBACK_QUOTA) break;
      const std::string& file = hit.result.file_path;
      // Hits already in a leading or source-hint group are skipped, so they do not use up the
      // evidence quota.
      if (leading_files.count(file) != 0 || source_hint_relation_files.count(file) != 0) continue;
      // A hit with too few matching terms is not dropped; it falls through to the remaining group.
      if (code_file_rescue_literal_evidence(pass.query_terms, hit.result).matches <
          CODE_FILE_RESCUE_QUERY_RELATION_MIN_MATCHES) {
        continue;
      }
      query_evidence_relation_hits.push_back(hit);
    }
  }
  const std::set<std::string> query_evidence_files = files_of(query_evidence_relation_hits);
  // Whatever no earlier group claimed, still in sorted order. The quota split in the composition
  // below depends on that order.
  Hits remaining_relation_hits;
  for (const CodeFileRescueHit& hit : relation_hits) {
    const std::string& file = hit.result.file_path;
    if (leading_files.count(file) == 0 && query_evidence_files.count(file) == 0 &&
        source_hint_relation_files.count(file) == 0) {
      remaining_relation_hits.push_back(hit);
    }
  }
  const std::set<std::string> source_hint_neighbor_files = files_of(source_hint_neighbor_hits);
  Hits remaining_neighbor_hits;
  for (const CodeFileRescueHit& hit : neighbor_hits) {
    if (source_hint_neighbor_files.count(hit.result.file_path) == 0) remaining_neighbor_hits.push_back(hit);
  }

  // Composition.
  Hits rescue_list;
  // The order of these appends is the order of preference. When one file occurs in several groups,
  // the first occurrence survives the deduplication and brings its own source and priority.
  append_range(rescue_list, crash_frame_hits, 0, crash_frame_hits.size());
  append_range(rescue_list, counterpart_hits, 0, CODE_FILE_RESCUE_COUNTERPART_QUOTA);
  append_range(rescue_list, source_hint_relation_hits, 0, source_hint_relation_hits.size());
  append_range(rescue_list, leading_relation_hits, 0, leading_relation_hits.size());
  append_range(rescue_list, query_evidence_relation_hits, 0, query_evidence_relation_hits.size());
  // Candidates beyond the quota are dropped for good, as are the surplus remaining neighbors.
  // Counterparts and remaining relations get their surplus appended at the end.
  append_range(rescue_list, candidate_hits, 0, CODE_FILE_RESCUE_CANDIDATE_QUOTA);
  append_range(rescue_list, source_hint_neighbor_hits, 0, source_hint_neighbor_hits.size());
  append_range(rescue_list, remaining_relation_hits, 0, CODE_FILE_RESCUE_RELATION_QUOTA);
  append_range(rescue_list, remaining_neighbor_hits, 0, CODE_FILE_RESCUE_NEIGHBOR_QUOTA);
  // The second half of the counterpart split. With a quota of 2 and five counterparts, hits 0 and
  // 1 went in near the front and hits 2 to 4 go in here.
  append_range(rescue_list, counterpart_hits, CODE_FILE_RESCUE_COUNTERPART_QUOTA, counterpart_hits.size());
  append_range(rescue_list, remaining_relation_hits, CODE_FILE_RESCUE_RELATION_QUOTA, remaining_relation_hits.size());

  // Source-hint victim extension.
  const std::size_t source_hint_rescue_count = std::min(
      CODE_FILE_RESCUE_SOURCE_HINT_QUOTA, source_hint_relation_hits.size() + source_hint_neighbor_hits.size());
  if (source_hint_rescue_count > victims.size()) {
    const std::size_t before = victims.size();
    // With one victim and two source-hint hits, the last two rows are examined. A row that is
    // already a victim, or that belongs to a hint or protected file, is passed over, so the target
    // may not be reached.
    for (std::size_t index : code_file_rescue_fallback_victim_indices(
             rescued, static_cast<std::int64_t>(source_hint_rescue_count))) {
      if (victims.size() >= source_hint_rescue_count) break;
      if (std::find(victims.begin(), victims.end(), index) != victims.end()) continue;
      const std::string& file = rescued[index].file_path;
      if (pass.source_hint_files.count(file) != 0 || pass.protected_files.count(file) != 0) continue;
      victims.push_back(index);
    }
    if (victims.size() > before) {
      // Restores page order, because seats are handed out from the front of this list and the best
      // hit should get the highest slot.
      std::sort(victims.begin(), victims.end());
      diag["fallback_tail"] = true;
    }
  }

  // No-victim fallback to high-confidence hits only.
  if (victims.empty()) {
    // Without any replaceable row, only hits of high priority justify pushing out a tail row.
    // Counterparts are tried first, and relations are considered only when no counterpart
    // qualifies.
    Hits high_conf_counterpart_hits;
    for (const CodeFileRescueHit& hit : counterpart_hits) {
      if (hit.priority >= CODE_FILE_RESCUE_MIN_COUNTERPART_FALLBACK_PRIORITY) high_conf_counterpart_hits.push_back(hit);
    }
    sort_hits_by(high_conf_counterpart_hits, structural);
    truncate(high_conf_counterpart_hits, CODE_FILE_RESCUE_COUNTERPART_FALLBACK_QUOTA);
    Hits high_conf_relation_hits;
    if (high_conf_counterpart_hits.empty()) {
      Hits strong_relation_hits;
      for (const CodeFileRescueHit& hit : relation_hits) {
        if (hit.priority >= CODE_FILE_RESCUE_MIN_RELATION_FALLBACK_PRIORITY) strong_relation_hits.push_back(hit);
      }
      // The first non-empty group is used alone: relations with query evidence, then strong symbol
      // relations, then any strong relation. The groups are not mixed.
      for (const Hits* group : std::initializer_list<const Hits*>{&query_evidence_relation_hits, &strong_symbol_relation_hits,
                                                                   &strong_relation_hits}) {
        if (group->empty()) continue;
        high_conf_relation_hits = *group;
        break;
      }
      sort_hits_by(high_conf_relation_hits, structural);
      truncate(high_conf_relation_hits, CODE_FILE_RESCUE_RELATION_FALLBACK_QUOTA);
    }
    Hits fallback_hits = !high_conf_counterpart_hits.empty() ? high_conf_counterpart_hits : high_conf_relation_hits;
    // Asks for one tail row per fallback hit, so no more slots are opened than there are hits to
    // fill them.
    const std::vector<std::size_t> fallback_victims =
        code_file_rescue_fallback_victim_indices(rescued, static_cast<std::int64_t>(fallback_hits.size()));
    victims = filter_protected_victims(fallback_victims, rescued, pass.protected_files, pass.query_text);
    // If the filter removed every fallback row, relations backed by query evidence still get the
    // unfiltered rows. This is the one case where a protected or query-named file can lose its
    // tail row.
    if (victims.empty() && !query_evidence_relation_hits.empty()) victims = fallback_victims;
    diag["fallback_tail"] = !victims.empty();
    // Replaces the whole composed list, so lower-confidence hits cannot take the slots opened by
    // the fallback.
    rescue_list = std::move(fallback_hits);
  }

  // One hit per file, metadata files out.
  Hits unique_rescue_hits;
  std::set<std::string> seen_rescue_files;
  for (CodeFileRescueHit& hit : rescue_list) {
    // insert reports whether the file is new, which keeps the first and therefore most preferred
    // hit for each file.
    if (seen_rescue_files.insert(hit.result.file_path).second) unique_rescue_hits.push_back(std::move(hit));
  }
  // Runs after deduplication, so each file is judged once, and before the early returns below, so
  // blocked files are reported even when nothing is seated.
  Hits rescue_hits = drop_metadata_rescue_hits(unique_rescue_hits, options.query_root, metadata_blocked);

  // Records the slots found, before the cap on insertions is applied.
  diag["victim_slots"] = victims.size();
  if (victims.empty()) return early("no_replaceable_tail_slot");
  if (rescue_hits.empty()) return early("no_rescue_candidates");
  // The list is cut from its end, which leaves the victims nearest the front.
  if (victims.size() > CODE_FILE_RESCUE_MAX_INSERTIONS) victims.resize(CODE_FILE_RESCUE_MAX_INSERTIONS);

  // The local page, victims and sets are moved from here on, so nothing after this point may read
  // them or call early().
  RescueSeating seating;
  seating.rescued = std::move(rescued);
  seating.rescue_hits = std::move(rescue_hits);
  seating.victims = std::move(victims);
  seating.present_files = std::move(present_files);
  seating.zero_evidence_victim_indices = std::move(zero_evidence_victim_indices);
  seating.query_ordered_candidates = query_ordered_candidates;
  seating.top_k = options.top_k;
  seating.max_net_new_insertions = options.max_net_new_insertions;
  seating.metadata_blocked = std::move(metadata_blocked);
  return seat_code_file_rescue_hits(pass, std::move(seating), std::move(diag));
}

// The second outcome supplies the base diagnostics, including scalars such as victim_slots. Lists
// are united with the first outcome's entries in front.
MergedCodeFileRescue merge_code_file_rescue_outcomes(const CodeFileRescueOutcome& first,
                                                     const CodeFileRescueOutcome& second) {
  auto merged_list = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    std::vector<std::string> merged;
    // Walks the first list, then the second, keeping the first sight of each entry: [a, b] and [b,
    // c] give [a, b, c].
    for (const auto* side : {&a, &b}) {
      for (const std::string& item : *side) {
        if (std::find(merged.begin(), merged.end(), item) == merged.end()) merged.push_back(item);
      }
    }
    return merged;
  };
  auto list_at = [](const nlohmann::ordered_json& diag, const std::string& key) {
    std::vector<std::string> items;
    // A missing key or a value that is not an array counts as an empty list, and entries that are
    // not strings are ignored.
    if (auto at = diag.find(key); at != diag.end() && at->is_array()) {
      for (const auto& item : *at) {
        if (item.is_string()) items.push_back(item.get<std::string>());
      }
    }
    return items;
  };
  MergedCodeFileRescue merged{second.diag, merged_list(first.annex, second.annex)};
  if (!merged.annex.empty()) merged.diag["annex_files"] = json_list(merged.annex);
  std::vector<std::string> keys{"candidate_files"};
  for (PlacementKind kind : CODE_FILE_RESCUE_PLACEMENT_KINDS) keys.push_back(page::diag_key(kind));
  keys.emplace_back("replaced_files");
  keys.emplace_back("metadata_blocked");
  // Each key is written even when both sides are empty, so the merged diagnostics carry the
  // complete set of lists.
  for (const std::string& key : keys) merged.diag[key] = json_list(merged_list(list_at(first.diag, key), list_at(second.diag, key)));
  // A successful first run outweighs a second one that placed nothing, whose own reason would
  // otherwise hide the rescue.
  if (first.diag.value("fired", false)) {
    merged.diag["fired"] = true;
    merged.diag["reason"] = "rescued";
  }
  if (first.diag.value("fallback_tail", false) || second.diag.value("fallback_tail", false)) {
    merged.diag["fallback_tail"] = true;
  }
  return merged;
}

}  // namespace kavri::local_search::code_rescue
