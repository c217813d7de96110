// How many model-generated keywords a plan keeps: relevance to the query as
// entered, then the leading score band. The tail of a model's keyword list is
// often weak; the band is relative to the best keyword, so it works on any
// non-negative scale.
#include <unordered_set>

#include "kavri/config/settings.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/plans.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Shared key form for storing and matching scores, so case and outer whitespace do not separate a
// keyword from its score.
std::string score_key(std::string_view keyword) { return rt::text::strip(rt::text::lower(keyword)); }

ScoredGeneratedKeywords unchanged(const std::vector<std::string>& keywords, const std::optional<ScoreMap>& scores) {
  ScoredGeneratedKeywords out{keywords, scores};
  // An empty map is turned into no scores, so callers have one form of "unscored" to test.
  if (out.scores && out.scores->empty()) out.scores = std::nullopt;
  return out;
}

}  // namespace

// Tries the normalised key first, then the exact spelling for maps whose keys were not normalised.
std::optional<double> generated_keyword_score(std::string_view keyword, const ScoreMap& scores) {
  if (auto it = scores.find(score_key(keyword)); it != scores.end()) return it->second;
  if (auto it = scores.find(std::string(keyword)); it != scores.end()) return it->second;
  return std::nullopt;
}

// Keeps the leading run of keywords that score close enough to the first. If the relative floor
// were 0.5, scores 0.8, 0.6, 0.1, 0.7 would give a floor of 0.4 and stop at index 2, dropping the
// later 0.7 as well, unless the minimum keep count is higher.
ScoredGeneratedKeywords autocut_scored_generated_keywords(const std::vector<std::string>& keywords,
                                                          const std::optional<ScoreMap>& scores) {
  if (keywords.empty() || !scores || scores->empty() || keywords.size() <= GENERATED_KEYWORD_AUTOCUT_MIN_KEEP)
    return unchanged(keywords, scores);
  const auto first_score = generated_keyword_score(keywords[0], *scores);
  // With no score for the first keyword there is no floor to measure against, so the list is
  // returned uncut.
  if (!first_score) return {keywords, scores};
  const double floor = *first_score * GENERATED_KEYWORD_AUTOCUT_RELATIVE_FLOOR;
  std::size_t keep_count = keywords.size();
  for (std::size_t idx = 1; idx < keywords.size(); ++idx) {
    const auto score = generated_keyword_score(keywords[idx], *scores);
    if (!score || *score < floor) {
      keep_count = idx;
      break;
    }
  }
  // The early return ensured the list is longer than the minimum, so raising the count cannot run
  // past the end.
  keep_count = std::max(GENERATED_KEYWORD_AUTOCUT_MIN_KEEP, keep_count);
  std::vector<std::string> kept(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(keep_count));
  std::unordered_set<std::string> kept_keys;
  for (const auto& k : kept) kept_keys.insert(score_key(k));
  ScoreMap kept_scores;
  // Both sides are normalised, so an entry survives under its own key even if its spelling differs
  // from the kept keyword.
  for (const auto& [key, value] : *scores)
    if (kept_keys.contains(score_key(key))) kept_scores.emplace(key, value);
  return unchanged(kept, kept_scores);
}

// Reranks the keywords against the query, then cuts the tail. Without embedding settings, or when
// the rerank yields nothing, the generated order is returned without scores.
ScoredGeneratedKeywords score_generated_keywords_against_query(std::string_view query,
                                                               const std::vector<std::string>& keywords,
                                                               clients::Clients& clients, bool raise_on_error) {
  const auto& settings = clients.settings;
  if (keywords.empty() || !settings || !settings->has_embedding()) return {keywords, std::nullopt};
  keybert_keywords::ScoredKeywords pairs;
  try {
    keybert_keywords::RerankOptions options;
    // Asking for as many results as there are keywords leaves the cutting to the autocut step.
    options.top_k = static_cast<int>(keywords.size());
    pairs = keybert_keywords::rerank_keybert_candidates(std::string(query), keywords, clients, options);
  } catch (const std::exception&) {
    // The caller chooses whether a failure propagates or falls back to the unscored list.
    if (raise_on_error) throw;
    logger().warning("Generated keyword rerank failed, using generated order{}", rt::log::exception_text());
    return {keywords, std::nullopt};
  }
  if (pairs.empty()) return {keywords, std::nullopt};
  std::vector<std::string> returned;
  ScoreMap scores;
  for (const auto& [keyword, score] : pairs) {
    returned.push_back(keyword);
    scores[score_key(keyword)] = score;
  }
  // The autocut measures against the first keyword, so the order the rerank returned decides the
  // floor.
  return autocut_scored_generated_keywords(nlp::dedupe_keywords(returned), scores);
}

models::QueryKeywordSelection extract_plan_keywords(clients::Clients& stage_clients, std::string_view text,
                                                    const config::Settings* settings,
                                                    const std::optional<std::string>& intent,
                                                    std::size_t max_keywords) {
  nlp::ExtractOptions options;
  options.max_keywords = static_cast<std::int64_t>(max_keywords);
  // The view points into the caller's intent string, which stays alive for this call; an absent
  // intent stays absent rather than becoming empty.
  std::optional<std::string_view> intent_view;
  if (intent) intent_view = *intent;
  return nlp::extract_query_keywords(text, intent_view, settings, &stage_clients, options);
}

}  // namespace kavri::local_search::plans::detail
