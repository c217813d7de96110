// extract_query_keywords: the order of the steps, the caps, the optional
// embedding rerank and where literals stand in the final keyword order.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

constexpr std::size_t QUERY_LITERAL_CANDIDATE_MAX_CHARS = 200;

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.nlp");
  return log;
}

// Reduces candidates to their keyword_key values, the same keys candidate_map is built on, so that
// two lists can be compared by key when the drops are logged.
std::unordered_set<std::string> keys_of(const std::vector<QueryKeywordCandidate>& candidates) {
  std::unordered_set<std::string> keys;
  for (const auto& c : candidates) keys.insert(detail::keyword_key(c.text));
  return keys;
}

}  // namespace

namespace detail {

// The anchored pattern allows no whitespace inside, so a link followed by other words yields
// nullopt and takes the normal path. Surrounding whitespace is stripped first and is not part of
// the returned text.
std::optional<std::string> query_is_standalone_url(std::string_view query) {
  static const rt::re::Pattern url_re = rt::re::compile(R"(^https?://\S+$)");
  std::string trimmed = rt::text::strip(query);
  if (trimmed.empty() || !url_re.search(trimmed)) return std::nullopt;
  return trimmed;
}

// Accepts plain alternatives such as "foo|bar" or "foo | bar", both giving {foo, bar}. A regex
// metacharacter from the pattern ("fo+|bar"), an empty part ("foo||bar") or whitespace inside a
// part ("foo baz|bar") gives nullopt, and the query is then handled as ordinary text. A dot is not
// in the pattern, so "a.b|c" still splits.
std::optional<std::vector<std::string>> split_simple_or_query(std::string_view query) {
  static const rt::re::Pattern meta_re = rt::re::compile(R"([\\()[\]{}^$*+?])");
  const std::string trimmed = rt::text::strip(query);
  if (trimmed.find('|') == std::string::npos) return std::nullopt;
  if (meta_re.search(trimmed)) return std::nullopt;
  std::vector<std::string> parts;
  for (const std::string& part : rt::text::split(trimmed, "|")) parts.push_back(rt::text::strip(part));
  if (parts.size() < 2) return std::nullopt;
  for (const std::string& part : parts) {
    if (part.empty()) return std::nullopt;
    std::size_t pos = 0;
    while (pos < part.size()) {
      // next_cp advances pos by a whole code point, so whitespace outside ASCII is tested as well.
      if (rt::text::isspace(rt::text::next_cp(part, pos))) return std::nullopt;
    }
  }
  return parts;
}

}  // namespace detail

// Two query shapes return early; otherwise candidates come from masked literals plus one tagging
// pass, are filtered and deduplicated, then capped, optionally reranked by embeddings, and finally
// merged with the literals placed in front. Each removal step records its candidates in dropped,
// which the result builder receives along with the keywords.
models::QueryKeywordSelection extract_query_keywords(std::string_view query, std::optional<std::string_view> intent,
                                                     const config::Settings* settings, clients::Clients* clients,
                                                     const ExtractOptions& options) {
  using namespace detail;
  const models::KeywordCandidatePolicy candidate_policy{models::QUERY_KEYWORD_CANDIDATE_POLICY_BASELINE};
  // Clamped to between 0 and QUERY_KEYWORD_FINAL_CAP. A negative max_keywords becomes 0, which the
  // later cast to size_t relies on.
  const std::int64_t final_limit = std::max<std::int64_t>(
      0, std::min<std::int64_t>(options.max_keywords, models::QUERY_KEYWORD_FINAL_CAP));

  // Tested before the split on pipes, because a URL that contains a pipe could otherwise be cut
  // into alternatives.
  if (auto url = query_is_standalone_url(query)) {
    return literal_selection({*url}, true, 15, candidate_policy);
  }
  if (auto alternatives = split_simple_or_query(query)) {
    return literal_selection(*alternatives, false, final_limit, candidate_policy);
  }

  const config::Settings* resolved = settings;
  // Settings passed by the caller win over those held by clients. With neither, resolved stays
  // null and is handed on as null.
  if (resolved == nullptr && clients != nullptr) resolved = clients->settings.get();
  std::map<std::string, double> scores;
  keybert_keywords::EmbeddingMap keyword_embeddings;

  // Masked views: offsets stay valid across all of them.
  const std::string template_masked_query = mask_issue_template_regions(query);
  // Fenced code is blanked just for the literal search. Tagging below starts from
  // template_masked_query, so words inside a fence can still become candidates. The spans found
  // here fit that text because masking keeps every position.
  const std::string literal_span_source = mask_fenced_code_query_regions(template_masked_query);

  std::vector<QueryLiteralSpan> literal_spans;
  for (auto& span : find_query_literal_spans(literal_span_source)) {
    // Spans that need no masking are left out, so a lowercase hyphenated word such as "well-known"
    // in a query without CJK text stays visible to the tagger.
    if (span.mask) literal_spans.push_back(std::move(span));
  }

  // Literal candidates, numbered by span index.
  std::vector<QueryKeywordCandidate> literal_candidates;
  for (std::size_t i = 0; i < literal_spans.size(); ++i) {
    const std::string& text = literal_spans[i].text;
    // An overlong literal yields no candidate but remains in literal_spans, so its text is still
    // blanked before tagging. The length is counted in code points.
    if (rt::text::cp_len(text) > QUERY_LITERAL_CANDIDATE_MAX_CHARS) continue;
    std::string literal = text;
    if (options.code_mode) {
      const auto reduced = code_literal_keyword_text(text);
      if (!reduced) continue;
      literal = *reduced;
    }
    // The tag is set by hand because the literal's own text is blanked before the tagger runs. The
    // kind "literal" later exempts the candidate from the stopword test.
    auto candidate = make_query_candidate(literal, {literal}, {"PROPN"}, static_cast<std::int64_t>(i), true,
                                          "literal", {"literal"});
    if (candidate) literal_candidates.push_back(std::move(*candidate));
  }

  // One part-of-speech pass over the query with every masked literal blanked.
  const std::string masked_query = mask_query_literal_spans(template_masked_query, literal_spans);
  TaggedTokens query_tagged = unified_pos_tag(masked_query, resolved);
  if (!literal_spans.empty()) query_tagged = mask_query_lookup_boilerplate_tokens(query_tagged);

  std::vector<QueryKeywordCandidate> candidates = literal_candidates;
  {
    const auto extracted = restore_ascii_phrase_spans(
        extract_query_candidates(query_tagged, 0, options.stopwords), masked_query);
    candidates.insert(candidates.end(), extracted.begin(), extracted.end());
  }
  // Counted before any filter runs, so candidates that later end up in dropped are included.
  const auto generated_count = static_cast<std::int64_t>(candidates.size());
  DropLog dropped;

  candidates = filter_query_literal_lookup_candidates(candidates, literal_spans, &dropped);
  candidates = filter_query_literal_fragments(candidates, literal_spans, &dropped);
  std::vector<QueryKeywordCandidate> deduped = dedupe_query_candidates(candidates, &dropped);
  const auto [literal_candidate_count, literal_corruption_count] =
      literal_candidate_trace_counts(literal_candidates, deduped);

  // With nothing left, return before any embedding work. The selection still gets the counts and
  // the drop log, so the caller can see why it is empty.
  if (deduped.empty()) {
    const CandidateMap empty_map;
    SelectionArgs args;
    args.candidate_map = &empty_map;
    args.generated_count = generated_count;
    args.dropped = &dropped;
    args.candidate_policy = candidate_policy;
    args.literal_candidate_count = literal_candidate_count;
    args.literal_corruption_count = literal_corruption_count;
    return build_query_keyword_selection({}, args);
  }

  // Mostly-stopword candidates go, unless that would leave nothing.
  std::vector<QueryKeywordCandidate> cleaned;
  for (const auto& c : deduped) {
    // A penalty value of 1.0 or more keeps the candidate; lower values mark it as mostly
    // stopwords. Literals pass whatever their value.
    if (c.kind == "literal" || candidate_stopword_penalty(c, options.stopwords) >= 1.0) cleaned.push_back(c);
  }
  if (!cleaned.empty()) {
    // The keys are copied out and the drops logged before cleaned is moved into deduped, since the
    // loop still needs the old list.
    const auto kept = keys_of(cleaned);
    for (const auto& c : deduped) {
      if (!kept.count(keyword_key(c.text))) dropped.emplace_back(c, "stopword");
    }
    deduped = std::move(cleaned);
  }

  CandidateMap candidate_map;
  // Built before the candidate cap, so it also holds candidates the cap removes. If two share a
  // key, the later one wins.
  for (const auto& c : deduped) candidate_map.insert_or_assign(keyword_key(c.text), c);

  // The second term is 4/3 of final_limit rounded up: a limit of 10 gives 42 / 3 = 14. The pool is
  // therefore larger than any non-zero final limit, which leaves the rerank something to choose
  // from.
  const auto candidate_limit = static_cast<std::size_t>(
      std::max<std::int64_t>(models::QUERY_KEYWORD_CANDIDATE_CAP, (4 * final_limit + 2) / 3));
  std::vector<QueryKeywordCandidate> ranked;
  if (deduped.size() > candidate_limit) {
    ranked = coarse_rank_query_candidates(deduped, candidate_limit, options.code_mode);
    const auto kept = keys_of(ranked);
    for (const auto& c : deduped) {
      if (!kept.count(keyword_key(c.text))) dropped.emplace_back(c, "candidate_cap");
    }
  } else {
    // Within the limit no coarse ranking takes place, and the order left by deduplication stands.
    ranked = deduped;
  }

  std::vector<std::string> keywords;
  for (const auto& c : ranked) keywords.push_back(c.text);
  std::int64_t embedded_count = 0;
  std::optional<models::KeywordFallbackReason> fallback_reason;

  if (final_limit > 0 && clients != nullptr && embedding_available(clients, resolved)) {
    // keywords is not touched until the rerank call has returned, so an exception from that call
    // leaves the ranked order in place as the fallback.
    try {
      keybert_keywords::OutcomeMap outcome;
      // A non-empty intent replaces the query as the text to score against. Otherwise the raw
      // query is used, not a masked view.
      const std::string relevance_text = intent && !intent->empty() ? std::string(*intent) : std::string(query);
      keybert_keywords::RerankOptions rerank_options;
      rerank_options.top_k = static_cast<int>(final_limit);
      rerank_options.out_embeddings = &keyword_embeddings;
      rerank_options.outcome = &outcome;
      const auto scored = keybert_keywords::rerank_keybert_candidates(relevance_text, keywords, *clients, rerank_options);
      // A missing status reads as an empty string, which counts as neither success nor fallback.
      const std::string status = outcome.count("status") ? outcome.at("status") : std::string();
      if (!scored.empty()) {
        std::unordered_set<std::string> scored_keys;
        for (const auto& [keyword, score] : scored) scored_keys.insert(keyword_key(keyword));
        if (status == "success") {
          // Must be read before keywords is cleared below, as it counts the texts sent to the
          // rerank and not those it returned.
          embedded_count = static_cast<std::int64_t>(keywords.size());
          for (const auto& c : ranked) {
            if (!scored_keys.count(keyword_key(c.text))) dropped.emplace_back(c, "embedding_selection");
          }
        }
        // Any non-empty result replaces the list, even when the status is "fallback". An empty
        // result keeps the ranked order and leaves scores empty.
        keywords.clear();
        scores.clear();
        for (const auto& [keyword, score] : scored) {
          keywords.push_back(keyword);
          scores[keyword_key(keyword)] = score;
        }
      }
      if (status == "fallback") {
        const bool invalid = outcome.count("reason") && outcome.at("reason") == "embedding_invalid";
        fallback_reason = invalid ? "embedding_invalid" : "embedding_error";
      }
    } catch (const std::exception&) {
      logger().warning("Query keyword rerank failed, using coarse lexical order{}", rt::log::exception_text());
      fallback_reason = "embedding_error";
    }
  }

  // Runs before the literals are put in front, so phrase ordering cannot push them back.
  keywords = phrases_first(keywords, candidate_map);
  if (!literal_spans.empty()) {
    std::vector<std::string> keywordable;
    std::unordered_set<std::string> literal_keys;
    for (const auto& span : literal_spans) {
      // The full span text is registered even if the literal is then skipped for its length or as
      // a bare version, so the same text cannot return through the ranked keywords.
      literal_keys.insert(keyword_key(span.text));
      if (rt::text::cp_len(span.text) > QUERY_LITERAL_CANDIDATE_MAX_CHARS) continue;
      if (options.code_mode) {
        if (auto reduced = code_literal_keyword_text(span.text)) keywordable.push_back(std::move(*reduced));
      } else {
        keywordable.push_back(span.text);
      }
    }
    for (const auto& text : keywordable) literal_keys.insert(keyword_key(text));
    for (const auto& keyword : keywords) {
      if (!literal_keys.count(keyword_key(keyword))) keywordable.push_back(keyword);
    }
    // Literals now lead the list whatever the rerank chose, so the final cap cuts other keywords
    // first. Among themselves they follow span order, where quoted, backticked and bracketed spans
    // precede bare tokens.
    keywords = std::move(keywordable);
  }

  // Duplicates go before the cap is applied, so they do not use up places.
  const std::vector<std::string> before_final = dedupe_keywords(keywords);
  keywords.assign(before_final.begin(),
                  before_final.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                             before_final.size(), static_cast<std::size_t>(final_limit))));
  std::unordered_set<std::string> kept_keys;
  for (const auto& keyword : keywords) kept_keys.insert(keyword_key(keyword));
  for (const auto& keyword : before_final) {
    const std::string key = keyword_key(keyword);
    if (kept_keys.count(key)) continue;
    // A keyword without an entry in candidate_map, such as a literal whose candidate was filtered
    // out earlier, is not logged here because the log needs a candidate.
    if (const auto it = candidate_map.find(key); it != candidate_map.end()) dropped.emplace_back(it->second, "final_cap");
  }

  SelectionArgs args;
  // args holds pointers to locals of this function, so it must not be used after they go out of
  // scope.
  args.candidate_map = &candidate_map;
  args.scores = &scores;
  args.embeddings = &keyword_embeddings;
  args.generated_count = generated_count;
  args.embedded_count = embedded_count;
  args.dropped = &dropped;
  args.fallback_reason = fallback_reason;
  args.candidate_policy = candidate_policy;
  args.nested_candidate_count = 0;
  args.literal_candidate_count = literal_candidate_count;
  args.literal_corruption_count = literal_corruption_count;
  args.selection_limit = final_limit;
  return build_query_keyword_selection(keywords, args);
}

}  // namespace kavri::nlp
