// The feedback-tail guard: pseudo-relevance feedback admitted a passage that
// mentions a specific feedback anchor which no title on the page carries, and the
// model left it off the page. At most one such passage of the window replaces the
// lowest unprotected tail slot. It runs after a usable model order and, with no
// protected rows, on the fallback page when the model gave none.
#include <algorithm>
#include <set>
#include <tuple>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

// The longest content line, in characters, that can stand in for a title.
constexpr std::size_t CONTENT_TITLE_MAX_CHARS = 140;

// Takes pointers so that no optional string is copied. The result refers into the row that owns
// the field, or to a static empty string, and is valid only while that row lives.
const std::string& first_non_empty(std::initializer_list<const std::optional<std::string>*> fields) {
  static const std::string empty;
  for (const std::optional<std::string>* field : fields) {
    if (*field && !(*field)->empty()) return **field;
  }
  return empty;
}

// A pool row that passed every test. `row` points into the input's pool and must not outlive it;
// `missing_hits` is never empty, and `candidate_rank` is the row's 1-based place in the pool.
struct TailCandidate {
  const SearchResult* row;
  std::int64_t admission_rank;
  std::vector<std::string> missing_hits;
  std::int64_t candidate_rank;
};

}  // namespace

// Treats a short line without closing punctuation as a possible heading. Checking the last byte
// works for UTF-8, since these ASCII marks never occur inside a multi-byte character.
bool feedback_tail_content_title_like(std::string_view line) {
  if (line.empty() || text::cp_len(line) > CONTENT_TITLE_MAX_CHARS) return false;
  const char last = line.back();
  return last != '.' && last != '?' && last != '!';
}

// Gives a casefolded key for comparing titles between rows. A row with no title or header borrows
// the first title-like line of its body; with none of these the key is absent, and the row can
// neither cover an anchor nor count as a repeated title.
std::optional<std::string> feedback_tail_title_key(const SearchResult& row) {
  std::string raw = text::strip(first_non_empty({&row.title, &row.document_header, &row.header}));
  if (raw.empty()) {
    const std::string body =
        text::strip(row.display_content && !row.display_content->empty() ? *row.display_content : row.content);
    for (const std::string& line : text::splitlines(body)) {
      std::string stripped = text::strip(line);
      if (feedback_tail_content_title_like(stripped)) {
        raw = std::move(stripped);
        break;
      }
    }
  }
  if (raw.empty()) return std::nullopt;
  const std::optional<std::string> canonical = llm_final_sort_canonical_anchor(raw);
  if (!canonical || canonical->empty()) return std::nullopt;
  return text::casefold(*canonical);
}

// Works in three steps: collect the titles and anchors the page already covers, filter and rank
// the pool, then swap the best candidate into the tail. Each early return hands back the page cut
// to top_k along with the counters so far, and null inputs count as empty.
std::pair<Rows, Json> guard_llm_final_sort_feedback_tail(const FeedbackTailInput& input) {
  Json diag = {{"promoted", 0},
               {"candidates", 0},
               {"rank_blocked", 0},
               {"score_blocked", 0},
               {"no_anchor", 0},
               {"covered_anchor", 0},
               {"covered_distinct_title", 0},
               {"missing_anchor", 0},
               {"original_visible", 0},
               {"protected_slot_blocked", 0},
               {"displaced_selection_keys", Json::array()}};
  const std::int64_t top_k = input.top_k;
  const Rows none;
  const Rows& ordered = input.ordered != nullptr ? *input.ordered : none;
  // The clamp keeps the end iterator inside `ordered` for a negative top_k or one larger than the
  // row count.
  Rows guarded(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(
                                                      top_k, 0, static_cast<std::int64_t>(ordered.size()))));
  // A one-row page has no tail to give up, and a page shorter than top_k is left as it is. Past
  // this point the page holds exactly top_k rows, at least two, which the index arithmetic below
  // depends on.
  if (top_k <= 1 || static_cast<std::int64_t>(guarded.size()) < top_k || input.feedback_admission_ranks == nullptr ||
      input.feedback_admission_ranks->empty()) {
    return {std::move(guarded), std::move(diag)};
  }
  const AdmissionRanks& admission_ranks = *input.feedback_admission_ranks;
  const std::vector<std::string> no_anchors;
  const std::vector<std::string> mention_anchors =
      llm_final_sort_feedback_mention_anchors(input.feedback_anchors != nullptr ? *input.feedback_anchors : no_anchors);
  if (mention_anchors.empty()) return {std::move(guarded), std::move(diag)};
  const std::vector<Json> no_details;
  // Used only for the rank and score reported in the diag; it has no say in which row is promoted.
  const std::map<std::string, Json> anchor_meta = llm_final_sort_feedback_anchor_meta(
      input.feedback_anchor_details != nullptr ? *input.feedback_anchor_details : no_details);

  std::set<std::string> visible_title_keys;
  for (const SearchResult& row : guarded) {
    if (auto title_key = feedback_tail_title_key(row)) visible_title_keys.insert(std::move(*title_key));
  }
  std::set<std::string> visible_anchor_hits;
  for (const std::string& anchor : mention_anchors) {
    const std::string folded = text::casefold(anchor);
    for (const std::string& title_key : visible_title_keys) {
      // An anchor counts as covered when its folded text occurs anywhere in a page title, even
      // inside a word: "art" is covered by "smart grid". A mention in a page row's body does not
      // count.
      if (title_key.find(folded) != std::string::npos) {
        visible_anchor_hits.insert(folded);
        break;
      }
    }
  }
  KeySet visible_keys;
  for (const SearchResult& row : guarded) visible_keys.insert(shared::noindex_result_key(row));
  const KeySet no_keys;
  const KeySet& original_visible_keys = input.visible_result_keys != nullptr ? *input.visible_result_keys : no_keys;
  const Rows& pool = input.extra_candidates != nullptr ? *input.extra_candidates : none;
  KeySet seen_pool;
  std::vector<TailCandidate> candidates;
  std::int64_t candidate_rank = 0;
  for (const SearchResult& row : pool) {
    // Counted before any skip, so the reported rank is the position in the whole pool, not among
    // the survivors.
    ++candidate_rank;
    const Key key = shared::noindex_result_key(row);
    if (visible_keys.count(key) || seen_pool.count(key)) continue;
    // Rows listed as visible beforehand are never brought back by this guard; they are only
    // counted.
    if (original_visible_keys.count(key)) {
      detail::bump(diag, "original_visible");
      continue;
    }
    seen_pool.insert(key);
    const auto admitted = admission_ranks.find(key);
    if (admitted == admission_ranks.end()) continue;
    const std::int64_t admission_rank = admitted->second;
    // From here each row lands in exactly one further counter, so rank_blocked, score_blocked,
    // no_anchor, covered_anchor, covered_distinct_title and missing_anchor add up to candidates. A
    // new test should keep that sum, and the order of the tests decides which counter a doubly
    // unfit row gets.
    detail::bump(diag, "candidates");
    if (admission_rank > LLM_FINAL_SORT_FEEDBACK_TAIL_MAX_ADMISSION_RANK) {
      detail::bump(diag, "rank_blocked");
      continue;
    }
    if (row.score < LLM_FINAL_SORT_FEEDBACK_TAIL_MIN_SCORE) {
      detail::bump(diag, "score_blocked");
      continue;
    }
    const std::vector<std::string> anchor_hits =
        llm_final_sort_feedback_mention_hits(llm_final_sort_relation_text(row), mention_anchors);
    std::vector<std::string> missing_hits;
    for (const std::string& hit : anchor_hits) {
      if (!visible_anchor_hits.count(text::casefold(hit))) missing_hits.push_back(hit);
    }
    if (anchor_hits.empty()) {
      detail::bump(diag, "no_anchor");
      continue;
    }
    if (missing_hits.empty()) {
      detail::bump(diag, "covered_anchor");
      continue;
    }
    const std::optional<std::string> candidate_title = feedback_tail_title_key(row);
    // A passage that shares a title with a page row is turned away even if it mentions a missing
    // anchor. A row without a title key passes.
    if (candidate_title && visible_title_keys.count(*candidate_title)) {
      detail::bump(diag, "covered_distinct_title");
      continue;
    }
    detail::bump(diag, "missing_anchor");
    candidates.push_back({&row, admission_rank, std::move(missing_hits), candidate_rank});
  }
  if (candidates.empty()) return {std::move(guarded), std::move(diag)};
  // Admission rank decides first, then more missing anchors, then the higher score, then the file
  // path. A row admitted at 2 with one missing anchor thus beats one admitted at 5 with three, and
  // full ties keep pool order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const TailCandidate& a, const TailCandidate& b) {
    if (a.admission_rank != b.admission_rank) return a.admission_rank < b.admission_rank;
    if (a.missing_hits.size() != b.missing_hits.size()) return a.missing_hits.size() > b.missing_hits.size();
    if (a.row->score != b.row->score) return a.row->score > b.row->score;
    return a.row->file_path < b.row->file_path;
  });
  const TailCandidate& promote = candidates.front();
  const KeySet& protected_keys = input.protected_selection_keys != nullptr ? *input.protected_selection_keys : no_keys;
  // The visible head is off limits, but on a page no longer than the head the last row still
  // counts as tail. The subtraction cannot wrap because the page has at least two rows.
  const std::size_t tail_start =
      std::min<std::size_t>(static_cast<std::size_t>(LLM_FINAL_SORT_VISIBLE_HEAD_COUNT), guarded.size() - 1);
  std::optional<std::size_t> replace_idx;
  // Walks from the last row down to tail_start inclusive: with 5 rows and tail_start 3 it tries 4,
  // then 3. The decrement inside the test avoids wrapping the unsigned index.
  for (std::size_t i = guarded.size(); i-- > tail_start;) {
    if (!protected_keys.count(shared::noindex_result_key(guarded[i]))) {
      replace_idx = i;
      break;
    }
  }
  if (!replace_idx) {
    diag["protected_slot_blocked"] = 1;
    return {std::move(guarded), std::move(diag)};
  }
  const SearchResult displaced = guarded[*replace_idx];
  diag["displaced_selection_keys"] = Json::array({detail::result_key_json(shared::noindex_result_key(displaced))});
  std::pair<std::int64_t, double> anchor_diag =
      llm_final_sort_feedback_tail_anchor_diag(promote.missing_hits.front(), anchor_meta);
  for (std::size_t i = 1; i < promote.missing_hits.size(); ++i) {
    // Pairs compare by rank first and by score only on a tie, so (2, 0.1) is kept over (5, 0.9),
    // and of two equal ranks the lower score is reported.
    anchor_diag = std::min(anchor_diag, llm_final_sort_feedback_tail_anchor_diag(promote.missing_hits[i], anchor_meta));
  }
  // The promoted row takes the freed slot itself. With page A B C D, slot 3 and candidate X, the
  // list starts A B C X; D and the pool follow as spares for unique_results, which is given top_k
  // as its limit.
  Rows joined(guarded.begin(), guarded.begin() + static_cast<std::ptrdiff_t>(*replace_idx));
  joined.push_back(*promote.row);
  joined.insert(joined.end(), guarded.begin() + static_cast<std::ptrdiff_t>(*replace_idx + 1), guarded.end());
  joined.push_back(displaced);
  joined.insert(joined.end(), pool.begin(), pool.end());
  Rows final_rows = unique_results(joined, static_cast<std::size_t>(top_k));
  detail::record_promotion(diag, final_rows, *promote.row, promote.admission_rank, promote.candidate_rank);
  diag["promoted_feedback_anchor_hits"] = promote.missing_hits;
  diag["promoted_feedback_anchor_rank"] = anchor_diag.first;
  diag["promoted_feedback_anchor_score"] = rt::pyfmt::py_round(anchor_diag.second, 6);
  return {std::move(final_rows), std::move(diag)};
}

// The lambda captures nothing, so the returned callable can be kept and copied freely; the input's
// pointers need to be valid only during each call.
FeedbackTailGuard feedback_tail_guard_seam() {
  return [](const FeedbackTailInput& input) { return guard_llm_final_sort_feedback_tail(input); };
}

}  // namespace kavri::local_search::llm_final_sort
