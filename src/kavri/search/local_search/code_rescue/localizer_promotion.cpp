// The code localizer promotion of the finalize stage.
#include "kavri/search/local_search/code_rescue/localizer_promotion.h"

#include <algorithm>

#include "kavri/rt/text.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_rescue {

using models::SearchResult;
using nlohmann::ordered_json;

namespace {

// A new row for an off-page proposal sits this far below the page's lowest score.
constexpr double ROW_STEP = 1e-06;

// The name's suffix from its last ".", empty when that dot is the first or the last
// character ("a.tar.gz" -> ".gz", ".eslintrc" -> "", "a." -> "").
std::string_view suffix_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool contains(const std::vector<std::string>& files, const std::string& file) {
  return std::find(files.begin(), files.end(), file) != files.end();
}

// Returns files.size() when the file is absent, so it is called only for files already known to be
// in the order: a victim, an evicted file, or a proposal or sibling that passed contains.
std::size_t index_of(const std::vector<std::string>& files, const std::string& file) {
  return static_cast<std::size_t>(std::find(files.begin(), files.end(), file) - files.begin());
}

// The search stops at target_rank or at the end of a shorter order, whichever comes first. A file
// at rank 14 with target_rank 10 is therefore on the page but not visible, which is the case the
// swaps below handle.
bool visible_in(const std::vector<std::string>& order, std::size_t target_rank, const std::string& file) {
  const std::size_t end = std::min(order.size(), target_rank);
  return std::find(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(end), file) !=
         order.begin() + static_cast<std::ptrdiff_t>(end);
}

}  // namespace

// The documentation exemption runs before the role tests, so it wins even where one of them would
// accept the path. Directory names and the suffix are compared in lower case: "site/Docs/api.d.ts"
// is refused because of "Docs", although it is a declaration file.
bool code_localizer_victim_path(std::string_view file_path) {
  const std::vector<std::string> parts = code_paths::path_components(file_path);
  if (!parts.empty()) {
    const std::string suffix = rt::text::lower(suffix_of(parts.back()));
    if (suffix == ".html" || suffix == ".htm") return false;
    // The loop stops before the last component, so only directories count; a file that is itself
    // named "docs" is not exempt.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      const std::string dir = rt::text::lower(parts[i]);
      if (dir == "docs" || dir == "doc") return false;
    }
  }
  return code_paths::is_code_support_path(file_path) || code_paths::is_code_support_victim_path(file_path) ||
         code_paths::is_code_meta_narrative_path(file_path) ||
         code_paths::is_code_test_or_declaration_path(file_path);
}

std::set<std::string> code_localizer_declaration_siblings(const std::vector<std::string>& proposals) {
  static const std::set<std::string> script_suffixes{".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx"};
  std::set<std::string> siblings;
  for (const std::string& proposal : proposals) {
    const std::size_t slash = proposal.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(proposal) : std::string_view(proposal).substr(slash + 1);
    const std::string_view suffix = suffix_of(name);
    // Only the suffix test ignores case. The stem keeps its spelling, so "ui/Menu.TSX" gives
    // "ui/Menu.d.ts". Proposals that differ only in a script suffix, such as "a.js" and "a.ts",
    // collapse to one entry in the set.
    if (suffix.empty() || script_suffixes.count(rt::text::lower(suffix)) == 0) continue;
    const std::string head = slash == std::string::npos ? std::string() : proposal.substr(0, slash + 1);
    siblings.insert(head + std::string(name.substr(0, name.size() - suffix.size())) + ".d.ts");
  }
  return siblings;
}

std::pair<std::vector<SearchResult>, ordered_json> apply_code_localizer_promotion(
    const std::vector<SearchResult>& results, const std::vector<std::string>& proposals, std::int64_t top_k,
    const std::optional<std::string>& file_type, const std::optional<std::filesystem::path>& query_root,
    const CodeLocalizerPromotionOptions& options) {
  ordered_json diag = ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag["proposals"] = proposals;
  diag["promoted_files"] = ordered_json::array();
  diag["inserted_files"] = ordered_json::array();
  diag["displaced_files"] = ordered_json::array();
  diag["source_displaced_files"] = ordered_json::array();
  // Every early exit goes through here and hands back a copy of the input rows with the
  // diagnostics filled so far, so "fired" stays false and the file lists stay empty.
  auto decline = [&](const char* reason) {
    diag["reason"] = reason;
    return std::make_pair(results, diag);
  };

  if (proposals.empty()) return decline("no_proposals");
  if (!code_paths::is_rescuable_code_file_type(file_type)) return decline("non_code_file_type");
  // The band ends at rank 10 or at the page end if that comes first: top_k 8 gives a target of 8,
  // top_k 20 gives 10.
  const std::int64_t target = std::min(CODE_LOCALIZER_TARGET_RANK, top_k);
  // With a target of 3 or less, no rank lies between the protected head and the target. This also
  // turns away zero and negative top_k before the casts to unsigned below.
  if (target <= static_cast<std::int64_t>(CODE_LOCALIZER_PROTECTED_HEAD)) return decline("page_within_target");
  if (!query_root) return decline("no_query_root");
  const std::size_t page_size = static_cast<std::size_t>(top_k);
  const std::size_t target_rank = static_cast<std::size_t>(target);
  const std::vector<SearchResult> page(results.begin(),
                                       results.begin() + static_cast<std::ptrdiff_t>(std::min(results.size(), page_size)));
  // The page is reduced to one display key per file, in page order. Ranks in this pass count files
  // and not rows, and the keys are compared directly with the proposals and the protected files.
  const std::vector<std::string> page_files =
      scan_unique_files(page, page_size, [&](const SearchResult& r) { return display_key(r.file_path, query_root); })
          .unique_files;
  // More than three files also means that the page has a row, which page.front() below relies on.
  if (page_files.size() <= CODE_LOCALIZER_PROTECTED_HEAD) return decline("no_page_tail");

  // Seats are traded in this list of names alone; index 0 is rank 1. The rows are not touched
  // until the final materialize call, so a proposal that fails halfway needs no undo of rows.
  std::vector<std::string> order = page_files;
  const std::set<std::string>& protected_set = options.protected_files;
  const std::set<std::string>& strong = options.strong_proposals;
  std::set<std::string> proposal_set(proposals.begin(), proposals.end());
  // Siblings join the set because a ".d.ts" file counts as a victim by role. Without this, one
  // proposal could push out the declaration that belongs to another.
  for (const std::string& sibling : code_localizer_declaration_siblings(proposals)) proposal_set.insert(sibling);
  std::vector<std::string> promoted;
  std::vector<std::string> inserted;
  std::vector<SearchResult> inserted_rows;
  std::vector<std::string> displaced;
  std::vector<std::string> source_displaced;
  // The minimum is taken over all page rows, not read from the last one, so the result does not
  // depend on the page being sorted by score.
  double floor_score = page.front().score;
  for (const SearchResult& row : page) floor_score = std::min(floor_score, row.score);
  // Holds the reason of the latest skipped proposal and is reported only if nothing is seated. It
  // keeps this first value when every proposal was in the band from the start.
  std::string outcome = "already_visible";

  // The band files (ranks 4 to target_rank) that are neither protected, proposed
  // nor seated by this call, and, unless any_role, whose role makes them victims.
  auto band_victims = [&](bool any_role) {
    std::vector<std::string> victims;
    for (std::size_t i = CODE_LOCALIZER_PROTECTED_HEAD; i < std::min(order.size(), target_rank); ++i) {
      const std::string& file = order[i];
      if (protected_set.count(file) != 0 || proposal_set.count(file) != 0 || contains(promoted, file)) continue;
      if (!any_role && !code_localizer_victim_path(file)) continue;
      victims.push_back(file);
    }
    return victims;
  };
  // The lowest-placed file from rank 12 on that is neither proposed nor protected
  // and, unless any_role, whose role makes it a victim. Rank 11 is never evicted.
  auto tail_eviction = [&](bool any_role) -> std::optional<std::string> {
    for (std::size_t i = order.size(); i > target_rank + 1; --i) {
      const std::string& file = order[i - 1];
      if (proposal_set.count(file) != 0 || protected_set.count(file) != 0) continue;
      if (!any_role && !code_localizer_victim_path(file)) continue;
      return file;
    }
    return std::nullopt;
  };

  // ---- proposal walk ----
  for (std::size_t p = 0; p < proposals.size(); ++p) {
    if (promoted.size() >= CODE_LOCALIZER_SEAT_LIMIT) break;
    const std::string& proposal = proposals[p];
    const std::size_t rank = p + 1;
    if (visible_in(order, target_rank, proposal)) continue;
    const bool on_page = contains(order, proposal);
    // Skips just this proposal, because a later one may already be on the page and need only a
    // swap.
    if (!on_page && rank > CODE_LOCALIZER_INSERT_RANK_LIMIT) {
      outcome = "off_page_beyond_insert_rank";
      continue;
    }
    std::vector<std::string> source_victims;
    std::vector<std::string> victims = band_victims(false);
    // A strong proposal reaches for a source file only after the role victims have run out. The
    // file is noted in a list local to this proposal and reaches the diagnostics only if the seat
    // is really taken.
    if (victims.empty() && strong.count(proposal) != 0) {
      victims = band_victims(true);
      if (!victims.empty()) source_victims.push_back(victims.back());
    }
    // Ends the walk instead of skipping, so the proposals after this one are not tried. The
    // sibling walk still runs.
    if (victims.empty()) {
      outcome = "no_victim_slot";
      break;
    }
    const std::string victim = victims.back();
    const std::size_t victim_index = index_of(order, victim);
    // Both files are on the page, so they trade places and no file is lost: a proposal at rank 14
    // and a victim at rank 9 end up at 9 and 14.
    if (on_page) {
      const std::size_t proposal_index = index_of(order, proposal);
      order[victim_index] = proposal;
      order[proposal_index] = victim;
    } else {
      const std::optional<std::filesystem::path> proposal_abs = paths::resolve_match_file(proposal, *query_root);
      if (!proposal_abs) {
        outcome = "proposal_not_on_disk";
        continue;
      }
      std::optional<std::string> evicted;
      // A tail file has to leave only when the page already holds page_size distinct files and
      // reaches past the band. If rows share files, the order is shorter than the page and nothing
      // is evicted.
      if (order.size() == page_size && page_size > target_rank) {
        evicted = tail_eviction(false);
        if (!evicted && strong.count(proposal) != 0) {
          evicted = tail_eviction(true);
          if (evicted) source_victims.push_back(*evicted);
        }
        if (!evicted) {
          outcome = "no_tail_slot";
          continue;
        }
      }
      // The row is built before the order changes, so a refused file leaves the order as it was.
      // Its score lies just under the page's lowest score.
      std::optional<SearchResult> row = code_paths::result_from_code_file(*proposal_abs, proposal, floor_score - ROW_STEP);
      if (!row) {
        outcome = "proposal_refused";
        continue;
      }
      // The evicted index is always past target_rank, so the erase does not shift victim_index. On
      // a full page of 20 with a victim at rank 9 and rank 20 evicted, the proposal takes 9, the
      // victim lands at 11 and the old ranks 11 to 19 move down by one.
      if (evicted) order.erase(order.begin() + static_cast<std::ptrdiff_t>(index_of(order, *evicted)));
      order[victim_index] = proposal;
      if (page_size > target_rank) order.insert(order.begin() + static_cast<std::ptrdiff_t>(target_rank), victim);
      inserted.push_back(proposal);
      inserted_rows.push_back(std::move(*row));
    }
    promoted.push_back(proposal);
    displaced.push_back(victim);
    source_displaced.insert(source_displaced.end(), source_victims.begin(), source_victims.end());
  }

  // ---- declaration-sibling walk ----
  std::vector<std::string> sibling_promoted;
  // Runs after the proposal walk and shares its seat limit, so declarations get only the seats
  // that proposals left over. A proposal that was visible from the start can bring in its sibling
  // too.
  for (const std::string& proposal : proposals) {
    if (promoted.size() >= CODE_LOCALIZER_SEAT_LIMIT) break;
    if (!visible_in(order, target_rank, proposal)) continue;
    const std::set<std::string> siblings = code_localizer_declaration_siblings({proposal});
    if (siblings.empty()) continue;
    const std::string& sibling = *siblings.begin();
    // The sibling must already be on the page below the band. This walk swaps and never builds a
    // row from disk.
    if (!contains(order, sibling) || visible_in(order, target_rank, sibling)) continue;
    // Only role victims are considered here, even when the proposal is a strong one.
    const std::vector<std::string> victims = band_victims(false);
    if (victims.empty()) continue;
    const std::string victim = victims.back();
    const std::size_t victim_index = index_of(order, victim);
    const std::size_t sibling_index = index_of(order, sibling);
    order[victim_index] = sibling;
    order[sibling_index] = victim;
    promoted.push_back(sibling);
    sibling_promoted.push_back(sibling);
    displaced.push_back(victim);
  }
  // Set before the check for an empty result, so this key is present whether or not anything was
  // seated, but absent after an early decline.
  diag["declaration_siblings_promoted"] = sibling_promoted;

  if (promoted.empty()) {
    diag["reason"] = outcome;
    return std::make_pair(results, diag);
  }
  // The new rows are appended to the full working list, because the order may name files that have
  // no row in the results.
  std::vector<SearchResult> materiel = results;
  materiel.insert(materiel.end(), inserted_rows.begin(), inserted_rows.end());
  // One source file can be recorded twice: a strong proposal swaps it from the band to the tail,
  // then a later strong insert evicts it from there. The list keeps its first mention.
  std::vector<std::string> source_unique;
  for (const std::string& file : source_displaced)
    if (!contains(source_unique, file)) source_unique.push_back(file);
  diag["fired"] = true;
  diag["reason"] = "promoted";
  diag["promoted_files"] = promoted;
  diag["inserted_files"] = inserted;
  diag["displaced_files"] = displaced;
  diag["source_displaced_files"] = source_unique;
  return std::make_pair(materialize_unique_file_prefix(materiel, order, top_k, query_root), diag);
}

}  // namespace kavri::local_search::code_rescue
