// The reasoning rescue, the reasoning source promotion and the code source tier
// order of the finalize stage.
#include "kavri/search/local_search/code_rescue/late_passes.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/shared.h"

namespace kavri::local_search::code_rescue {

using nlohmann::ordered_json;

namespace {

// A seated row sits this far from the row it is placed against.
constexpr double SEAT_STEP = 1e-06;

// Works on a copy, so the input rows, which several passes still read or return, keep their
// scores.
SearchResult rescored(const SearchResult& row, double score) {
  return models::copy_search_result(row, [&](SearchResult& r) { r.score = score; });
}

// The two list names vary by pass; both start as empty arrays, so a declined pass reports them
// too.
ordered_json pass_diag(const char* first_list, const char* second_list) {
  ordered_json diag = ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag[first_list] = ordered_json::array();
  diag[second_list] = ordered_json::array();
  return diag;
}

// A path without a slash is returned whole; "a/b.py" gives "b.py".
std::string last_component(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Compares the bare file name exactly, including case, so the directory plays no part.
bool is_package_surface_name(const std::string& path) {
  const std::string name = last_component(path);
  return std::find(code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES.begin(),
                   code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES.end(),
                   name) != code_relation_helpers::CODE_RELATION_PACKAGE_SURFACES.end();
}

// Appends the path unless the list already holds it.
void append_once(std::vector<std::string>& files, std::set<std::string>& seen, const std::string& path) {
  if (seen.insert(path).second) files.push_back(path);
}

}  // namespace

// ---- reasoning rescue ------------------------------------------------------------

StageOutcome reasoning_rescue(const std::vector<SearchResult>& results, const std::vector<SearchResult>& fused,
                              const std::vector<std::string>& reasoning_top2_files, std::int64_t top_k) {
  std::vector<std::string> missing_files;
  std::vector<std::string> replaced_files;
  std::vector<std::string> skipped_files;
  std::vector<Placement> placements;
  // The lists are captured by reference, so each call reports their contents at that moment.
  auto diag_of = [&]() {
    ordered_json diag = ordered_json::object();
    diag["reasoning_top2_files"] = reasoning_top2_files;
    diag["missing_files"] = missing_files;
    diag["rescued_files"] = page::placement_files(placements, PlacementKind::REASONING);
    diag["replaced_files"] = replaced_files;
    diag["skipped_files"] = skipped_files;
    return diag;
  };

  // With no more rows than the protected head there is nothing that may be replaced, so the input
  // goes back unchanged.
  if (reasoning_top2_files.empty() || results.size() <= REASONING_RESCUE_MIN_PROTECTED) {
    return StageOutcome{results, diag_of(), {}};
  }
  std::set<std::string> page_files;
  for (const SearchResult& row : results) page_files.insert(row.file_path);
  std::set<std::string> listed;
  for (const std::string& file : reasoning_top2_files) {
    // Keeps the order of the reasoning list, which decides who gets the first chance at a slot,
    // and drops repeats.
    if (page_files.count(file) == 0 && listed.insert(file).second) missing_files.push_back(file);
  }
  if (missing_files.empty()) return StageOutcome{results, diag_of(), {}};

  std::map<std::string, const SearchResult*> first_fused;
  // emplace ignores a key already present, so each file keeps its first fused row. The map stores
  // pointers into fused rather than copies.
  for (const SearchResult& row : fused) first_fused.emplace(row.file_path, &row);

  std::vector<SearchResult> working = results;
  // Indices already filled by this pass, so a later file cannot evict an earlier rescue. Rows are
  // replaced in place or appended, never shifted, which keeps these indices valid.
  std::set<std::size_t> taken;
  const std::size_t page_size = static_cast<std::size_t>(std::max<std::int64_t>(top_k, 0));
  for (const std::string& file : missing_files) {
    const auto found = first_fused.find(file);
    // A file without a fused row has nothing to seat. It stays in missing_files but is not listed
    // as skipped.
    if (found == first_fused.end()) continue;
    const SearchResult& candidate = *found->second;
    if (working.size() < page_size) {
      // While the page is short nothing is evicted: the row goes to the end just under the last
      // score, for example 0.5 becomes 0.499999.
      working.push_back(rescored(candidate, working.back().score - SEAT_STEP));
      taken.insert(working.size() - 1);
      placements.push_back(Placement{file, PlacementKind::REASONING});
      continue;
    }
    std::optional<std::size_t> victim;
    for (std::size_t i = REASONING_RESCUE_MIN_PROTECTED; i < working.size(); ++i) {
      if (taken.count(i) != 0) continue;
      // Looks for the lowest score behind the protected head. The <= lets the later row win a tie:
      // among 0.4, 0.3, 0.3 the last one is chosen.
      if (!victim || working[i].score <= working[*victim].score) victim = i;
    }
    // Every replaceable row already holds a rescue, so the remaining files would find no slot
    // either.
    if (!victim) break;
    const double victim_quality = shared::noindex_prerank_quality(working[*victim]);
    // The gain must be exceeded, not merely met. A failed candidate leaves the victim unmarked, so
    // the next file is compared with the same row.
    if (shared::noindex_prerank_quality(candidate) <= victim_quality + REASONING_RESCUE_MIN_QUALITY_GAIN) {
      skipped_files.push_back(file);
      continue;
    }
    replaced_files.push_back(working[*victim].file_path);
    // The cap keeps a rescue below the last protected row. With that row at 0.9, a victim at 0.3
    // gives 0.300001; a victim also at 0.9 would give 0.900001 and is capped to 0.899999.
    const double cap = working[REASONING_RESCUE_MIN_PROTECTED - 1].score - SEAT_STEP;
    working[*victim] = rescored(candidate, std::min(working[*victim].score + SEAT_STEP, cap));
    taken.insert(*victim);
    placements.push_back(Placement{file, PlacementKind::REASONING});
  }
  // Replacing rows does not shorten a list that arrived longer than top_k, so the cut is made
  // here.
  if (working.size() > page_size) working.erase(working.begin() + static_cast<std::ptrdiff_t>(page_size), working.end());
  // Braced initialisation evaluates left to right, so the report reads the placements before they
  // are moved out. Reordering these arguments would break that.
  return StageOutcome{std::move(working), diag_of(), std::move(placements)};
}

// ---- reasoning source promotion ---------------------------------------------------

StageOutcome apply_reasoning_source_promotion(const std::vector<SearchResult>& results,
                                              const std::vector<std::string>& reasoning_top2_files,
                                              std::int64_t top_k, const std::optional<std::string>& file_type) {
  ordered_json diag = pass_diag("promoted_files", "displaced_files");
  // Returns the input rows unchanged, with the reason filled in and fired still false.
  auto decline = [&](const char* reason) {
    diag["reason"] = reason;
    return StageOutcome{results, diag, {}};
  };
  if (top_k < REASONING_SOURCE_PROMOTION_TARGET_RANK || reasoning_top2_files.empty()) {
    return decline("insufficient_results");
  }
  if (!code_paths::is_rescuable_code_file_type(file_type)) return decline("non_code_file_type");

  // The scan reaches past top_k when the maximum rank is larger, so a file from behind the page
  // can be promoted onto it.
  const std::size_t depth = std::min<std::size_t>(
      results.size(), static_cast<std::size_t>(std::max(top_k, REASONING_SOURCE_PROMOTION_MAX_RANK)));
  const std::vector<SearchResult> scanned(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(depth));
  const UniqueFileScan scan =
      scan_unique_files(scanned, static_cast<std::size_t>(REASONING_SOURCE_PROMOTION_MAX_RANK));
  const std::size_t target_rank = static_cast<std::size_t>(REASONING_SOURCE_PROMOTION_TARGET_RANK);
  // At least one file must stand behind the target rank, otherwise there is nothing to move up.
  if (scan.unique_files.size() <= target_rank) return decline("insufficient_unique_files");

  std::optional<std::string> target;
  // The first file that passes every check wins, so the order of the reasoning list decides and
  // only one file moves per call.
  for (const std::string& path : reasoning_top2_files) {
    const auto at = std::find(scan.unique_files.begin(), scan.unique_files.end(), path);
    const std::size_t rank =
        at == scan.unique_files.end() ? 0 : static_cast<std::size_t>(at - scan.unique_files.begin()) + 1;
    if (rank <= target_rank) continue;  // absent (0), or already within the first nine files
    if (!code_paths::is_rescuable_code_source_path(path)) continue;
    if (is_package_surface_name(path)) continue;
    if (!code_paths::path_matches_file_type(path, file_type)) continue;
    target = path;
    break;
  }
  if (!target) return decline("no_promotable_reasoning_source");

  const std::string& victim = scan.unique_files[target_rank - 1];
  // Ranks count files while these indices count rows, so a file with several rows is represented
  // by its first one. Only that row of the target moves.
  const std::size_t from = scan.first_index_by_file.at(*target);
  const std::size_t to = scan.first_index_by_file.at(victim);
  std::vector<SearchResult> rows = results;
  SearchResult moved = rows[from];
  // The target ranks behind the victim, so its row lies further down and removing it leaves the
  // index of the victim's row valid.
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(from));
  const double before = rows[to - 1].score;  // the row that stays just above the seat
  const double after = rows[to].score;       // the ninth file's first row, now just below
  // Keeps the row's own score where it fits between its new neighbours. With 0.8 above and 0.7
  // below, 0.9 drops to 0.799999 and 0.6 rises to 0.700001. A score of zero or less starts from
  // the row above instead.
  double seat = moved.score > 0 ? std::min(moved.score, before - SEAT_STEP) : before - SEAT_STEP;
  seat = std::max(seat, after + SEAT_STEP);
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(to), rescored(moved, seat));

  std::vector<Placement> placements{Placement{*target, PlacementKind::PROMOTED}};
  diag["fired"] = true;
  diag["reason"] = "promoted";
  diag["promoted_files"] = page::placement_files(placements, PlacementKind::PROMOTED);
  // The displaced file is pushed down one place, not removed; the row count stays the same.
  diag["displaced_files"] = std::vector<std::string>{victim};
  return StageOutcome{std::move(rows), std::move(diag), std::move(placements)};
}

// ---- code source tier order ---------------------------------------------------------

StageOutcome apply_code_source_tier_order(const std::vector<SearchResult>& results, std::int64_t top_k,
                                          const std::optional<std::string>& file_type) {
  // Moves source rows ahead of support rows within the first top_k rows, keeping the order inside
  // each group.
  ordered_json diag = pass_diag("promoted_files", "demoted_files");
  auto decline = [&](const char* reason) {
    diag["reason"] = reason;
    return StageOutcome{results, diag, {}};
  };
  if (top_k < 2 || results.size() < 2) return decline("insufficient_results");
  if (!code_paths::is_rescuable_code_file_type(file_type)) return decline("non_code_file_type");

  const std::size_t window = std::min(results.size(), static_cast<std::size_t>(top_k));
  std::vector<bool> support(window);
  std::size_t support_count = 0;
  for (std::size_t i = 0; i < window; ++i) {
    support[i] = code_paths::is_code_page_support_path(results[i].file_path);
    if (support[i]) ++support_count;
  }
  // With only one kind of row on the page there is nothing to reorder.
  if (support_count == 0 || support_count == window) return decline("single_tier");
  const std::size_t first_support =
      static_cast<std::size_t>(std::find(support.begin(), support.end(), true) - support.begin());
  // If nothing but support follows the first support row, the order is already right: source,
  // source, support passes this test, while source, support, source goes on.
  if (std::all_of(support.begin() + static_cast<std::ptrdiff_t>(first_support), support.end(),
                  [](bool s) { return s; })) {
    return decline("already_tiered");
  }

  std::vector<std::size_t> order;
  order.reserve(window);
  // Two passes over the window give a stable partition. If rows 1 and 3 of four are support, the
  // order becomes 0, 2, 1, 3.
  for (std::size_t i = 0; i < window; ++i)
    if (!support[i]) order.push_back(i);
  for (std::size_t i = 0; i < window; ++i)
    if (support[i]) order.push_back(i);
  std::vector<double> scores;
  scores.reserve(window);
  for (std::size_t i = 0; i < window; ++i) scores.push_back(results[i].score);
  // The scores are sorted and dealt out by position, so the page keeps its set of scores and still
  // descends. With 0.9, 0.8, 0.7, 0.6 and the order 0, 2, 1, 3, row 2 rises to 0.8 and row 1 drops
  // to 0.7.
  std::stable_sort(scores.begin(), scores.end(), std::greater<>());

  std::vector<SearchResult> rows;
  rows.reserve(results.size());
  for (std::size_t i = 0; i < window; ++i) rows.push_back(rescored(results[order[i]], scores[i]));
  // Rows behind the window keep both their place and their score.
  rows.insert(rows.end(), results.begin() + static_cast<std::ptrdiff_t>(window), results.end());

  std::vector<std::string> promoted;
  std::vector<std::string> demoted;
  std::set<std::string> promoted_seen;
  std::set<std::string> demoted_seen;
  // Always set to a real source row, since a window holding only support was declined above.
  std::size_t last_source = 0;
  for (std::size_t i = 0; i < window; ++i)
    if (!support[i]) last_source = i;
  for (std::size_t i = 0; i < window; ++i) {
    // A source counts as promoted if a support row stood above it, and support as demoted if a
    // source stood below it. With rows 1 and 3 as support, row 2 is promoted, row 1 demoted, and
    // rows 0 and 3 are not listed.
    if (!support[i] && i > first_support) append_once(promoted, promoted_seen, results[i].file_path);
    if (support[i] && i < last_source) append_once(demoted, demoted_seen, results[i].file_path);
  }
  diag["fired"] = true;
  diag["reason"] = "tiered";
  diag["promoted_files"] = promoted;
  diag["demoted_files"] = demoted;
  // No placements are returned, because rows were only reordered and none was brought in.
  return StageOutcome{std::move(rows), std::move(diag), {}};
}

}  // namespace kavri::local_search::code_rescue
