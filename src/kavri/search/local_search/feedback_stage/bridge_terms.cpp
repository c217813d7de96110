// What round 2 keeps of an extraction: its entity terms, an exploration budget
// spread over evidence files, and the bridge terms that tie a query anchor to new
// wording (reported and used as scoring phrases, never searched).
#include <algorithm>
#include <map>
#include <string>

#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::feedback_stage {

namespace {

// Fewest anchor tokens a bridge term needs before it may serve as a scoring phrase.
constexpr std::size_t BRIDGE_PHRASE_MIN_ANCHOR_TOKENS = 2;
constexpr std::string_view ANCHOR_TRIM_CHARS = " .,:;()[]{}<>\"'";

// Terms that differ only in case get the same key. Both sides of a comparison must be built with
// it, as the seen set below is.
std::string term_key(std::string_view term) { return rt::text::casefold(rg_contract::normalize_rg_keyword(term)); }

}  // namespace

const KeySet& ULTRA_FEEDBACK_BRIDGE_TERM_KINDS() {
  static const KeySet kinds{std::string(feedback::BRIDGE_ENTITY), std::string(feedback::SINGLE_ENTITY),
                            std::string(feedback::PROPER_ENTITY)};
  return kinds;
}

// Starts from a copy of the broad anchors and adds words that often open a question with a
// capital. The whole anchor is compared, so "World" is skipped but "World Bank" is not.
const KeySet& ULTRA_FEEDBACK_QUERY_ANCHOR_SKIP() {
  static const KeySet skip = [] {
    KeySet s = FEEDBACK_BROAD_HEAD_ANCHORS();
    for (const char* word : {"what", "who", "which", "where", "why", "when", "how", "world", "the world"}) s.insert(word);
    return s;
  }();
  return skip;
}

std::vector<FeedbackKeyword> ultra_feedback_entity_terms(const std::vector<FeedbackKeyword>& items) {
  std::vector<FeedbackKeyword> out;
  for (const auto& item : items) {
    if (feedback::FEEDBACK_ENTITY_KINDS().count(item.kind) != 0) out.push_back(item);
  }
  return out;
}

// Moves items beyond the per-source cap behind the others instead of dropping them, then cuts to
// the budget. With a cap of 1, a budget of 3 and items A1, A2, B1, A3, the first pass is A1, B1,
// the deferred are A2, A3, and the result is A1, B1, A2.
std::vector<FeedbackKeyword> diversify_terms_by_source(const std::vector<FeedbackKeyword>& items, int per_source_cap,
                                                       int max_terms) {
  if (max_terms <= 0) return {};
  std::vector<FeedbackKeyword> first_pass;
  std::vector<FeedbackKeyword> deferred;
  std::map<std::string, int> taken;
  for (const auto& item : items) {
    // Items without files share the one empty source.
    const std::string source = item.source_files.empty() ? std::string() : item.source_files.front();
    // A new source starts at zero. The reference lets the increment below update the map entry
    // itself.
    int& count = taken[source];
    if (count < per_source_cap) {
      ++count;
      first_pass.push_back(item);
    } else {
      deferred.push_back(item);
    }
  }
  // Both parts keep their incoming order, so the input should be sorted best first. With a cap of
  // zero everything is deferred and only the cut takes effect.
  first_pass.insert(first_pass.end(), deferred.begin(), deferred.end());
  if (first_pass.size() > static_cast<std::size_t>(max_terms)) first_pass.resize(static_cast<std::size_t>(max_terms));
  return first_pass;
}

// One token set for each distinct anchor, in order of appearance. Anchors made of the same words
// in another order give equal sets, and only the first is kept.
std::vector<std::set<std::string>> ultra_feedback_query_anchor_token_sets(std::string_view query) {
  std::vector<std::set<std::string>> sets;
  const std::string text(query);
  for (const auto& m : detail::feedback_head_anchor_re().finditer(text)) {
    const std::string anchor =
        rt::text::strip(rg_contract::normalize_rg_keyword(m.group().value_or("")), ANCHOR_TRIM_CHARS);
    if (anchor.empty() || ULTRA_FEEDBACK_QUERY_ANCHOR_SKIP().count(rt::text::casefold(anchor)) != 0) continue;
    std::set<std::string> tokens = feedback_anchor_tokens(anchor);
    // An empty set could never tie a term to the query, yet it would keep the list from being
    // empty and so defeat the early return in ultra_feedback_bridge_terms.
    if (tokens.empty() || std::find(sets.begin(), sets.end(), tokens) != sets.end()) continue;
    sets.push_back(std::move(tokens));
  }
  return sets;
}

// For the query "Where is Mount Fuji", "Where" is skipped and the one anchor set is {mount, fuji}.
// "Fuji Crater" is kept, since fuji ties it and crater is new. "Mount Fuji" adds nothing and "Lake
// Crater" shares nothing, so both are dropped.
std::vector<FeedbackKeyword> ultra_feedback_bridge_terms(std::string_view query,
                                                         const std::vector<FeedbackKeyword>& candidates,
                                                         const std::vector<FeedbackKeyword>& selected,
                                                         const std::set<std::string>& original_keywords) {
  if (candidates.empty()) return {};
  const std::vector<std::set<std::string>> query_anchor_tokens = ultra_feedback_query_anchor_token_sets(query);
  if (query_anchor_tokens.empty()) return {};
  // Taken from the whole query, so lower-case words outside any anchor also count as wording it
  // already holds.
  const std::set<std::string> query_tokens = feedback_anchor_tokens(query);
  std::set<std::string> seen;
  for (const auto& keyword : original_keywords) {
    // Original keywords and selected terms fill the seen set first, so a bridge term never repeats
    // one of them.
    if (!rg_contract::normalize_rg_keyword(keyword).empty()) seen.insert(term_key(keyword));
  }
  for (const auto& item : selected) {
    if (!rg_contract::normalize_rg_keyword(item.term).empty()) seen.insert(term_key(item.term));
  }
  std::vector<FeedbackKeyword> bridge;
  for (const auto& candidate : candidates) {
    // Checked before each candidate, so when there are more fitting terms than the maximum, the
    // incoming order decides which survive.
    if (bridge.size() >= static_cast<std::size_t>(ULTRA_FEEDBACK_BRIDGE_TERM_MAX_TERMS)) break;
    if (ULTRA_FEEDBACK_BRIDGE_TERM_KINDS().count(candidate.kind) == 0) continue;
    // The empty test has to come first, because min_element would return the end iterator, which
    // must not be dereferenced. The best rank decides: an item with ranks {7, 2} is judged by 2.
    if (candidate.source_ranks.empty() ||
        *std::min_element(candidate.source_ranks.begin(), candidate.source_ranks.end()) >
            ULTRA_FEEDBACK_BRIDGE_TERM_MAX_SOURCE_RANK) {
      continue;
    }
    const std::string key = term_key(candidate.term);
    if (key.empty() || seen.count(key) != 0) continue;
    // Both token sets are std::set, which gives std::includes the sorted ranges it requires.
    const std::set<std::string> term_tokens = feedback_anchor_tokens(rg_contract::normalize_rg_keyword(candidate.term));
    // The term must add wording the query does not hold...
    if (term_tokens.empty() || std::includes(query_tokens.begin(), query_tokens.end(), term_tokens.begin(),
                                             term_tokens.end())) {
      continue;
    }
    // ...and share a token with one of the query's anchors.
    const bool tied = std::any_of(query_anchor_tokens.begin(), query_anchor_tokens.end(), [&](const auto& anchor) {
      return std::any_of(term_tokens.begin(), term_tokens.end(), [&](const std::string& t) { return anchor.count(t) != 0; });
    });
    if (!tied) continue;
    // Recording the key here keeps out a later candidate that differs only in case.
    seen.insert(key);
    bridge.push_back(candidate);
  }
  return bridge;
}

// Appends bridge terms behind the base phrases. Without bridge terms the base phrases come back as
// they are, with no deduplication; otherwise the whole list is deduplicated.
std::vector<std::string> ultra_feedback_second_pass_query_phrases(const std::vector<std::string>& base_phrases,
                                                                  const std::vector<FeedbackKeyword>& bridge_terms) {
  if (bridge_terms.empty()) return base_phrases;
  std::vector<std::string> phrases = base_phrases;
  int added = 0;
  for (const auto& item : bridge_terms) {
    if (added >= ULTRA_FEEDBACK_BRIDGE_QUERY_PHRASE_LIMIT) break;
    std::string term = rg_contract::normalize_rg_keyword(item.term);
    // "Fuji" has one anchor token and is skipped as too loose for a phrase; "Fuji Crater" has two
    // and is added.
    if (term.empty() || feedback_anchor_tokens(term).size() < BRIDGE_PHRASE_MIN_ANCHOR_TOKENS) continue;
    phrases.push_back(std::move(term));
    // Only accepted phrases use up the limit. They are counted before deduplication, so one that
    // repeats a base phrase still takes a place.
    ++added;
  }
  return nlp::dedupe_keywords(phrases);
}

}  // namespace kavri::local_search::feedback_stage
