// Relation evidence: whether a row carries the query's relation wording (a spouse,
// a feature, or a family relation backed by a feedback term), and the guard that
// seats such rows into weak rank 4 and 5 slots.
#include <algorithm>
#include <utility>

#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace {

// The guarded head is the first five rows.
constexpr std::int64_t RELATION_HEAD_DEPTH = 5;

// Both halves must match for a promotion: query against the question and text against the row.
struct RelationPattern {
  rt::re::Pattern query;
  rt::re::Pattern text;
};

// The patterns are compiled once, on first use, and shared by later calls. The spouse rule uses
// one word list for both sides. The word boundaries mean that "married" matches but "marriage"
// does not.
const std::vector<RelationPattern>& relation_promotion_patterns() {
  static const std::vector<RelationPattern> patterns = [] {
    using rt::re::Flags;
    const std::string spouse = "\\b(spouse|wife|husband|married|marry|wedding|bride|groom)\\b";
    std::vector<RelationPattern> out;
    out.push_back({rt::re::compile(spouse, Flags::IGNORECASE), rt::re::compile(spouse, Flags::IGNORECASE)});
    // The two lists differ on purpose: "played up" counts only in a question, and "highlighting"
    // and "demonstration" only in a row. A question about what was played up can thus match a row
    // that describes a demonstration.
    out.push_back({rt::re::compile("\\b(feature|features|played up|highlight|support|ease of use)\\b", Flags::IGNORECASE),
                   rt::re::compile("\\b(feature|features|highlight|highlighting|support|ease of use|demonstration)\\b",
                                   Flags::IGNORECASE)});
    return out;
  }();
  return patterns;
}

// Child and sibling words count on their own, but parent words need a phrase around them: "mother
// of", "whose father" or "who was the parent" match, and "father figure" does not.
const rt::re::Pattern& family_query_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b(child|children|son|daughter|sibling|brother|sister)\\b|\\b(?:father|mother|parent)s?\\s+of\\b|"
      "\\bwhose\\s+(?:father|mother|parent)\\b|\\bwho\\s+(?:is|was)\\s+the\\s+(?:father|mother|parent)\\b",
      rt::re::Flags::IGNORECASE);
  return re;
}

// Looser than the question pattern, since a parent word alone is enough here. The required
// feedback anchor hit makes up for that in llm_final_sort_relation_promotion_kind.
const rt::re::Pattern& family_text_re() {
  static const rt::re::Pattern re = rt::re::compile(
      "\\b(child|children|son|daughter|father|mother|parent|sibling|brother|sister)\\b", rt::re::Flags::IGNORECASE);
  return re;
}

// Score descending, then file path and start line ascending.
bool stronger(const SearchResult& a, const SearchResult& b) {
  if (a.score != b.score) return a.score > b.score;
  if (a.file_path != b.file_path) return a.file_path < b.file_path;
  return a.start_line < b.start_line;
}

}  // namespace

// Normalizes an anchor, reduces its spacing to single spaces and casefolds it before searching the
// casefolded row text. The search is for a substring, so "york" also hits "Yorkshire".
bool llm_final_sort_feedback_anchor_hit(const SearchResult& row, const std::vector<std::string>& feedback_anchors) {
  const std::string text_key = text::casefold(llm_final_sort_relation_text(row));
  if (text_key.empty()) return false;
  for (const std::string& anchor : feedback_anchors) {
    const std::string normalized =
        text::casefold(text::strip(text::join(" ", text::split(rg_contract::normalize_rg_keyword(anchor)))));
    // The minimum length keeps short anchors such as "Bob" from matching inside unrelated words,
    // and it also rejects an anchor that is empty after normalizing.
    if (text::cp_len(normalized) >= 4 && text_key.find(normalized) != std::string::npos) return true;
  }
  return false;
}

// The returned kind tells the guard which score test to apply. The spouse and feature patterns are
// tried first, so a row that would also qualify through its family wording is still reported as
// score_margin.
std::optional<std::string> llm_final_sort_relation_promotion_kind(std::string_view query, const SearchResult& row,
                                                                  const std::vector<std::string>& feedback_anchors) {
  const std::string relation_text = llm_final_sort_relation_text(row);
  if (relation_text.empty()) return std::nullopt;
  for (const RelationPattern& pattern : relation_promotion_patterns()) {
    if (pattern.query.search(query) && pattern.text.search(relation_text)) return "score_margin";
  }
  if (family_query_re().search(query) && family_text_re().search(relation_text) &&
      llm_final_sort_feedback_anchor_hit(row, feedback_anchors)) {
    return "feedback_anchor";
  }
  return std::nullopt;
}

// Lets rows below the fifth, together with extra_candidates, take the places of weak rows between
// the protected top and rank 5. It returns the page, at most top_k rows long, and the number of
// rows promoted.
GuardCount guard_llm_final_sort_relation_tail(std::string_view query, const Rows& ordered, std::int64_t top_k,
                                              const std::vector<std::string>& feedback_anchors,
                                              const Rows& extra_candidates) {
  const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(top_k, 0, static_cast<std::int64_t>(ordered.size())));
  Rows guarded(ordered.begin(), ordered.begin() + static_cast<std::ptrdiff_t>(n));
  const auto depth = static_cast<std::size_t>(RELATION_HEAD_DEPTH);
  // The page must reach past the fifth row. A shorter one is returned as it is, even if
  // extra_candidates holds a matching row.
  if (top_k <= RELATION_HEAD_DEPTH || guarded.size() <= depth) return {std::move(guarded), 0};
  const auto protect = std::min(static_cast<std::size_t>(LLM_FINAL_SORT_RELATION_HEAD_PROTECT), guarded.size());
  if (protect >= depth) return {std::move(guarded), 0};

  Rows weak_head;
  Rows strong_head;
  for (std::size_t i = protect; i < depth; ++i) {
    (guarded[i].score <= LLM_FINAL_SORT_RELATION_WEAK_HEAD_MAX_SCORE ? weak_head : strong_head).push_back(guarded[i]);
  }
  if (weak_head.empty()) return {std::move(guarded), 0};
  // This equals the number of weak rows. With three protected rows and one strong row among ranks
  // 4 and 5, it is 5 - 3 - 1 = 1.
  const auto slots = static_cast<std::int64_t>(depth) - static_cast<std::int64_t>(protect) -
                     static_cast<std::int64_t>(strong_head.size());
  if (slots <= 0) return {std::move(guarded), 0};
  double weak_floor = weak_head.front().score;
  // Ends as the highest weak score, not the lowest: weak rows at 0.1 and 0.2 give 0.2, so a
  // score_margin row has to beat the best of them by more than the margin.
  for (const SearchResult& row : weak_head) weak_floor = std::max(weak_floor, row.score);

  KeySet head_keys;
  for (std::size_t i = 0; i < depth; ++i) head_keys.insert(shared::noindex_result_key(guarded[i]));
  Rows pool(guarded.begin() + static_cast<std::ptrdiff_t>(depth), guarded.end());
  // Extras come after the page's own tail, so where both hold the same key, unique_results keeps
  // the page's row.
  pool.insert(pool.end(), extra_candidates.begin(), extra_candidates.end());
  Rows promotions;
  for (const SearchResult& row : unique_results(pool)) {
    if (head_keys.count(shared::noindex_result_key(row))) continue;
    const auto kind = llm_final_sort_relation_promotion_kind(query, row, feedback_anchors);
    if (!kind) continue;
    // The anchor kind is held to a fixed minimum score and not compared with the weak rows, since
    // the feedback term already backs it. Such a row can be promoted with a score below the one it
    // replaces.
    if ((*kind == "score_margin" && row.score > weak_floor + LLM_FINAL_SORT_RELATION_SCORE_MARGIN) ||
        (*kind == "feedback_anchor" && row.score >= LLM_FINAL_SORT_RELATION_FEEDBACK_ANCHOR_MIN_SCORE)) {
      promotions.push_back(row);
    }
  }
  if (promotions.empty()) return {std::move(guarded), 0};
  std::stable_sort(promotions.begin(), promotions.end(), stronger);
  if (static_cast<std::int64_t>(promotions.size()) > slots) {
    promotions.erase(promotions.begin() + static_cast<std::ptrdiff_t>(slots), promotions.end());
  }
  KeySet promotion_keys;
  for (const SearchResult& row : promotions) promotion_keys.insert(shared::noindex_result_key(row));

  // Promotions take the weak slots first, best score first; the weak rows that
  // lose their slot go to the end of the page.
  Rows fill_pool = weak_head;
  fill_pool.insert(fill_pool.end(), promotions.begin(), promotions.end());
  // Promotion is compared before score because an anchor-backed row may score lower than a weak
  // row and would otherwise lose the slot. Slots left over go to the strongest weak rows.
  std::stable_sort(fill_pool.begin(), fill_pool.end(), [&](const SearchResult& a, const SearchResult& b) {
    const bool a_promoted = promotion_keys.count(shared::noindex_result_key(a)) > 0;
    const bool b_promoted = promotion_keys.count(shared::noindex_result_key(b)) > 0;
    if (a_promoted != b_promoted) return a_promoted;
    return stronger(a, b);
  });
  const auto chosen_count = static_cast<std::size_t>(slots);
  // Example with three protected rows and a page a to h, where d is weak, e strong and g promoted:
  // a, b, c, then e, then g, then the tail f, h, and last d.
  Rows final_rows(guarded.begin(), guarded.begin() + static_cast<std::ptrdiff_t>(protect));
  final_rows.insert(final_rows.end(), strong_head.begin(), strong_head.end());
  std::int64_t promoted = 0;
  for (std::size_t i = 0; i < fill_pool.size() && i < chosen_count; ++i) {
    if (promotion_keys.count(shared::noindex_result_key(fill_pool[i]))) ++promoted;
    final_rows.push_back(fill_pool[i]);
  }
  for (std::size_t i = depth; i < guarded.size(); ++i) {
    if (!promotion_keys.count(shared::noindex_result_key(guarded[i]))) final_rows.push_back(guarded[i]);
  }
  for (std::size_t i = chosen_count; i < fill_pool.size(); ++i) final_rows.push_back(fill_pool[i]);
  // A row promoted from extra_candidates makes the page one longer. If the page already had top_k
  // distinct rows, this cut removes a displaced weak row, because those stand at the end.
  return {unique_results(final_rows, static_cast<std::size_t>(top_k)), promoted};
}

}  // namespace kavri::local_search::llm_final_sort
