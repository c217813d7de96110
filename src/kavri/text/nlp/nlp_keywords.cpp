// The keyword path that needs no language model: the segmenter's search tokens of
// a query, optionally reordered by embedding relevance.
#include <set>
#include <string>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/settings.h"
#include "kavri/text/keybert_keywords/keybert_keywords.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::nlp {
namespace {

// Turns a query into a keyword selection from segmenter tokens, with an optional embedding rerank
// that changes their order. Two views of the tokens run side by side: the candidates carry
// metadata and drops for the trace, while the token list carries the order. Both meet in
// build_query_keyword_selection. Segmentation runs outside the try block, so its exceptions reach
// the caller, whereas a rerank exception is logged and recorded as a fallback reason.
const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.nlp");
  return log;
}

}  // namespace

models::QueryKeywordSelection extract_nlp_keywords(std::string_view query, std::optional<std::string_view> intent,
                                                   const config::Settings* settings, clients::Clients* clients) {
  std::map<std::string, double> scores;
  std::map<std::string, std::vector<double>> keyword_embeddings;
  std::optional<models::KeywordFallbackReason> fallback_reason;
  DropLog dropped;

  const config::Settings* resolved = settings;
  // Explicit settings win over those of the clients. The pointer may stay null, which also rules
  // out the rerank.
  if (resolved == nullptr && clients != nullptr) resolved = clients->settings.get();
  const std::vector<std::string> raw_tokens = cut_for_search(query, resolved);
  const auto generated_count = static_cast<std::int64_t>(raw_tokens.size());

  std::vector<QueryKeywordCandidate> candidates;
  for (std::size_t i = 0; i < raw_tokens.size(); ++i) {
    // Blank tokens yield no candidate, but they remain in generated_count and the later positions
    // keep their raw index.
    if (rt::text::strip(raw_tokens[i]).empty()) continue;
    candidates.push_back(QueryKeywordCandidate{raw_tokens[i], {raw_tokens[i]}, {"X"}, static_cast<std::int64_t>(i),
                                               false, "term", {"legacy_token"}});
  }
  candidates = detail::dedupe_query_candidates(candidates, &dropped);

  std::vector<std::string> tokens = raw_tokens;
  std::int64_t embedded_count = 0;
  if (clients != nullptr && resolved != nullptr && resolved->has_embedding()) {
    try {
      keybert_keywords::OutcomeMap outcome;
      keybert_keywords::RerankOptions options;
      options.out_embeddings = &keyword_embeddings;
      options.outcome = &outcome;
      // An absent or empty intent falls back to the query itself.
      const std::string relevance_text = intent && !intent->empty() ? std::string(*intent) : std::string(query);
      std::vector<std::string> lowered;
      lowered.reserve(tokens.size());
      for (const auto& token : tokens) lowered.push_back(rt::text::lower(token));
      const auto scored = keybert_keywords::rerank_keybert_candidates(relevance_text, lowered, *clients, options);
      // An empty result leaves the tokens in text order.
      if (!scored.empty()) {
        std::vector<std::string> leading;
        std::set<std::string> leading_keys;
        for (const auto& [keyword, score] : scored) {
          leading.push_back(keyword);
          leading_keys.insert(rt::text::lower(keyword));
          scores[rt::text::lower(keyword)] = score;
        }
        std::vector<std::string> reordered = leading;
        // Tokens without a score follow in their earlier order, so none is lost: {"open", "file",
        // "fast"} with only "fast" scored becomes {"fast", "open", "file"}.
        for (const auto& token : tokens)
          if (!leading_keys.count(rt::text::lower(token))) reordered.push_back(token);
        tokens = std::move(reordered);
        const auto status = outcome.find("status");
        if (status != outcome.end() && status->second == "success")
          embedded_count = static_cast<std::int64_t>(dedupe_keywords(raw_tokens).size());
      }
      // Checked even when nothing was scored, so that a fallback reported without an exception is
      // still recorded. Any reason but "embedding_invalid" becomes "embedding_error".
      const auto status = outcome.find("status");
      if (status != outcome.end() && status->second == "fallback") {
        const auto reason = outcome.find("reason");
        fallback_reason =
            reason != outcome.end() && reason->second == "embedding_invalid" ? "embedding_invalid" : "embedding_error";
      }
    } catch (const std::exception&) {
      logger().warning("KeyBERT ranking failed, using lexical keyword order{}", rt::log::exception_text());
      fallback_reason = "embedding_error";
    }
  }

  // De-duplicating after the reorder lets the best-placed spelling of a keyword win.
  const std::vector<std::string> keywords = dedupe_keywords(tokens);
  CandidateMap candidate_map;
  // emplace keeps the first candidate when two share a key.
  for (const auto& candidate : candidates) candidate_map.emplace(detail::keyword_key(candidate.text), candidate);
  detail::SelectionArgs args;
  // args holds plain pointers to locals, which must outlive the build call below.
  args.candidate_map = &candidate_map;
  args.scores = &scores;
  args.embeddings = &keyword_embeddings;
  args.generated_count = generated_count;
  args.embedded_count = embedded_count;
  args.dropped = &dropped;
  args.fallback_reason = fallback_reason;
  // Replaces the default limit of 15, as this path keeps every distinct token.
  args.selection_limit = 0;
  return detail::build_query_keyword_selection(keywords, args);
}

}  // namespace kavri::nlp
