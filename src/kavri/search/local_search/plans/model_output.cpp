// Keywords out of model-written text: one keyword job per channel that produced
// text, the hypothetical document's bounded keyword set, and the split of one line
// of model lexical output.
#include <string>
#include <vector>

#include "kavri/config/settings.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/search/local_search/plans/builders.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::plans::detail {

namespace {

// Bounds the phrases sent to scoring; a longer list keeps its first 10 after duplicates are
// removed.
constexpr std::size_t PHRASE_SCORING_CAP = 10;
// Applies to each expanded query on its own, not to all of them together.
constexpr std::int64_t EXPANSION_KEYWORD_CAP = 10;

// The bounds are inclusive. U+4E2D falls in the second range, while kana such as U+3042 and
// ideographs above U+FFFF fall in none.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

}  // namespace

// Decodes whole code points, since single bytes could not be matched against the ranges, and stops
// at the first ideograph. Empty text gives false, as does text in kana alone.
bool has_cjk(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size())
    if (is_cjk_ideograph(rt::text::next_cp(text, pos))) return true;
  return false;
}

// Can return an empty list, so a caller needs its own fallback; the expanded queries then use
// their whole text as one keyword.
std::vector<std::string> split_lex_keywords(std::string_view lex_phrase) {
  std::vector<std::string> pieces;
  for (auto& piece : LEX_SPLIT_RE().split(rt::text::strip(lex_phrase)))
    if (piece && !piece->empty()) pieces.push_back(std::move(*piece));
  return nlp::dedupe_keywords(pieces);
}

// The document is the text the keywords are taken from and the query is the reference, so the two
// change places in the inner call.
models::QueryKeywordSelection extract_hyde_keywords(std::string_view query, std::string_view hyde_doc,
                                                    clients::Clients& clients, const config::Settings* settings) {
  nlp::ExtractOptions options;
  options.max_keywords = static_cast<std::int64_t>(HYDE_MAX_KW);
  return nlp::extract_query_keywords(hyde_doc, query, settings, &clients, options);
}

// Ignores case and the query's outer spaces, so Hello does not differ from a padded hello. The
// translated text is not stripped here; callers do that first.
bool translation_differs(std::string_view translated, std::string_view query) {
  return !translated.empty() && rt::text::lower(translated) != rt::text::lower(rt::text::strip(query));
}

// Only describes the jobs; the caller starts them. Each spec pairs the key under which
// append_common_llm_plans later finds the result with the work and the reason for running out of
// time. Inputs are captured by value because the work may run after this function has returned.
PlanningJobSpecs common_llm_keyword_specs(const std::string& query, const SettingsRef& settings,
                                          const std::vector<std::string>& phrases, const std::string& hyde_doc,
                                          const std::vector<std::string>& expanded_queries,
                                          const std::string& english_query, std::size_t expand_count,
                                          bool english_enabled) {
  PlanningJobSpecs specs;
  std::vector<std::string> kw_phrases = nlp::dedupe_keywords(phrases);
  if (kw_phrases.size() > PHRASE_SCORING_CAP) kw_phrases.resize(PHRASE_SCORING_CAP);
  // Without an embedding endpoint there is no phrase job, and the phrases later make their plan
  // unscored.
  if (!kw_phrases.empty() && settings && settings->has_embedding()) {
    specs.emplace_back("phrases", PlanningJobSpec{[query, kw_phrases](ClientsRef stage) -> std::any {
                                                    keybert_keywords::RerankOptions options;
                                                    // Asks for as many results as there are candidates,
                                                    // leaving the cut to the reader of the result. The
                                                    // cap keeps the cast to int in range.
                                                    options.top_k = static_cast<int>(kw_phrases.size());
                                                    return keybert_keywords::rerank_keybert_candidates(
                                                        query, kw_phrases, *stage, options);
                                                  },
                                                  std::string(incomplete_reasons::PHRASE_KEYWORD_SCORING_TIMEOUT)});
  }
  if (!hyde_doc.empty()) {
    specs.emplace_back("hyde", PlanningJobSpec{[query, hyde_doc, settings](ClientsRef stage) -> std::any {
                                                 return extract_hyde_keywords(query, hyde_doc, *stage, settings.get());
                                               },
                                               std::string(incomplete_reasons::HYDE_KEYWORD_SCORING_TIMEOUT)});
  }
  // The normal builder passes its number of weights as expand_count, so a query that gets no plan
  // gets no job: 5 queries with 3 weights give jobs 0 to 2.
  for (std::size_t idx = 0; idx < expanded_queries.size() && idx < expand_count; ++idx) {
    specs.emplace_back(indexed_plan_name(plan_names::EXPAND_PREFIX, idx),
                       PlanningJobSpec{[text = expanded_queries[idx], settings](ClientsRef stage) -> std::any {
                                         return extract_plan_keywords(*stage, text, settings.get(), std::nullopt,
                                                                      EXPANSION_KEYWORD_CAP);
                                       },
                                       std::string(incomplete_reasons::EXPANDED_KEYWORD_SCORING_TIMEOUT)});
  }
  const std::string translated = rt::text::strip(english_query);
  // A translation that merely repeats the query would yield the same keywords again, so it gets no
  // job.
  if (english_enabled && translation_differs(translated, query)) {
    specs.emplace_back("english", PlanningJobSpec{[translated, query, settings](ClientsRef stage) -> std::any {
                                                    return nlp::extract_nlp_keywords(translated, query,
                                                                                     settings.get(), stage.get());
                                                  },
                                                  std::string(incomplete_reasons::ENGLISH_KEYWORD_SCORING_TIMEOUT)});
  }
  return specs;
}

}  // namespace kavri::local_search::plans::detail
