// The relation-entity tail guard: on a county question, a feedback-admitted
// window row whose text names a County entity is bridge evidence even when its
// anchor is already covered, so up to two such rows take tail slots (ranks six
// and below); a tail row that feedback admitted at least as early is kept.
#include <algorithm>
#include <tuple>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::llm_final_sort {

namespace {

// The first slot the guard may replace (0-based): the top five never change.
constexpr std::size_t RELATION_ENTITY_FIRST_SLOT = 5;
// How many relation entities of each promoted row the diagnostics keep, and in all.
constexpr std::size_t RELATION_ENTITIES_PER_ROW = 2;
// Applied once, after the entities of all promoted rows are gathered, so the earliest promotions
// keep their entries.
constexpr std::size_t RELATION_ENTITIES_KEPT = 8;

// Whole words only, so "country" does not open the guard.
const rt::re::Pattern& county_query_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b(?:county|counties)\\b", rt::re::Flags::IGNORECASE);
  return re;
}

// Case matters here, unlike in the query pattern: one to four capitalized words must stand before
// a capitalized "County". "Isle of Wight County" yields "Wight County" because the lowercase "of"
// breaks the run, and a capitalized "In" before "Cook County" is taken in. The inner group does
// not capture, so a match stands for the whole name.
const rt::re::Pattern& county_entity_re() {
  static const rt::re::Pattern re =
      rt::re::compile("\\b[A-Z][A-Za-z0-9'\u2019.-]*(?:\\s+[A-Z][A-Za-z0-9'\u2019.-]*){0,3}\\s+County\\b");
  return re;
}

// The row pointer refers into extra_candidates, which must stay in place while the candidates are
// in use.
struct EntityCandidate {
  const SearchResult* row;
  std::int64_t admission_rank;
  std::int64_t candidate_rank;
  std::vector<std::string> entities;
};

}  // namespace

// Works in three steps: gate the window rows, sort those that pass, then swap them one by one into
// the tail. Returns the page, at most top_k rows, with the counters; each early return gives back
// the leading rows of ordered unchanged.
std::pair<Rows, Json> guard_llm_final_sort_relation_entity_tail(std::string_view query, const Rows& ordered,
                                                                std::int64_t top_k,
                                                                const AdmissionRanks* feedback_admission_ranks_in,
                                                                const Rows& extra_candidates) {
  const AdmissionRanks no_ranks;
  const AdmissionRanks& feedback_admission_ranks =
      feedback_admission_ranks_in != nullptr ? *feedback_admission_ranks_in : no_ranks;
  Json diag = {{"promoted", 0},      {"candidates", 0},         {"rank_blocked", 0}, {"admission_blocked", 0},
               {"score_blocked", 0}, {"no_relation_entity", 0}, {"no_slot", 0}};
  // The clamp keeps the end iterator inside ordered: a negative top_k gives an empty page, and one
  // larger than ordered gives all of its rows.
  Rows guarded(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(
                                                      top_k, 0, static_cast<std::int64_t>(ordered.size()))));
  // The tail exists only on a full page of more than five rows. With top_k 5 there is no slot to
  // replace, and with top_k 10 and eight rows the page is short, so both return as they are.
  if (top_k <= static_cast<std::int64_t>(RELATION_ENTITY_FIRST_SLOT) ||
      static_cast<std::int64_t>(guarded.size()) < top_k || feedback_admission_ranks.empty() ||
      !county_query_re().search(query)) {
    return {std::move(guarded), std::move(diag)};
  }
  KeySet guarded_keys;
  for (const SearchResult& row : guarded) guarded_keys.insert(shared::noindex_result_key(row));
  std::vector<EntityCandidate> ranked;
  KeySet seen;
  std::int64_t candidate_rank = 0;
  for (const SearchResult& row : extra_candidates) {
    // Counted before any skip, so the rank is the 1-based position in the window, and duplicates
    // and rows already on the page use up ranks too.
    ++candidate_rank;
    const Key key = shared::noindex_result_key(row);
    if (guarded_keys.count(key) || seen.count(key)) continue;
    seen.insert(key);
    const auto admitted = feedback_admission_ranks.find(key);
    // Rows that feedback did not admit leave without touching a counter.
    if (admitted == feedback_admission_ranks.end()) continue;
    if (candidate_rank > LLM_FINAL_SORT_RELATION_ENTITY_MAX_CANDIDATE_RANK) {
      detail::bump(diag, "rank_blocked");
      continue;
    }
    // Counts only rows within the rank limit, so "rank_blocked" is not part of it. Each later gate
    // ends with continue, which means a row is charged to the first gate it fails and to no other.
    detail::bump(diag, "candidates");
    if (admitted->second > LLM_FINAL_SORT_RELATION_ENTITY_MAX_ADMISSION_RANK) {
      detail::bump(diag, "admission_blocked");
      continue;
    }
    if (row.score < LLM_FINAL_SORT_RELATION_ENTITY_MIN_SCORE) {
      detail::bump(diag, "score_blocked");
      continue;
    }
    std::vector<std::string> entities = county_entity_re().findall(llm_final_sort_relation_text(row));
    if (entities.empty()) {
      detail::bump(diag, "no_relation_entity");
      continue;
    }
    ranked.push_back({&row, admitted->second, candidate_rank, std::move(entities)});
  }
  if (ranked.empty()) return {std::move(guarded), std::move(diag)};
  // Feedback admission order outweighs the window: a row admitted second at window rank 9 goes
  // before one admitted third at rank 1.
  std::stable_sort(ranked.begin(), ranked.end(), [](const EntityCandidate& a, const EntityCandidate& b) {
    if (a.admission_rank != b.admission_rank) return a.admission_rank < b.admission_rank;
    if (a.candidate_rank != b.candidate_rank) return a.candidate_rank < b.candidate_rank;
    if (a.row->score != b.row->score) return a.row->score > b.row->score;
    return a.row->file_path < b.row->file_path;
  });
  Json promoted_files = Json::array();
  Json promoted_entities = Json::array();
  Json promoted_ranks = Json::array();
  Json promoted_candidate_ranks = Json::array();
  for (const EntityCandidate& candidate : ranked) {
    // The limit counts completed promotions, so a candidate that found no slot does not use one
    // up.
    if (promoted_files.size() >= LLM_FINAL_SORT_RELATION_ENTITY_MAX_PROMOTIONS) break;
    const Key candidate_key = shared::noindex_result_key(*candidate.row);
    const bool on_page = std::any_of(guarded.begin(), guarded.end(), [&](const SearchResult& row) {
      return shared::noindex_result_key(row) == candidate_key;
    });
    // Checked against the current page, not guarded_keys, because the refill after an earlier swap
    // also draws on extra_candidates and can bring a row in.
    if (on_page) continue;
    std::optional<std::size_t> slot;
    // Walks up from the last row. The test reads i before the decrement, so a ten-row page visits
    // indexes 9 down to 5 and the unsigned index never passes zero.
    for (std::size_t i = guarded.size(); i-- > RELATION_ENTITY_FIRST_SLOT;) {
      const auto admitted = feedback_admission_ranks.find(shared::noindex_result_key(guarded[i]));
      // A row gives way when feedback did not admit it or admitted it later. For a candidate of
      // rank 3, a row of rank 3 stays and one of rank 4 goes. As candidates come in ascending
      // admission rank, a row promoted earlier in this loop cannot be displaced by a later one.
      if (admitted == feedback_admission_ranks.end() || admitted->second > candidate.admission_rank) {
        slot = i;
        break;
      }
    }
    if (!slot) {
      detail::bump(diag, "no_slot");
      continue;
    }
    // Must be a copy, since the next line overwrites the slot and the old row is still needed for
    // the pool.
    const SearchResult displaced = guarded[*slot];
    guarded[*slot] = *candidate.row;
    // The pool puts the page first, the displaced row next and the window last, so that top_k rows
    // can still be filled if the page holds duplicates.
    Rows pool = guarded;
    pool.push_back(displaced);
    pool.insert(pool.end(), extra_candidates.begin(), extra_candidates.end());
    guarded = unique_results(pool, static_cast<std::size_t>(top_k));
    promoted_files.push_back(candidate.row->file_path);
    for (std::size_t i = 0; i < std::min(RELATION_ENTITIES_PER_ROW, candidate.entities.size()); ++i) {
      promoted_entities.push_back(candidate.entities[i]);
    }
    promoted_ranks.push_back(candidate.admission_rank);
    promoted_candidate_ranks.push_back(candidate.candidate_rank);
  }
  if (!promoted_files.empty()) {
    // Read the size before the next line moves the array away. The detail keys below exist only
    // when something was promoted; a reader of the diagnostics must allow for their absence.
    diag["promoted"] = static_cast<std::int64_t>(promoted_files.size());
    diag["promoted_files"] = std::move(promoted_files);
    diag["promoted_feedback_admission_ranks"] = std::move(promoted_ranks);
    diag["promoted_candidate_ranks"] = std::move(promoted_candidate_ranks);
    if (promoted_entities.size() > RELATION_ENTITIES_KEPT) {
      promoted_entities.erase(promoted_entities.begin() + static_cast<std::ptrdiff_t>(RELATION_ENTITIES_KEPT),
                              promoted_entities.end());
    }
    diag["promoted_relation_entities"] = std::move(promoted_entities);
  }
  return {std::move(guarded), std::move(diag)};
}

}  // namespace kavri::local_search::llm_final_sort
