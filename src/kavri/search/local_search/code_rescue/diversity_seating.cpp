// The seating stage of the diversity rescue: rescue hits take victim slots in order,
// a tail file is raised instead of duplicated, companions follow their hit, and the
// files left unseated form the annex.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"
#include "kavri/rank/result_filter.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Root-level files get "." so that they share one named directory when companions are matched and
// annex files are grouped.
std::string parent_dir(const std::string& path) {
  const std::string parent = fs::path(path).parent_path().generic_string();
  return parent.empty() ? "." : parent;
}

nlohmann::ordered_json json_list(const std::vector<std::string>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& item : items) list.push_back(item);
  return list;
}

}  // namespace

// Sets up every regular key with a neutral value, so an early return has the same shape as a
// finished rescue. The annex list is not among them and appears only when it has entries.
nlohmann::ordered_json code_file_rescue_diag_template() {
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag["candidate_files"] = nlohmann::ordered_json::array();
  for (PlacementKind kind : CODE_FILE_RESCUE_PLACEMENT_KINDS) diag[page::diag_key(kind)] = nlohmann::ordered_json::array();
  diag["replaced_files"] = nlohmann::ordered_json::array();
  diag["metadata_blocked"] = nlohmann::ordered_json::array();
  diag["victim_slots"] = 0;
  diag["fallback_tail"] = false;
  return diag;
}

CodeFileRescueOutcome seat_code_file_rescue_hits(DiversityPass& pass, RescueSeating seating,
                                                 nlohmann::ordered_json diag) {
  std::vector<SearchResult>& rescued = seating.rescued;
  std::vector<CodeFileRescueHit>& hits = seating.rescue_hits;
  // Index of the last protected row. Indexing with it requires a page longer than the protected
  // band, which the gate in the calling stage ensures.
  const auto band_last = static_cast<std::size_t>(code_relation_helpers::CODE_FILE_RESCUE_PROTECTED) - 1;

  if (seating.query_ordered_candidates) {
    // Only the head of the list is reordered, which bounds how many files are scored for window
    // evidence. Were the limit 8 with 20 hits, hits 0 to 7 would be sorted and hits 8 to 19 would
    // keep their places.
    const std::size_t head = std::min(hits.size(), CODE_FILE_RESCUE_FILE_EVIDENCE_SCAN);
    std::vector<std::pair<SlotAllocationKey, std::size_t>> keyed;
    for (std::size_t i = 0; i < head; ++i) keyed.emplace_back(slot_allocation_key(pass, hits[i]), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CodeFileRescueHit> ordered;
    for (const auto& entry : keyed) ordered.push_back(hits[entry.second]);
    std::copy(ordered.begin(), ordered.end(), hits.begin());
  }

  std::set<std::string> inserted_files;
  bool used_zero_evidence_tail_victim = false;
  std::size_t victim_cursor = 0;
  std::int64_t net_new_insertions = 0;
  std::set<std::string> distinct;
  for (const SearchResult& row : rescued) distinct.insert(row.file_path);
  // True when the page is full and each row is a different file, so that a new file has to push
  // another one out. Only then does the cap on net new insertions apply.
  const bool page_unique_saturated = static_cast<std::int64_t>(distinct.size()) >= seating.top_k;

  // Hands out each slot once. A call uses up the slot even if the caller then places nothing, so
  // it belongs after all other checks.
  auto next_victim = [&]() -> std::optional<std::size_t> {
    if (victim_cursor >= seating.victims.size()) return std::nullopt;
    return seating.victims[victim_cursor++];
  };
  // Reads the page as it is now, since earlier seats may have changed the rows the floors come
  // from.
  auto floors = [&] {
    return std::make_pair(rescued[band_last].score,
                          rescued[0].score * result_filter::TAIL_RELATIVE_SCORE_FLOOR_RATIO);
  };

  for (const CodeFileRescueHit& hit : hits) {
    const std::string file_path = hit.result.file_path;
    const bool already_present = seating.present_files.count(file_path) != 0;
    // Catches a file that was already seated as the companion of an earlier hit.
    if (inserted_files.count(file_path) != 0) continue;
    if (already_present && pass.promotable_tail_files.count(file_path) == 0) continue;
    // Skips the hit and does not end the loop, because later hits may be promotions, which the cap
    // does not limit.
    if (!already_present && page_unique_saturated && net_new_insertions >= seating.max_net_new_insertions) continue;

    SearchResult replacement = hit.result;
    std::optional<std::size_t> existing_idx;
    if (already_present) {
      // The row is searched for afresh because earlier swaps may have moved it. If it has been
      // replaced in the meantime, the hit is skipped. The file's existing row is then promoted in
      // place of the hit's own content.
      for (std::size_t i = 0; i < rescued.size(); ++i) {
        if (rescued[i].file_path == file_path) {
          existing_idx = i;
          break;
        }
      }
      if (!existing_idx) continue;
      replacement = rescued[*existing_idx];
    }
    const std::optional<std::size_t> victim_idx = next_victim();
    if (!victim_idx) break;
    // A copy, because the slot is overwritten below while the old row's score and path are still
    // needed.
    const SearchResult victim = rescued[*victim_idx];
    if (seating.zero_evidence_victim_indices.count(*victim_idx) != 0) used_zero_evidence_tail_victim = true;

    const auto [protect_floor, relative_floor] = floors();
    const double band_seat = protect_floor - CODE_FILE_RESCUE_SEAT_STEP;
    const double relative_seat = relative_floor + CODE_FILE_RESCUE_SEAT_STEP;
    // With a band seat of 0.79, a relative seat of 0.31 and a victim at 0.25, a new file gets
    // max(0.25, min(0.79, 0.31)) = 0.31, just above the relative floor. A promoted file that had
    // 0.28 gets the largest of all four values, 0.79, just below the protected band.
    const double replacement_score =
        already_present ? std::max({victim.score, replacement.score, band_seat, relative_seat})
                        : std::max(victim.score, std::min(band_seat, relative_seat));
    rescued[*victim_idx] = models::copy_search_result(replacement, [&](SearchResult& r) { r.score = replacement_score; });
    // A promotion is a swap: the displaced row moves to the promoted file's old place. When both
    // are the same slot this must be skipped, or the old row would overwrite the one just written.
    if (already_present && *existing_idx != *victim_idx) rescued[*existing_idx] = victim;
    if (!already_present) ++net_new_insertions;

    inserted_files.insert(file_path);
    seating.present_files.insert(file_path);
    record_inserted_file(pass, hit.source, file_path);
    if (already_present) pass.placements.push_back(Placement{file_path, PlacementKind::PRESENT_PROMOTION});
    seating.replaced_files.push_back(victim.file_path);

    const std::string& companion_path = hit.companion_file;
    if (companion_path.empty() || !pass.query_root) continue;
    // A companion is seated only beside a hit from its own directory.
    if (parent_dir(companion_path) != parent_dir(file_path)) continue;
    if (inserted_files.count(companion_path) != 0 || seating.present_files.count(companion_path) != 0) continue;
    if (!code_paths::is_rescuable_code_source_path(companion_path) ||
        !code_paths::path_matches_file_type(companion_path, pass.file_type)) {
      continue;
    }
    // The companion is resolved and its result built before a slot is requested, so a failure here
    // does not waste one.
    const std::optional<fs::path> companion_abs = paths::resolve_match_file(companion_path, *pass.query_root);
    if (!companion_abs) continue;
    const std::optional<SearchResult> companion_result =
        code_paths::result_from_code_file(*companion_abs, companion_path, hit.priority);
    if (!companion_result) continue;
    const std::optional<std::size_t> companion_victim_idx = next_victim();
    if (!companion_victim_idx) continue;
    const SearchResult companion_victim = rescued[*companion_victim_idx];
    if (seating.zero_evidence_victim_indices.count(*companion_victim_idx) != 0) used_zero_evidence_tail_victim = true;
    const auto [companion_protect, companion_relative] = floors();
    // Scored like a new file, with the floors read again because the main hit has just changed the
    // page.
    const double companion_score =
        std::max(companion_victim.score, std::min(companion_protect - CODE_FILE_RESCUE_SEAT_STEP,
                                                  companion_relative + CODE_FILE_RESCUE_SEAT_STEP));
    rescued[*companion_victim_idx] =
        models::copy_search_result(*companion_result, [&](SearchResult& r) { r.score = companion_score; });
    inserted_files.insert(companion_path);
    seating.present_files.insert(companion_path);
    record_inserted_file(pass, hit.source, companion_path);
    // A second record in addition to the one under the hit's own source, so the companion shows up
    // under both kinds.
    pass.placements.push_back(Placement{companion_path, PlacementKind::COMPANION});
    seating.replaced_files.push_back(companion_victim.file_path);
  }

  std::vector<std::string> annex_files;
  std::map<std::string, std::vector<std::string>> annex_dir_files;
  for (const CodeFileRescueHit& hit : hits) {
    const std::string& file_path = hit.result.file_path;
    // present_files has grown with each seat and still includes files whose rows were replaced, so
    // a file pushed off the page does not return through the annex.
    if (inserted_files.count(file_path) != 0 || seating.present_files.count(file_path) != 0) continue;
    if (std::find(annex_files.begin(), annex_files.end(), file_path) != annex_files.end()) continue;
    std::vector<std::string>& bucket = annex_dir_files[parent_dir(file_path)];
    if (bucket.size() < CODE_FILE_RESCUE_ANNEX_DIR_CAP) {
      // Once the total limit is reached, a directory with room left gets no more files, but a full
      // directory can still exchange one below.
      if (annex_files.size() >= CODE_FILE_RESCUE_ANNEX_LIMIT) continue;
      bucket.push_back(file_path);
      annex_files.push_back(file_path);
      continue;
    }
    // The directory is full, so its weakest file is sought. The strict comparison makes the
    // earliest of equals the weakest. Reading bucket[0] relies on the directory cap being at least
    // 1.
    std::size_t weakest = 0;
    std::int64_t weakest_evidence = annex_exposure_evidence(pass, bucket[0]);
    for (std::size_t i = 1; i < bucket.size(); ++i) {
      const std::int64_t evidence = annex_exposure_evidence(pass, bucket[i]);
      if (evidence < weakest_evidence) {
        weakest = i;
        weakest_evidence = evidence;
      }
    }
    // Only a strictly better newcomer gets in. If the files held have 2 and 1 matches, a newcomer
    // with 1 stays out and one with 3 replaces the file with 1.
    if (annex_exposure_evidence(pass, file_path) > weakest_evidence) {
      // Bucket and annex entries are added and exchanged together, so the search finds its entry.
      // The newcomer inherits that position and the annex keeps its size.
      const auto slot = std::find(annex_files.begin(), annex_files.end(), bucket[weakest]);
      *slot = file_path;
      bucket[weakest] = file_path;
    }
  }

  diag["candidate_files"] = json_list(pass.candidate_files);
  diag["replaced_files"] = json_list(seating.replaced_files);
  diag["metadata_blocked"] = json_list(seating.metadata_blocked);
  if (!annex_files.empty()) diag["annex_files"] = json_list(annex_files);
  for (PlacementKind kind : CODE_FILE_RESCUE_PLACEMENT_KINDS) {
    diag[page::diag_key(kind)] = json_list(page::placement_files(pass.placements, kind));
  }
  if (!inserted_files.empty()) {
    diag["fired"] = true;
    diag["reason"] = "rescued";
    // Only ever raises the flag, so a fallback already noted by the calling stage is kept.
    if (used_zero_evidence_tail_victim) diag["fallback_tail"] = true;
  } else {
    diag["reason"] = "no_new_file_inserted";
  }
  return CodeFileRescueOutcome{std::move(rescued), std::move(diag), pass.placements, std::move(annex_files)};
}

}  // namespace kavri::local_search::code_rescue
