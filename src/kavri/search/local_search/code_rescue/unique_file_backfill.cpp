// The final unique-file backfill of the finalize stage and the package-surface
// shield it shares with the counterpart promotion.
#include "kavri/search/local_search/code_rescue/unique_file_backfill.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "kavri/rt/text.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::code_rescue {

using models::SearchResult;
using nlohmann::ordered_json;
using types::CodeFileRescueEvidence;
namespace fs = std::filesystem;

namespace {

// Re-scored rows sit this far from the row they are placed against.
constexpr double SCORE_STEP = 1e-06;

// Whether the query names the file's stem or the name of its parent directory.
bool names_stem_or_parent(std::string_view query, const std::string& file_path) {
  const fs::path path(file_path);
  return query_mentions_path_component(query, code_relation_helpers::detail::path_stem(path)) ||
         query_mentions_path_component(query, path.parent_path().filename().generic_string());
}

// The query-term evidence of a row's file under the root; none found counts as none.
CodeFileRescueEvidence row_file_evidence(const SearchResult& row, const fs::path& query_root,
                                         const std::vector<std::string>& query_terms) {
  const std::optional<fs::path> file_abs = paths::resolve_match_file(row.file_path, query_root);
  // An unresolved file thus has zero matches, which makes its row easy to replace in the evidence
  // phase.
  if (!file_abs) return CodeFileRescueEvidence{};
  return code_relation_helpers::code_neighbor_file_evidence(*file_abs, row.file_path, query_terms);
}

// A later row that may enter on its evidence. The counts are stored negated so that the smallest
// key is the best candidate: a file named by the query comes first, then more matches, then higher
// coverage, then the earlier row. A named file with 7 matches, key (-1, -7, ...), therefore beats
// an unnamed one with 20, key (0, -20, ...).
struct EvidenceCandidate {
  int neg_specificity = 0;
  std::int64_t neg_matches = 0;
  double neg_coverage = 0.0;
  std::size_t overflow_idx = 0;
  CodeFileRescueEvidence evidence;

  auto key() const { return std::make_tuple(neg_specificity, neg_matches, neg_coverage, overflow_idx); }
};

// A page row that may be given up; the smallest key is the weakest. Non-source files go before
// source files, support paths before others, then fewer matches, lower score and, through the
// negated index, the row further down the page.
struct VictimOption {
  int source_rank = 0;
  int support_rank = 0;
  std::int64_t victim_matches = 0;
  double victim_score = 0.0;
  std::int64_t neg_victim_idx = 0;
  CodeFileRescueEvidence evidence;

  auto key() const { return std::make_tuple(source_rank, support_rank, victim_matches, victim_score, neg_victim_idx); }
};

}  // namespace

// Works on copies and leaves `results` untouched. The duplicate phase must finish first, since the
// evidence phase counts files and picks slots on the rebuilt page. The returned list is the page,
// then the displaced duplicates, then the displaced evidence victim, then the unused overflow in
// its old order.
std::pair<std::vector<SearchResult>, ordered_json> apply_final_unique_file_backfill(
    const std::vector<SearchResult>& results, std::int64_t top_k, const FinalUniqueFileBackfillOptions& options) {
  ordered_json diag = ordered_json::object();
  diag["enabled"] = true;
  diag["fired"] = false;
  diag["reason"] = "not_attempted";
  diag["replaced_files"] = ordered_json::array();
  diag["promoted_files"] = ordered_json::array();
  diag["evidence_promoted_files"] = ordered_json::array();
  diag["evidence_replaced_files"] = ordered_json::array();
  diag["best_evidence_file"] = nullptr;
  diag["best_evidence_matches"] = 0;
  diag["victim_evidence_matches"] = 0;

  const std::int64_t protected_results = std::max<std::int64_t>(options.protected_results, 0);
  // Passing this check means top_k is positive, at least one slot lies below the head and the
  // overflow is not empty; the casts and iterator ranges below depend on that.
  if (top_k <= protected_results || static_cast<std::int64_t>(results.size()) <= top_k) {
    diag["reason"] = "insufficient_tail";
    return std::make_pair(results, diag);
  }
  const std::size_t page_size = static_cast<std::size_t>(top_k);
  const std::size_t head = static_cast<std::size_t>(protected_results);
  std::vector<SearchResult> visible(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(page_size));
  const std::vector<SearchResult> overflow(results.begin() + static_cast<std::ptrdiff_t>(page_size), results.end());

  std::map<std::string, std::size_t> first_visible_idx;
  std::set<std::string> seen_visible_files;
  for (std::size_t i = 0; i < visible.size(); ++i) {
    // emplace keeps the first index of a repeated file, which is what marks its later rows as
    // duplicates.
    if (first_visible_idx.emplace(visible[i].file_path, i).second) seen_visible_files.insert(visible[i].file_path);
  }
  std::vector<std::size_t> duplicate_slots;
  for (std::size_t slot = head; slot < page_size; ++slot) {
    // The earlier row may sit in the protected head. With a head of 2 and files A, B, A, C, C, the
    // slots found are 2 and 4. Slot 0 can never qualify.
    if (first_visible_idx.at(visible[slot].file_path) < slot) duplicate_slots.push_back(slot);
  }

  const std::vector<std::string> query_terms =
      options.query.empty() ? std::vector<std::string>{} : code_paths::code_file_rescue_query_terms(options.query);
  std::string query_text;
  for (const std::string& term : query_terms) query_text += (query_text.empty() ? "" : " ") + term;

  // ---- duplicate phase ----
  std::set<std::size_t> used_overflow_indices;
  std::set<std::size_t> freed_slots;
  std::vector<SearchResult> promoted;
  std::vector<SearchResult> displaced;
  std::vector<std::string> promoted_files;
  std::vector<std::string> replaced_files;
  // The page is not changed inside this loop, so the slot numbers and the `victim` reference stay
  // valid; removals are only noted in `freed_slots`.
  for (const std::size_t slot : duplicate_slots) {
    const SearchResult& victim = visible[slot];
    // A source file the query names keeps its second slot.
    if (!query_text.empty() && is_query_named_source(query_text, victim.file_path)) continue;
    // false sorts before true, so the smallest key is a non-support path, then a rescuable source,
    // then the earliest overflow row.
    std::optional<std::tuple<bool, bool, std::size_t>> best;
    for (std::size_t i = 0; i < overflow.size(); ++i) {
      if (used_overflow_indices.count(i) != 0 || seen_visible_files.count(overflow[i].file_path) != 0) continue;
      const auto key = std::make_tuple(code_paths::is_code_support_path(overflow[i].file_path),
                                       !code_paths::is_rescuable_code_source_path(overflow[i].file_path), i);
      if (!best || key < *best) best = key;
    }
    // The pool of new files only shrinks, so when one slot finds nothing the later slots cannot
    // either.
    if (!best) break;
    const std::size_t chosen = std::get<2>(*best);
    freed_slots.insert(slot);
    promoted.push_back(overflow[chosen]);
    used_overflow_indices.insert(chosen);
    // Recording the file keeps a second overflow row of it from being promoted for the next slot,
    // and from entering again in the evidence phase.
    seen_visible_files.insert(overflow[chosen].file_path);
    promoted_files.push_back(overflow[chosen].file_path);
    replaced_files.push_back(victim.file_path);
    displaced.push_back(victim);
  }

  // ---- rebuild: duplicates close up, new files enter under the last kept row ----
  if (!promoted.empty()) {
    std::vector<SearchResult> kept;
    for (std::size_t i = 0; i < visible.size(); ++i)
      if (freed_slots.count(i) == 0) kept.push_back(visible[i]);
    // `kept` is not empty because slot 0 is never freed. New rows step down from the last kept
    // score: a floor of 0.5 gives 0.499999, then 0.499998, so they stay in promotion order. As
    // many rows enter as were freed, so the page size holds.
    const double floor = kept.back().score;
    for (std::size_t i = 0; i < promoted.size(); ++i) {
      const double score = floor - static_cast<double>(i + 1) * SCORE_STEP;
      kept.push_back(models::copy_search_result(promoted[i], [&](SearchResult& r) { r.score = score; }));
    }
    visible = std::move(kept);
  }

  // ---- evidence phase: at most one weak tail slot ----
  std::vector<std::string> evidence_promoted_files;
  std::vector<std::string> evidence_replaced_files;
  std::vector<SearchResult> evidence_displaced;
  if (options.query_root && !query_terms.empty() && code_paths::is_rescuable_code_file_type(options.file_type)) {
    const fs::path& query_root = *options.query_root;
    // Counts and first positions are taken again because the rebuild may have shifted rows;
    // `first_visible_idx` still describes the old page.
    std::map<std::string, std::size_t> visible_file_counts;
    std::map<std::string, std::int64_t> current_first_visible_idx;
    for (std::size_t i = 0; i < visible.size(); ++i) {
      if (visible_file_counts[visible[i].file_path]++ == 0) current_first_visible_idx.emplace(visible[i].file_path, static_cast<std::int64_t>(i));
    }
    std::map<std::string, std::string> backfill_role_cache;

    std::vector<EvidenceCandidate> candidates;
    // The limit is on overflow positions looked at, not on candidates found, so skipped rows use
    // it up too. It also bounds how many files have their evidence gathered.
    for (std::size_t i = 0; i < std::min(overflow.size(), FINAL_SOURCE_EVIDENCE_BACKFILL_SCAN); ++i) {
      const SearchResult& row = overflow[i];
      if (used_overflow_indices.count(i) != 0 || seen_visible_files.count(row.file_path) != 0) continue;
      std::int64_t min_matches = 0;
      if (code_paths::is_rescuable_code_source_path(row.file_path)) {
        min_matches = FINAL_SOURCE_EVIDENCE_BACKFILL_MIN_MATCHES;
      } else if (is_final_backfill_doc_path(row.file_path)) {
        min_matches = FINAL_DOC_EVIDENCE_BACKFILL_MIN_MATCHES;
      } else {
        continue;
      }
      if (!code_paths::path_matches_file_type(row.file_path, options.file_type)) continue;
      const std::optional<fs::path> file_abs = paths::resolve_match_file(row.file_path, query_root);
      if (!file_abs) continue;
      const CodeFileRescueEvidence evidence =
          code_relation_helpers::code_neighbor_file_evidence(*file_abs, row.file_path, query_terms);
      if (evidence.matches < min_matches) continue;
      // This tests the raw query, not the extracted terms that the evidence is counted with.
      const int specificity = names_stem_or_parent(options.query, row.file_path) ? 1 : 0;
      candidates.push_back(EvidenceCandidate{-specificity, -evidence.matches, -evidence.coverage, i, evidence});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const EvidenceCandidate& a, const EvidenceCandidate& b) { return a.key() < b.key(); });

    // The head wins over the tail window: with 5 protected rows, a page of 12 starts at slot 7,
    // while a page of 6 leaves slot 5 alone.
    const std::size_t tail_start = static_cast<std::size_t>(
        std::max(protected_results, top_k - FINAL_UNIQUE_FILE_BACKFILL_TAIL_WINDOW));
    // Candidates are tried best first, and the first one to find a victim ends the loop, which is
    // what limits this phase to one replacement.
    for (const EvidenceCandidate& candidate : candidates) {
      const SearchResult& candidate_row = overflow[candidate.overflow_idx];
      std::optional<VictimOption> best;
      for (std::size_t victim_idx = tail_start; victim_idx < page_size; ++victim_idx) {
        const SearchResult& victim = visible[victim_idx];
        // A file with another row on the page stays visible when this row goes, so the surface
        // shield is needed only for a lone row.
        const bool lone = visible_file_counts[victim.file_path] == 1;
        if (lone && surface_victim_shielded_by_implementation(victim.file_path, static_cast<std::int64_t>(victim_idx),
                                                              current_first_visible_idx, query_root,
                                                              backfill_role_cache)) {
          continue;
        }
        const CodeFileRescueEvidence victim_evidence = row_file_evidence(victim, query_root, query_terms);
        const bool source = code_paths::is_rescuable_code_source_path(victim.file_path);
        // A lone source file outside the support paths must be beaten by the full margin: with a
        // margin of 3, a victim with 4 matches yields to a candidate with at least 7. The other
        // kinds are replaceable whatever their matches.
        const bool replaceable = !lone || code_paths::is_code_support_victim_path(victim.file_path) || !source ||
                                 victim_evidence.matches + FINAL_SOURCE_EVIDENCE_BACKFILL_MATCH_MARGIN <=
                                     candidate.evidence.matches;
        if (!replaceable) continue;
        // Duplication makes a row eligible but is not part of the key, so a lone non-source row is
        // taken before a repeated source row.
        const VictimOption option{source ? 1 : 0,
                                  code_paths::is_code_support_path(victim.file_path) ? 0 : 1,
                                  victim_evidence.matches,
                                  victim.score,
                                  -static_cast<std::int64_t>(victim_idx),
                                  victim_evidence};
        if (!best || option.key() < best->key()) best = option;
      }
      if (!best) {
        // Only the best-ranked candidate that failed is reported; a later candidate that succeeds
        // overwrites these fields.
        if (diag["best_evidence_file"].is_null()) {
          diag["best_evidence_file"] = candidate_row.file_path;
          diag["best_evidence_matches"] = candidate.evidence.matches;
        }
        continue;
      }
      const std::size_t victim_idx = static_cast<std::size_t>(-best->neg_victim_idx);
      // This must be a copy: the slot is overwritten below, while the old row is still needed for
      // the displaced list.
      const SearchResult victim = visible[victim_idx];
      double replacement_score = victim.score + SCORE_STEP;
      // The new row lands just above its victim's score but is held under the row before it. With
      // a victim at 0.5, a previous row at 0.7 gives 0.500001, and a previous row also at 0.5
      // gives 0.499999.
      if (victim_idx != 0) replacement_score = std::min(replacement_score, visible[victim_idx - 1].score - SCORE_STEP);
      const double coverage = candidate.evidence.coverage;
      visible[victim_idx] = models::copy_search_result(candidate_row, [&](SearchResult& r) {
        r.score = replacement_score;
        // Coverage can raise these two scores but never lower them.
        r.fts_score = std::max(r.fts_score, coverage);
        r.source_score = std::max(r.source_score, coverage);
      });
      used_overflow_indices.insert(candidate.overflow_idx);
      evidence_promoted_files.push_back(candidate_row.file_path);
      evidence_replaced_files.push_back(victim.file_path);
      evidence_displaced.push_back(victim);
      diag["best_evidence_file"] = candidate_row.file_path;
      diag["best_evidence_matches"] = candidate.evidence.matches;
      diag["victim_evidence_matches"] = best->victim_matches;
      break;
    }
  }

  // ---- outcome ----
  if (promoted.empty() && evidence_promoted_files.empty()) {
    // The second reason also covers duplicates that all kept their slots because the query names
    // their files. The evidence fields filled above remain in the diagnostics.
    diag["reason"] = duplicate_slots.empty() ? "no_duplicate_visible_files" : "no_new_file_candidate";
    return std::make_pair(results, diag);
  }
  std::vector<SearchResult> rows = std::move(visible);
  rows.reserve(results.size());
  // Displaced rows keep the scores they had on the page and nothing is sorted again, so scores
  // need not fall steadily across the page edge.
  rows.insert(rows.end(), displaced.begin(), displaced.end());
  rows.insert(rows.end(), evidence_displaced.begin(), evidence_displaced.end());
  // Skipping the used indices keeps a promoted row from appearing twice and the list at its
  // original length.
  for (std::size_t i = 0; i < overflow.size(); ++i)
    if (used_overflow_indices.count(i) == 0) rows.push_back(overflow[i]);
  diag["fired"] = true;
  diag["reason"] = "backfilled";
  diag["replaced_files"] = replaced_files;
  diag["promoted_files"] = promoted_files;
  diag["evidence_promoted_files"] = evidence_promoted_files;
  diag["evidence_replaced_files"] = evidence_replaced_files;
  return std::make_pair(std::move(rows), diag);
}

}  // namespace kavri::local_search::code_rescue
