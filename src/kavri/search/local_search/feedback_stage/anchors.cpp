// Head anchors: the short capitalized phrases (names, titles) a row carries, and
// their content tokens, by which the feedback stage tells how strongly a round-2
// row is tied to the first round's head.
#include <algorithm>
#include <string>
#include <vector>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

// Runs up to and including this length are dropped, so the shortest token has three characters.
constexpr std::size_t ANCHOR_TOKEN_MAX_SHORT_CHARS = 2;
constexpr std::size_t NAIVE_SINGULAR_MIN_CHARS = 5;
constexpr std::size_t CONTAINMENT_MIN_CHARS = 6;
constexpr std::size_t SHARED_TOKENS_FOR_MATCH = 2;
// Length at which a single shared token is distinctive enough to match two anchors without a
// second one.
constexpr std::size_t LONG_SHARED_TOKEN_CHARS = 7;
constexpr std::size_t SINGLE_WORD_ANCHOR_MIN_CHARS = 5;
// Trimmed from both ends of a matched anchor.
constexpr std::string_view ANCHOR_TRIM_CHARS = " .,:;()[]{}<>\"'";

}  // namespace

namespace detail {

// A capitalized word followed by up to four more words, each a listed joiner or capitalized
// itself, so "Bank of England" is one match. Only A to Z can open a match. The query anchors in
// bridge_terms.cpp are found with the same pattern.
const rt::re::Pattern& feedback_head_anchor_re() {
  static const rt::re::Pattern re =
      rt::re::compile(R"(\b[A-Z][A-Za-z0-9'.-]*(?:\s+(?:of|the|and|de|al|la|[A-Z][A-Za-z0-9'.-]*)){0,4}\b)");
  return re;
}

}  // namespace detail

// Entries are casefolded and compared with the whole anchor: "New York" alone is dropped, but "New
// York Times" is kept.
const KeySet& FEEDBACK_BROAD_HEAD_ANCHORS() {
  static const KeySet anchors{"according",    "although", "america",  "american",   "asia",
                              "australia",    "britain",  "british",  "by the",     "canada",
                              "china",        "country",  "during",   "europe",     "fifa",
                              "france",       "germany",  "great britain", "in the", "india",
                              "japan",        "new york", "north america", "russia", "state",
                              "the united states", "united kingdom", "united states", "while", "world cup"};
  return anchors;
}

// Compared with casefolded runs, so entries must be in lower case.
const KeySet& FEEDBACK_ANCHOR_TOKEN_STOPWORDS() {
  static const KeySet words{"and", "are", "for",   "from", "had",  "has",  "her",   "his",   "its", "not",
                            "of",  "the", "their", "this", "was",  "were", "where", "which", "who", "with"};
  return words;
}

// "United States of America" gives united, states, state and america; "of" falls to the length
// limit. Any byte outside a-z and 0-9 ends a run, including the bytes of non-ASCII letters.
std::set<std::string> feedback_anchor_tokens(std::string_view anchor) {
  std::set<std::string> tokens;
  const std::string folded = rt::text::casefold(anchor);
  std::size_t i = 0;
  while (i < folded.size()) {
    const auto is_run_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!is_run_char(folded[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < folded.size() && is_run_char(folded[j])) ++j;
    const std::string run = folded.substr(i, j - i);
    i = j;
    if (run.size() <= ANCHOR_TOKEN_MAX_SHORT_CHARS || FEEDBACK_ANCHOR_TOKEN_STOPWORDS().count(run) != 0) continue;
    tokens.insert(run);
    // The naive singular: "states" also stands for "state".
    if (run.size() >= NAIVE_SINGULAR_MIN_CHARS && run.back() == 's') tokens.insert(run.substr(0, run.size() - 1));
  }
  return tokens;
}

// The comparison is case-sensitive up to the token step, so both anchors should arrive casefolded,
// as feedback_head_anchors returns them. The tests go from equality through containment to shared
// tokens.
bool feedback_anchors_match(std::string_view head_anchor, std::string_view candidate_anchor) {
  if (head_anchor == candidate_anchor) return true;
  const std::size_t head_len = rt::text::cp_len(head_anchor);
  const std::size_t candidate_len = rt::text::cp_len(candidate_anchor);
  const bool head_shorter = head_len <= candidate_len;
  const std::string_view shorter = head_shorter ? head_anchor : candidate_anchor;
  const std::string_view longer = head_shorter ? candidate_anchor : head_anchor;
  // The minimum applies to the shorter anchor: "lincoln" inside "abraham lincoln" matches, while a
  // four-letter name inside a longer text is left to the token test. Containment is by characters,
  // not by whole words.
  if (std::min(head_len, candidate_len) >= CONTAINMENT_MIN_CHARS && longer.find(shorter) != std::string_view::npos) {
    return true;
  }
  const std::set<std::string> head_tokens = feedback_anchor_tokens(head_anchor);
  const std::set<std::string> candidate_tokens = feedback_anchor_tokens(candidate_anchor);
  std::vector<std::string> shared;
  // set_intersection needs both ranges sorted, which std::set guarantees.
  std::set_intersection(head_tokens.begin(), head_tokens.end(), candidate_tokens.begin(), candidate_tokens.end(),
                        std::back_inserter(shared));
  // A plural and its singular are separate tokens, so one shared word such as "games" already
  // supplies two, "games" and "game".
  if (shared.size() >= SHARED_TOKENS_FOR_MATCH) return true;
  return std::any_of(shared.begin(), shared.end(),
                     [](const std::string& t) { return t.size() >= LONG_SHARED_TOKEN_CHARS; });
}

// Collects the distinct casefolded anchors of a row's text. Being a set, it counts a name repeated
// in the text once.
std::set<std::string> feedback_head_anchors(const SearchResult& result) {
  std::set<std::string> anchors;
  const std::string text = shared::noindex_result_text(result);
  for (const auto& m : detail::feedback_head_anchor_re().finditer(text)) {
    const std::string anchor = rt::text::strip(rg_contract::normalize_rg_keyword(m.group().value_or("")),
                                               ANCHOR_TRIM_CHARS);
    std::string folded = rt::text::casefold(anchor);
    // Trimming can leave nothing, and an empty anchor must not get in: two rows that both held one
    // would match on it by equality.
    if (folded.empty() || FEEDBACK_BROAD_HEAD_ANCHORS().count(folded) != 0) continue;
    // Length is tested only for single words: "Rome" with 4 characters is dropped, "Paris" with 5
    // is kept, and "Abe Lee" is kept whatever the length of its parts.
    if (rt::text::split(anchor).size() == 1 && rt::text::cp_len(anchor) < SINGLE_WORD_ANCHOR_MIN_CHARS) continue;
    anchors.insert(std::move(folded));
  }
  return anchors;
}

// Counts pairs, so the result is never larger than the smaller of the two anchor sets. A pair once
// made is not undone, so the count can depend on the sorted order.
int feedback_head_anchor_overlap(const SearchResult& head, const SearchResult& candidate) {
  const std::set<std::string> head_anchors = feedback_head_anchors(head);
  if (head_anchors.empty()) return 0;
  const std::set<std::string> candidate_anchors = feedback_head_anchors(candidate);
  std::set<std::string> matched;
  int overlap = 0;
  // A greedy one-to-one matching, both sets walked in their sorted order.
  for (const auto& head_anchor : head_anchors) {
    for (const auto& candidate_anchor : candidate_anchors) {
      // An anchor already paired is passed over, so one candidate name cannot raise the overlap
      // for several head anchors.
      if (matched.count(candidate_anchor) != 0) continue;
      if (feedback_anchors_match(head_anchor, candidate_anchor)) {
        matched.insert(candidate_anchor);
        ++overlap;
        // Each head anchor takes one partner at most; without the break a single name could be
        // counted against several candidate anchors.
        break;
      }
    }
  }
  return overlap;
}

}  // namespace kavri::local_search::feedback_stage
