// Candidate ranking and de-duplication, and the keyword selection with its bounded
// trace.
#include <algorithm>
#include <map>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/nlp/nlp.h"

namespace kavri::nlp::detail {
namespace {

// Narrows lists of keyword candidates to an ordered selection and records why the others were left
// out. Entries are matched through keyword_key, the stripped and lower-cased text, so spellings
// that differ in case are one keyword while the text kept is the one first met. literal_selection
// shows the whole path: it builds candidates, merges duplicates, counts altered literals, applies
// the cap and passes the results to build_query_keyword_selection. Drops go into one log handed
// from step to step, so its entries stand in the order in which the steps ran.
constexpr std::size_t CODE_LONG_PHRASE_TOKENS = 4;

// The comparison is exact and case-sensitive, so "X", "noun" or a segmenter tag outside these four
// falls to 0.6, the weight a candidate without tags also gets.
double pos_weight(std::string_view tag) {
  if (tag == "PROPN") return 3.0;
  if (tag == "NOUN") return 2.5;
  if (tag == "ADJ") return 1.5;
  if (tag == "VERB") return 1.3;
  return 0.6;
}

bool has_origin(const QueryKeywordCandidate& c, std::string_view origin) {
  return std::find(c.origins.begin(), c.origins.end(), origin) != c.origins.end();
}

// The text is passed apart from the candidate because a selected keyword may be spelled
// differently from the candidate found under its key. Dropped items carry a reason and no rank,
// selected ones a rank and no reason.
models::KeywordTraceItem trace_item(const std::string& text, const QueryKeywordCandidate& c,
                                    models::KeywordDecision decision, std::optional<models::KeywordDropReason> reason,
                                    std::optional<std::int64_t> final_rank) {
  return models::KeywordTraceItem(text, c.kind, c.origins, c.first_position, std::move(decision), std::move(reason),
                                  final_rank);
}

}  // namespace

// The heaviest tag decides, so {"X", "ADJ", "NOUN"} gives 2.5: one strong word lifts a whole
// phrase.
double candidate_pos_weight(const QueryKeywordCandidate& candidate) {
  double best = 0.6;
  bool any = false;
  for (const auto& tag : candidate.pos_tags) {
    best = any ? std::max(best, pos_weight(tag)) : pos_weight(tag);
    any = true;
  }
  return best;
}

// The share of stop words must be strictly above one half: 2 of 4 tokens gives 0.5 and no penalty,
// 2 of 3 gives 0.67 and the factor 0.3. Blank tokens count as stop words, and an empty token list
// returns early, before the division.
double candidate_stopword_penalty(const QueryKeywordCandidate& candidate, const StopwordSet* stopwords) {
  if (candidate.tokens.empty()) return 1.0;
  const auto count = std::count_if(candidate.tokens.begin(), candidate.tokens.end(),
                                   [&](const std::string& t) { return is_stopword(t, stopwords); });
  return static_cast<double>(count) / static_cast<double>(candidate.tokens.size()) > 0.5 ? 0.3 : 1.0;
}

// The first candidate with a key keeps its text, tags and position; later ones only add their
// origins. "Redis" from "literal" followed by "redis" from "term" leaves "Redis" with both origins
// and one "deduplicated" entry for "redis".
std::vector<QueryKeywordCandidate> dedupe_query_candidates(const std::vector<QueryKeywordCandidate>& candidates,
                                                           DropLog* dropped) {
  std::vector<QueryKeywordCandidate> result;
  std::unordered_map<std::string, std::size_t> index;
  for (const auto& candidate : candidates) {
    std::string key = keyword_key(candidate.text);
    // Blank candidates disappear here without an entry in the drop log.
    if (key.empty()) continue;
    const auto it = index.find(key);
    if (it == index.end()) {
      // The slot number is taken before push_back, so it names the element about to be added.
      // Positions are stored instead of pointers because the vector may move its elements as it
      // grows.
      index.emplace(std::move(key), result.size());
      result.push_back(candidate);
      continue;
    }
    QueryKeywordCandidate& survivor = result[it->second];
    std::vector<models::KeywordOrigin> merged = survivor.origins;
    for (const auto& origin : candidate.origins) {
      if (std::find(merged.begin(), merged.end(), origin) == merged.end()) merged.push_back(origin);
    }
    if (merged != survivor.origins) survivor.origins = std::move(merged);
    if (dropped != nullptr) dropped->emplace_back(candidate, "deduplicated");
  }
  return result;
}

// Returns the number of distinct expected literals and how many of them are absent or spelled
// differently among the candidates of literal origin. Expecting "Foo", "foo" and "Bar" while only
// "foo" is observed gives {2, 2}: "Foo" changed case and "Bar" is gone.
std::pair<std::int64_t, std::int64_t> literal_candidate_trace_counts(
    const std::vector<QueryKeywordCandidate>& expected, const std::vector<QueryKeywordCandidate>& candidates) {
  std::vector<std::pair<std::string, std::string>> expected_texts;
  std::unordered_set<std::string> expected_keys;
  for (const auto& c : expected) {
    std::string key = keyword_key(c.text);
    if (key.empty() || !expected_keys.insert(key).second) continue;
    expected_texts.emplace_back(std::move(key), c.text);
  }
  std::unordered_map<std::string, std::string> observed;
  for (const auto& c : candidates) {
    // A merged candidate also passes this test: if a term "redis" came before the literal "Redis",
    // the survivor has the literal origin but the term's spelling, and counts as corrupted.
    if (!has_origin(c, "literal")) continue;
    std::string key = keyword_key(c.text);
    if (!key.empty()) observed.emplace(std::move(key), c.text);
  }
  std::int64_t corrupted = 0;
  for (const auto& [key, text] : expected_texts) {
    const auto it = observed.find(key);
    if (it == observed.end() || it->second != text) ++corrupted;
  }
  return {static_cast<std::int64_t>(expected_texts.size()), corrupted};
}

// Returns copies of the best max_k candidates, or all of them if there are fewer.
std::vector<QueryKeywordCandidate> coarse_rank_query_candidates(const std::vector<QueryKeywordCandidate>& candidates,
                                                                std::size_t max_k, bool code_mode) {
  using Key = std::tuple<bool, double, bool, bool, std::int64_t, std::int64_t, std::string>;
  std::vector<std::pair<Key, std::size_t>> keyed;
  keyed.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& c = candidates[i];
    // In code mode a phrase of four or more tokens sinks below other candidates of the same kind
    // and weight; otherwise this field is false for all and has no effect.
    const bool long_phrase = code_mode && c.is_phrase && c.tokens.size() >= CODE_LONG_PHRASE_TOKENS;
    // Tuples sort ascending and false precedes true, so each field is phrased to make the better
    // value smaller: literals, then heavier weight, then phrases, then more tokens, then earlier
    // position. Token counts stop at 4, so phrases of 4 and 6 tokens tie there and position
    // decides.
    keyed.emplace_back(Key{c.kind != "literal", -candidate_pos_weight(c), long_phrase, !c.is_phrase,
                           -static_cast<std::int64_t>(std::min<std::size_t>(c.tokens.size(), 4)), c.first_position,
                           keyword_key(c.text)},
                       i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QueryKeywordCandidate> out;
  for (std::size_t i = 0; i < keyed.size() && i < max_k; ++i) out.push_back(candidates[keyed[i].second]);
  return out;
}

// Order within phrases and within words is kept. A keyword without an entry in the map counts as a
// word.
std::vector<std::string> phrases_first(const std::vector<std::string>& keywords, const CandidateMap& candidate_map) {
  std::vector<std::string> phrases;
  std::vector<std::string> words;
  for (const auto& keyword : keywords) {
    const auto it = candidate_map.find(keyword_key(keyword));
    (it != candidate_map.end() && it->second.is_phrase ? phrases : words).push_back(keyword);
  }
  phrases.insert(phrases.end(), words.begin(), words.end());
  return phrases;
}

// Without clients the answer is false even when settings are given; with clients, explicit
// settings take precedence over the clients' own.
bool embedding_available(const clients::Clients* clients, const config::Settings* settings) {
  if (clients == nullptr) return false;
  const config::Settings* resolved = settings != nullptr ? settings : clients->settings.get();
  return resolved != nullptr && resolved->has_embedding();
}

models::QueryKeywordSelection build_query_keyword_selection(const std::vector<std::string>& keywords,
                                                            const SelectionArgs& args) {
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // cap.
  const std::vector<std::string> selected =
      dedupe_keywords(keywords, static_cast<std::size_t>(std::max<std::int64_t>(args.selection_limit, 0)));
  std::vector<models::KeywordTraceItem> selected_items;
  // Only the sample of items is capped; the trace still receives the full selected.size().
  for (std::size_t i = 0; i < selected.size() && i < static_cast<std::size_t>(models::KEYWORD_TRACE_SELECTED_SAMPLE_CAP);
       ++i) {
    const auto rank = static_cast<std::int64_t>(i + 1);
    const QueryKeywordCandidate* candidate = nullptr;
    if (args.candidate_map != nullptr) {
      if (const auto it = args.candidate_map->find(keyword_key(selected[i])); it != args.candidate_map->end()) {
        candidate = &it->second;
      }
    }
    // Declared outside the branch because candidate may point to it until trace_item has run.
    QueryKeywordCandidate fallback;
    if (candidate == nullptr) {
      fallback = QueryKeywordCandidate{selected[i], {selected[i]}, {"X"}, rank - 1, false, "term", {"legacy_token"}};
      candidate = &fallback;
    }
    selected_items.push_back(trace_item(selected[i], *candidate, "selected", std::nullopt, rank));
  }

  std::map<std::string, std::int64_t> counts;
  std::vector<models::KeywordTraceItem> dropped_sample;
  if (args.dropped != nullptr) {
    // Every drop is counted by reason, while only the first ones up to the cap are kept as
    // samples.
    for (const auto& [candidate, reason] : *args.dropped) {
      ++counts[reason];
      if (dropped_sample.size() < static_cast<std::size_t>(models::QUERY_KEYWORD_DROPPED_SAMPLE_CAP)) {
        dropped_sample.push_back(trace_item(candidate.text, candidate, "dropped", reason, std::nullopt));
      }
    }
  }
  std::map<std::string, double> scores;
  if (args.scores != nullptr) scores = *args.scores;
  std::map<std::string, std::vector<double>> embeddings;
  if (args.embeddings != nullptr) embeddings = *args.embeddings;

  models::KeywordSelectionTrace trace(
      std::string(models::QUERY_KEYWORD_TRACE_SCHEMA), std::string(models::QUERY_KEYWORD_REVISION),
      args.generated_count, args.embedded_count, static_cast<std::int64_t>(selected.size()),
      std::move(selected_items), std::vector<std::pair<std::string, std::int64_t>>(counts.begin(), counts.end()),
      std::move(dropped_sample));
  trace.candidate_policy = args.candidate_policy;
  trace.nested_candidate_count = args.nested_candidate_count;
  trace.literal_candidate_count = args.literal_candidate_count;
  trace.literal_corruption_count = args.literal_corruption_count;
  trace.fallback_reason = args.fallback_reason;
  return models::QueryKeywordSelection(selected, std::move(scores), std::move(embeddings), std::move(trace));
}

models::QueryKeywordSelection literal_selection(const std::vector<std::string>& keywords, bool include_scores,
                                                std::int64_t max_keywords,
                                                const models::KeywordCandidatePolicy& candidate_policy) {
  std::vector<QueryKeywordCandidate> literals;
  for (std::size_t i = 0; i < keywords.size(); ++i) {
    // Each keyword becomes a one-token phrase, and its position is its index in the input, blanks
    // and duplicates included.
    literals.push_back(
        {keywords[i], {keywords[i]}, {"PROPN"}, static_cast<std::int64_t>(i), true, "literal", {"literal"}});
  }
  DropLog dropped;
  const auto deduped = dedupe_query_candidates(literals, &dropped);
  // Both lists keep the first spelling per key, so here the corruption count is 0 and the literal
  // count equals deduped.size().
  const auto [literal_count, corruption_count] = literal_candidate_trace_counts(literals, deduped);
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(max_keywords, 0));
  std::vector<std::string> selected;
  CandidateMap candidate_map;
  std::map<std::string, double> scores;
  for (std::size_t i = 0; i < deduped.size(); ++i) {
    candidate_map.emplace(keyword_key(deduped[i].text), deduped[i]);
    // With {"A", "a", "B", "C"} and a maximum of 2, "A" and "B" are selected, "a" is logged as
    // "deduplicated" and "C" as "final_cap".
    if (i < cap) {
      selected.push_back(deduped[i].text);
      if (include_scores) scores[keyword_key(deduped[i].text)] = 1.0;
    } else {
      dropped.emplace_back(deduped[i], "final_cap");
    }
  }
  SelectionArgs args;
  // args borrows these locals, so they must outlive the call below, which copies what the result
  // needs.
  args.candidate_map = &candidate_map;
  args.scores = include_scores ? &scores : nullptr;
  args.generated_count = static_cast<std::int64_t>(keywords.size());
  args.dropped = &dropped;
  args.candidate_policy = candidate_policy;
  args.literal_candidate_count = literal_count;
  args.literal_corruption_count = corruption_count;
  args.selection_limit = max_keywords;
  return build_query_keyword_selection(selected, args);
}

}  // namespace kavri::nlp::detail
