// The late code relation closure: after final arbitration, one high-confidence
// relation between the page and a file it lacks (the dominant direct dependency of
// an admitted annex source, or a rejected annex file that a head source imports) is
// closed by seating the target at rank 10.
#include <algorithm>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;
using page::Placement;
using page::PlacementKind;

namespace {

// Sets up the keys before any check runs, so an early return still reports every list, empty if
// the pass never got that far.
nlohmann::ordered_json late_closure_diag() {
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  for (const char* key : {"source_files", "rejected_annex_files", "skipped_wide_sources", "considered_files"}) {
    diag[key] = nlohmann::ordered_json::array();
  }
  diag["window_evidence"] = nlohmann::ordered_json::object();
  diag["inserted_files"] = nlohmann::ordered_json::array();
  diag["replaced_files"] = nlohmann::ordered_json::array();
  return diag;
}

// The pointer refers to an element of the hits vector and owns nothing, so that vector must not
// change while Measured entries are in use.
struct Measured {
  const CodeFileRescueHit* hit = nullptr;
  std::int64_t evidence = 0;
};

}  // namespace

// Splits the source files by whether the page shows them, collects relation hits from page
// sources, and picks at most one target to seat. When no relation qualifies, the parallel sibling
// closure gets its turn.
StageOutcome apply_late_code_relation_closure(const std::vector<SearchResult>& results, std::string_view query,
                                              const std::optional<fs::path>& query_root, std::int64_t top_k,
                                              const std::optional<std::string>& file_type,
                                              const std::vector<std::string>& source_files,
                                              const std::vector<std::string>& candidate_files,
                                              const std::set<std::string>& protected_files) {
  // The rows start as a copy of the input, so a decline only has to set a reason and return.
  StageOutcome outcome{results, late_closure_diag(), {}};
  nlohmann::ordered_json& diag = outcome.diag;
  if (!query_root || !code_paths::is_rescuable_code_file_type(file_type)) {
    diag["reason"] = "unsupported_scope";
    return outcome;
  }
  const std::int64_t protected_rows = code_relation_helpers::CODE_FILE_RESCUE_PROTECTED;
  if (top_k <= protected_rows || static_cast<std::int64_t>(results.size()) <= protected_rows) {
    diag["reason"] = "insufficient_results";
    // This branch trims to top_k, with negative values clamped to 0: five rows and a top_k of 2
    // leave two rows.
    const std::size_t keep = std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0)));
    outcome.rows.assign(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(keep));
    return outcome;
  }
  const auto page_size = static_cast<std::size_t>(top_k);
  if (results.size() < page_size) {
    diag["reason"] = "short_page";
    return outcome;
  }
  // Only the first top_k rows are edited; the rows behind them are appended again at the end.
  std::vector<SearchResult> page(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(page_size));

  std::set<std::string> present;
  for (const SearchResult& row : page) present.insert(row.file_path);
  std::vector<std::string> admitted;
  std::vector<std::string> rejected;
  for (const std::string& file : source_files) {
    if (!code_paths::is_rescuable_code_source_path(file)) continue;
    // A source file already on the page is admitted, otherwise rejected. Both lists keep the input
    // order and drop repeats.
    std::vector<std::string>& side = present.count(file) != 0 ? admitted : rejected;
    if (std::find(side.begin(), side.end(), file) == side.end()) side.push_back(file);
  }
  diag["source_files"] = admitted;
  diag["rejected_annex_files"] = rejected;

  const std::vector<std::string> terms = code_paths::code_file_rescue_query_terms(query);
  if (terms.empty()) {
    diag["reason"] = "no_query_evidence";
    return outcome;
  }

  auto sibling_fallback = [&](std::string_view reason) {
    std::optional<StageOutcome> closed = apply_parallel_sibling_closure(results, terms, *query_root, top_k, file_type,
                                                                        candidate_files, protected_files);
    if (!closed) {
      diag["reason"] = reason;
      return;
    }
    // The sibling closure's entries overwrite those of the same name, while the other entries
    // gathered here remain in the report.
    for (auto item = closed->diag.begin(); item != closed->diag.end(); ++item) diag[item.key()] = item.value();
    outcome.rows = std::move(closed->rows);
    outcome.placements = std::move(closed->placements);
  };
  if (admitted.empty() && rejected.empty()) {
    sibling_fallback("no_unresolved_annex_relation");
    return outcome;
  }

  // Head sources in page order; they form a set, and page order keeps the seed
  // list, and with it the hits' seeds and priorities, reproducible.
  std::vector<std::string> head_sources;
  for (std::size_t i = 0; i < std::min<std::size_t>(page.size(), static_cast<std::size_t>(protected_rows)); ++i) {
    const std::string& file = page[i].file_path;
    if (code_paths::is_rescuable_code_source_path(file) &&
        std::find(head_sources.begin(), head_sources.end(), file) == head_sources.end()) {
      head_sources.push_back(file);
    }
  }
  std::vector<std::string> seeds = admitted;
  // Head sources are only needed to find importers of rejected files, so without such files they
  // are not read.
  if (!rejected.empty()) seeds.insert(seeds.end(), head_sources.begin(), head_sources.end());

  std::vector<SearchResult> seed_rows;
  std::set<std::string> seeded;
  std::vector<std::string> skipped_wide;
  for (const std::string& seed : seeds) {
    if (!seeded.insert(seed).second) continue;
    // Searching from the end picks the lowest row of a file that has several rows on the page.
    auto last = std::find_if(page.rbegin(), page.rend(), [&](const SearchResult& row) { return row.file_path == seed; });
    if (last == page.rend()) continue;
    const std::optional<fs::path> seed_abs = paths::resolve_match_file(seed, *query_root);
    if (!seed_abs) continue;
    const std::optional<std::string> text = code_relation_helpers::read_code_relation_text(*seed_abs);
    if (!text) continue;
    // A source with more references than the scan limit is left out whole rather than cut to a
    // part of them, and its name is reported.
    if (code_relation_helpers::code_relation_refs(*text).size() > CODE_FILE_RESCUE_FILE_EVIDENCE_SCAN) {
      if (std::find(skipped_wide.begin(), skipped_wide.end(), seed) == skipped_wide.end()) {
        skipped_wide.push_back(seed);
      }
      continue;
    }
    seed_rows.push_back(*last);
  }
  diag["skipped_wide_sources"] = skipped_wide;

  std::vector<CodeFileRescueHit> hits;
  if (!seed_rows.empty()) {
    hits = code_relation_helpers::code_relation_source_hits(seed_rows, query_root, present, file_type);
  }
  FileRoleCache role_cache;
  // Accepts relation hits with no companion file whose target is an implementation file. The role
  // check comes last because it may have to read the target.
  auto direct = [&](const CodeFileRescueHit& hit) {
    return hit.source == "relation" && hit.companion_file.empty() &&
           cached_code_file_role(hit.result.file_path, query_root, role_cache, hit.result.content) ==
               "implementation";
  };
  WindowEvidenceCache evidence_cache;
  auto measure = [&](const CodeFileRescueHit& hit) {
    const std::string& target = hit.result.file_path;
    // This must be tested before the evidence call, which fills the cache; afterwards every target
    // would look already seen, and none would be reported.
    const bool first = evidence_cache.count(target) == 0;
    const std::int64_t evidence = code_file_rescue_best_window_evidence(hit, terms, query_root, evidence_cache);
    if (first) {
      diag["considered_files"].push_back(target);
      diag["window_evidence"][target] = evidence;
    }
    return evidence;
  };
  auto contains = [](const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
  };

  std::vector<Measured> accepted;
  for (const CodeFileRescueHit& hit : hits) {
    // The limit counts accepted hits, not examined ones, so hits that fail the checks use up none
    // of it.
    if (accepted.size() >= CODE_FILE_RESCUE_FILE_EVIDENCE_SCAN) break;
    if (contains(admitted, hit.source_file) && direct(hit)) accepted.push_back({&hit, measure(hit)});
  }
  // Strongest evidence first, then higher priority, then path, so that equal candidates come out
  // in a fixed order.
  std::stable_sort(accepted.begin(), accepted.end(), [](const Measured& a, const Measured& b) {
    if (a.evidence != b.evidence) return a.evidence > b.evidence;
    if (a.hit->priority != b.hit->priority) return a.hit->priority > b.hit->priority;
    return a.hit->result.file_path < b.hit->result.file_path;
  });
  const CodeFileRescueHit* accepted_winner = nullptr;
  // The leader must reach the minimum and have at least twice the runner-up's evidence. If the
  // minimum allows it, 4 against 2 wins, but 5 against 3 does not, since 5 is below 6. A lone
  // candidate never wins, having nothing to dominate.
  if (accepted.size() >= 2 && accepted[0].evidence >= CODE_FILE_RESCUE_QUERY_RELATION_MIN_MATCHES &&
      accepted[0].evidence >= 2 * accepted[1].evidence) {
    accepted_winner = accepted[0].hit;
  }

  // Here the target is a rejected file and the importer a head source. Two separate signals point
  // at the same file, so the minimum evidence is enough and no lead over a runner-up is asked for.
  std::vector<Measured> annexed;
  for (const CodeFileRescueHit& hit : hits) {
    if (!contains(rejected, hit.result.file_path) || !contains(head_sources, hit.source_file) || !direct(hit)) {
      continue;
    }
    const std::int64_t evidence = measure(hit);
    if (evidence >= CODE_FILE_RESCUE_QUERY_RELATION_MIN_MATCHES) annexed.push_back({&hit, evidence});
  }
  std::stable_sort(annexed.begin(), annexed.end(), [](const Measured& a, const Measured& b) {
    if (a.evidence != b.evidence) return a.evidence > b.evidence;
    return a.hit->result.file_path < b.hit->result.file_path;
  });

  // A rejected file imported by a head source takes precedence over the dominant dependency,
  // whatever their evidence counts.
  const CodeFileRescueHit* winner = !annexed.empty() ? annexed.front().hit : accepted_winner;
  if (winner == nullptr) {
    sibling_fallback("no_supported_direct_relation");
    return outcome;
  }

  // The origin depends on the target, not on the list that supplied the winner: a dominant
  // dependency that is itself a rejected file is also reported as rejected_annex.
  const std::string origin = contains(rejected, winner->result.file_path) ? "rejected_annex" : "admitted_source";
  const std::size_t seat = std::min(static_cast<std::size_t>(CODE_LATE_RELATION_TARGET_RANK - 1), page.size());
  // Admitted sources join the protected files, because evicting one could remove the very source
  // whose relation is being closed.
  std::set<std::string> keep = protected_files;
  keep.insert(admitted.begin(), admitted.end());
  std::optional<std::size_t> victim;
  // Takes the first index, in the order the helper offers them, whose file may be dropped.
  for (std::size_t index : code_file_rescue_victim_indices(page)) {
    if (keep.count(page[index].file_path) == 0) {
      victim = index;
      break;
    }
  }
  if (!victim) {
    // The page is still untouched here and outcome.rows still holds the input, so this return
    // changes no rows.
    diag["reason"] = "no_replaceable_tail_slot";
    return outcome;
  }
  // The path is copied before the erase, which would leave a reference into the page pointing at
  // another row or at nothing.
  const std::string replaced = page[*victim].file_path;
  page.erase(page.begin() + static_cast<std::ptrdiff_t>(*victim));
  const double seat_score = page[seat].score;
  page.insert(page.begin() + static_cast<std::ptrdiff_t>(seat),
              models::copy_search_result(winner->result, [&](SearchResult& r) { r.score = seat_score; }));
  // One row left and one came in, so with the remaining rows back in place the total matches the
  // input.
  page.insert(page.end(), results.begin() + static_cast<std::ptrdiff_t>(page_size), results.end());

  outcome.rows = std::move(page);
  // The winner points into hits, not into the page, so it is still valid after the page has been
  // moved out.
  outcome.placements.push_back(Placement{winner->result.file_path, PlacementKind::INSERTED});
  diag["fired"] = true;
  diag["reason"] = "closed_direct_relation";
  diag["inserted_files"] = page::placement_files(outcome.placements, PlacementKind::INSERTED);
  diag["replaced_files"] = std::vector<std::string>{replaced};
  diag["origin"] = origin;
  diag["source_file"] = winner->source_file;
  // The seat is a zero-based index, while the report gives a one-based rank.
  diag["promoted_rank"] = static_cast<std::int64_t>(seat) + 1;
  return outcome;
}

}  // namespace kavri::local_search::code_rescue
