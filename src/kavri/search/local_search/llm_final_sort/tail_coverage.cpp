// The tail-coverage guard: a selector often leaves the later-hop passage of a
// multi-hop question out of the visible head, because it shares few words with
// the question. One row below rank five (or of the window) that covers what the
// head lacks (a feedback-backed family relation, a specific query entity, an
// encyclopedic lead of an anchor, a border, abbreviation or two-feature answer)
// moves to rank five; the first four rows never change.
#include <algorithm>
#include <set>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

// The first rows of the page that form the head; the promoted row takes its last slot.
constexpr std::size_t TAIL_COVERAGE_HEAD_SIZE = 5;
// How far below the fifth row an abbreviation answer may score.
constexpr double ABBREVIATION_SCORE_MARGIN = 0.02;

using rt::re::Flags;

// Looks for border wording in the question. Neighbour wording is left to the passage pattern, so a
// question that uses only that does not open the border rule.
const rt::re::Pattern& border_query_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b(boundary|border|borders|bordering)\\b", Flags::IGNORECASE);
  return re;
}

// Wider than the question pattern, since a passage may state a border through its neighbours; both
// "neighbor" and "neighbours" match.
const rt::re::Pattern& border_text_re() {
  static const rt::re::Pattern re =
      rt::re::compile("\\b(border|borders|bordering|boundary|neighbou?rs?)\\b", Flags::IGNORECASE);
  return re;
}

// Recognises a request for an abbreviation or its meaning, either by noun or by the phrase "stands
// for", with any run of white space between its words.
const rt::re::Pattern& abbreviation_query_re() {
  static const rt::re::Pattern re =
      rt::re::compile("\\b(?:abbreviat(?:ed|ion)?|acronym|initialism)\\b|\\bstands?\\s+for\\b", Flags::IGNORECASE);
  return re;
}

// Accepts an expansion of two to nine words followed by a bracketed short form, as in "World
// Health Organization (WHO)", or a short form with "stands for" at most forty characters later. A
// single word before the bracket is not enough.
const rt::re::Pattern& abbreviation_text_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b[A-Z][A-Za-z&'.-]+(?:\\s+(?:of|the|and|for|in|[A-Z][A-Za-z&'.-]+)){1,8}\\s*\\(\\s*[A-Z]{2,12}\\s*\\)"
      "|\\b[A-Z]{2,12}\\b.{0,40}\\bstands?\\s+for\\b",
      Flags::IGNORECASE);
  return re;
}

// The number and the feature word may come in either order with other words between them, as in
// "two main features" or "which features do the two share".
const rt::re::Pattern& feature_two_query_re() {
  static const rt::re::Pattern re =
      rt::re::compile("\\btwo\\b.*\\bfeatures?\\b|\\bfeatures?\\b.*\\btwo\\b", Flags::IGNORECASE);
  return re;
}

// Only these fixed phrases mark a passage as a feature answer, so the rule stays closed for
// differently worded answers.
const rt::re::Pattern& feature_answer_text_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b(ease of use|plug and play)\\b", Flags::IGNORECASE);
  return re;
}

// Used with fullmatch, so the whole anchor must be the number: "1998", "1998-99" and a span with
// an en dash pass, "12" and "1998 season" do not.
const rt::re::Pattern& numeric_anchor_re() {
  static const rt::re::Pattern re = rt::re::compile("\\b\\d{3,4}(?:[-\u2013]\\d{2,4})?\\b");
  return re;
}

// Looks at the first code point rather than the first byte, so accented capitals count; an empty
// token does not.
bool starts_upper(std::string_view token) {
  const std::u32string cps = text::to_u32(token);
  return !cps.empty() && text::isupper(cps.front());
}

// A query anchor that names an entity: CJK text, a year or year range, or
// meaningful tokens that are all capitalised.
bool entity_like(const std::string& anchor) {
  // Tested first because CJK characters have no case and would fail the capital test below.
  if (plans::detail::has_cjk(anchor)) return true;
  if (numeric_anchor_re().fullmatch(anchor)) return true;
  bool any = false;
  for (const std::string& token : detail::anchor_tokens(anchor)) {
    // Stopwords are skipped before the case test, so a lower-case one inside a name does not rule
    // it out. An anchor made up only of stopwords leaves any false and is no entity.
    if (detail::anchor_stopwords().count(text::casefold(token))) continue;
    if (!starts_upper(token)) return false;
    any = true;
  }
  return any;
}

// A row without a promotion kind matches no kind, so the empty result is simply false.
bool has_kind(std::string_view query, const SearchResult& row, const std::vector<std::string>& feedback_anchors,
              std::string_view kind) {
  const std::optional<std::string> found = llm_final_sort_relation_promotion_kind(query, row, feedback_anchors);
  return found && *found == kind;
}

}  // namespace

// Scans the page's tail and then the extra rows, and promotes the first row that meets a rule, not
// the best-scoring one. Returns at most top_k rows with a count of 0 or 1, and leaves the input
// page untouched.
std::pair<Rows, std::int64_t> guard_llm_final_sort_tail_coverage(std::string_view query, const Rows& ordered,
                                                                 std::int64_t top_k,
                                                                 const std::vector<std::string>& feedback_anchors,
                                                                 const Rows& extra_candidates) {
  // The clamp keeps the end iterator in range: a negative top_k gives an empty page, one beyond
  // the row count gives the whole page.
  Rows guarded(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(std::clamp<std::int64_t>(
                                                      top_k, 0, static_cast<std::int64_t>(ordered.size()))));
  // Promotion needs a sixth slot and a sixth row. With top_k 5, or five rows on the page, the page
  // is returned as it is, whatever the extra rows hold.
  if (top_k <= static_cast<std::int64_t>(TAIL_COVERAGE_HEAD_SIZE) || guarded.size() <= TAIL_COVERAGE_HEAD_SIZE) {
    return {std::move(guarded), 0};
  }
  const Rows head(guarded.begin(), guarded.begin() + static_cast<std::ptrdiff_t>(TAIL_COVERAGE_HEAD_SIZE));
  KeySet head_keys;
  for (const SearchResult& row : head) head_keys.insert(shared::noindex_result_key(row));
  // Page rows go ahead of the extra candidates, so the scan prefers a row that is already visible
  // further down.
  Rows pool_source(guarded.begin() + static_cast<std::ptrdiff_t>(TAIL_COVERAGE_HEAD_SIZE), guarded.end());
  pool_source.insert(pool_source.end(), extra_candidates.begin(), extra_candidates.end());
  Rows pool;
  for (SearchResult& row : unique_results(pool_source)) {
    if (!head_keys.count(shared::noindex_result_key(row))) pool.push_back(std::move(row));
  }
  // Computed once for the head; if one head row has the relation already, that reason is closed to
  // every pool row.
  const bool head_has_feedback_relation = std::any_of(head.begin(), head.end(), [&](const SearchResult& row) {
    return has_kind(query, row, feedback_anchors, "feedback_anchor");
  });
  const std::vector<std::string> query_anchors = llm_final_sort_query_anchors(query);
  std::vector<SpecificAnchor> specific_anchors;
  for (const std::string& anchor : query_anchors) {
    // An anchor that is not specific gets an empty token list, which the hit test skips, so it can
    // be stored here without causing a promotion.
    specific_anchors.emplace_back(anchor, llm_final_sort_specific_anchor_tokens(anchor));
  }
  std::set<std::string> head_specific_anchor_hits;
  for (const SearchResult& row : head) {
    for (const std::string& hit : llm_final_sort_specific_anchor_hits(specific_anchors, row)) {
      // Head hits are stored case-folded and looked up in the same form below, so spelling
      // variants of one anchor count as covered.
      head_specific_anchor_hits.insert(text::casefold(hit));
    }
  }
  // Encyclopedic leads are also sought for feedback anchors, whereas the specific-token test uses
  // anchors from the query alone.
  std::vector<std::string> canonical_anchors = query_anchors;
  for (std::string& anchor : llm_final_sort_feedback_anchors(feedback_anchors)) {
    canonical_anchors.push_back(std::move(anchor));
  }
  std::set<std::string> head_canonical_anchor_hits;
  for (const SearchResult& row : head) {
    for (const std::string& hit :
         llm_final_sort_canonical_anchor_hits(llm_final_sort_relation_text(row), canonical_anchors)) {
      head_canonical_anchor_hits.insert(text::casefold(hit));
    }
  }
  std::vector<std::string> query_entity_anchors;
  for (const std::string& anchor : query_anchors) {
    if (entity_like(anchor)) query_entity_anchors.push_back(anchor);
  }
  const bool border_query = border_query_re().search(query).has_value();
  // Needs its own pass over the pool before the promotion scan: once one row joins border wording
  // with a query entity, only such rows qualify. If none does, border wording alone is enough.
  KeySet entity_bound_border_keys;
  if (border_query) {
    for (const SearchResult& row : pool) {
      const std::string relation_text = llm_final_sort_relation_text(row);
      if (border_text_re().search(relation_text) &&
          !llm_final_sort_anchor_hits(relation_text, query_entity_anchors).empty()) {
        entity_bound_border_keys.insert(shared::noindex_result_key(row));
      }
    }
  }
  const bool feature_query = feature_two_query_re().search(query).has_value();
  const bool abbreviation_query = abbreviation_query_re().search(query).has_value();
  // The head has exactly five rows here, so this is the score of the row that a promotion pushes
  // to rank six.
  const double fifth_score = head.back().score;

  // Points into pool, so pool must not change until the row has been copied and its key read
  // below.
  const SearchResult* promote = nullptr;
  for (const SearchResult& result : pool) {
    // This floor applies to every reason below, whatever the row covers.
    if (result.score < LLM_FINAL_SORT_TAIL_COVERAGE_MIN_SCORE) continue;
    if (!head_has_feedback_relation && has_kind(query, result, feedback_anchors, "feedback_anchor")) {
      promote = &result;
      break;
    }
    bool missing_specific = false;
    for (const std::string& hit : llm_final_sort_specific_anchor_hits(specific_anchors, result)) {
      // One anchor absent from the head is enough; anchors the row shares with the head neither
      // help nor hurt.
      if (!head_specific_anchor_hits.count(text::casefold(hit))) {
        missing_specific = true;
        break;
      }
    }
    if (missing_specific) {
      promote = &result;
      break;
    }
    const std::string relation_text = llm_final_sort_relation_text(result);
    bool missing_canonical = false;
    for (const std::string& hit : llm_final_sort_canonical_anchor_hits(relation_text, canonical_anchors)) {
      if (!head_canonical_anchor_hits.count(text::casefold(hit))) {
        missing_canonical = true;
        break;
      }
    }
    const bool has_feature_answer = feature_query && feature_answer_text_re().search(relation_text);
    const bool has_border_bridge =
        border_query && border_text_re().search(relation_text) &&
        (entity_bound_border_keys.empty() || entity_bound_border_keys.count(shared::noindex_result_key(result)));
    // The margin lets a slightly weaker row in: against a fifth score of 0.50, a score of 0.49
    // passes and 0.47 does not.
    const bool has_abbreviation_answer = abbreviation_query && abbreviation_text_re().search(relation_text) &&
                                         result.score + ABBREVIATION_SCORE_MARGIN >= fifth_score;
    // A missing lead has to meet a score floor of its own, and then either the fifth row is weak
    // or this row comes within the slack of it. Coverage alone does not displace a strong fifth
    // row.
    const bool has_canonical_anchor = missing_canonical && result.score >= LLM_FINAL_SORT_CANONICAL_MIN_SCORE &&
                                      (fifth_score <= LLM_FINAL_SORT_CANONICAL_WEAK_HEAD_MAX_SCORE ||
                                       result.score + LLM_FINAL_SORT_CANONICAL_SCORE_SLACK >= fifth_score);
    if (has_feature_answer || has_border_bridge || has_abbreviation_answer || has_canonical_anchor) {
      promote = &result;
      break;
    }
  }
  if (promote == nullptr) return {std::move(guarded), 0};
  // The promoted row goes in before the old fifth row and its former place is removed as a
  // duplicate. With seven slots, promoting G turns A B C D E F G into A B C D G E F; promoting an
  // extra row X gives A B C D X E F and drops G.
  Rows joined(guarded.begin(), guarded.begin() + static_cast<std::ptrdiff_t>(TAIL_COVERAGE_HEAD_SIZE - 1));
  joined.push_back(*promote);
  joined.insert(joined.end(), guarded.begin() + static_cast<std::ptrdiff_t>(TAIL_COVERAGE_HEAD_SIZE - 1),
                guarded.end());
  joined.insert(joined.end(), extra_candidates.begin(), extra_candidates.end());
  Rows final_rows = unique_results(joined, static_cast<std::size_t>(top_k));
  const Key promote_key = shared::noindex_result_key(*promote);
  // The count is checked against the finished page, so it reports a promotion only when the row is
  // really on it.
  const bool kept = std::any_of(final_rows.begin(), final_rows.end(), [&](const SearchResult& row) {
    return shared::noindex_result_key(row) == promote_key;
  });
  return {std::move(final_rows), kept ? 1 : 0};
}

}  // namespace kavri::local_search::llm_final_sort
