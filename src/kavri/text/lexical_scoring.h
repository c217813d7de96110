// BM25 tokenization and calibrated BM25, BM25F and BM25Q pool scoring.
//
// The lexical views every BM25 scorer of the search pipeline shares: the tokens of
// a text (bm25_tokenize), the stopwords of a language, the token set of a path and
// a request-scoped memo (Bm25TokenScope) that lets one search tokenize each
// distinct line once. On top of them the pool scorers: compute_bm25_scores (BM25,
// or BM25F with a declared header field per document) and compute_bm25q_scores
// (query-weighted, squared IDF). The ripgrep ranker, lexical recall, chunk-level
// ranking, file selection, fusion and the skill index call them.
//
// These tokens are a scoring view only; they never replace result text and are
// independent of the keyword match contract (rg_contract), whose word characters
// and case rules differ. Every pool score that leaves here is calibrated into
// [0, 1) with x / (1 + x), so scores of different pools blend with fixed weights.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kavri/text/code_keywords.h"
#include "kavri/rt/context.h"

namespace kavri::lexical_scoring {

using StopwordSet = code_keywords::WordSet;
// Token (or keyword) -> number of corpus documents holding it.
using DfMap = std::unordered_map<std::string, std::int64_t>;
using OptionalTexts = std::vector<std::optional<std::string>>;

// Weight of the declared header field against the body in BM25F.
inline constexpr double DECLARED_FIELD_WEIGHT = 2.0;
inline constexpr double DOCUMENT_K1 = 1.5;
inline constexpr double DOCUMENT_B = 0.75;
// Most lines one (language, mode) memo keeps; past it lines are tokenized anew.
inline constexpr std::size_t LINE_TOKENS_MAX_ENTRIES = 200000;

// ---- Tokenization -----------------------------------------------------------

// The base English and CJK stopwords united with the language's reserved words;
// memoized per argument for the life of the process.
const StopwordSet& bm25_stopwords_for_language(std::optional<std::string_view> language);

// The tokens of text in order, repeats kept: lowercased runs of two or more
// letters, numbers or underscores, stopwords dropped, a word holding CJK
// ideographs split into its non-CJK runs and single ideographs. In code mode
// (whole_split_identifiers) each word also yields its identifier parts
// (parseJSONResponse -> parse, json, response).
std::vector<std::string> bm25_tokenize(std::string_view text, std::optional<std::string_view> language = std::nullopt,
                                       bool whole_split_identifiers = false);

// The set of lowercased ASCII path words (a-z, 0-9, underscore); one-letter names
// and stopwords stay.
std::set<std::string> path_tokens(std::string_view text);

// While one of these lives on a request's context, _token_counts tokenizes each
// distinct line once and shares the tokens with every worker of the request. A
// scope inside an active one does nothing; the outermost one drops the memo when
// it ends.
class [[nodiscard]] Bm25TokenScope {
 public:
  Bm25TokenScope();
  Bm25TokenScope(const Bm25TokenScope&) = delete;
  Bm25TokenScope& operator=(const Bm25TokenScope&) = delete;
  ~Bm25TokenScope();

 private:
  std::optional<rt::context::Scope> scope_;
};

// ---- Scoring -----------------------------------------------------------------

// |value| / (1 + |value|).
double bm25_normalize(double value);
// ln((n - f + 0.5) / (f + 0.5) + 1) with f = min(document_frequency, document_count).
double bm25_idf(std::int64_t document_frequency, std::int64_t document_count);
// frequency * scale / (frequency + k1 * length_norm); 0 for a zero frequency.
double bm25_tf(double frequency, double k1, double length_norm = 1.0, double scale = 1.0);

// Keyword document frequencies to token document frequencies: each keyword's
// plain tokens take its frequency, the largest one when keywords share a token.
DfMap expand_global_df(const DfMap& kw_doc_freqs);

struct Bm25Options {
  const DfMap* global_df = nullptr;  // corpus statistics, used with global_n > 0
  std::int64_t global_n = 0;
  const OptionalTexts* document_languages = nullptr;  // ignored unless aligned
  const OptionalTexts* document_headers = nullptr;    // BM25F when given
};

// Calibrated BM25 (or BM25F) of each document against query, aligned with
// documents. Headers that do not align with the documents are a ValueError
// "document_headers must align with documents" (when the query has a token).
std::vector<double> compute_bm25_scores(std::string_view query, const std::vector<std::string>& documents,
                                        const Bm25Options& options = {});

struct Bm25qOptions {
  const DfMap* global_df = nullptr;
  std::int64_t global_n = 0;
  const OptionalTexts* document_languages = nullptr;
  bool whole_split_identifiers = false;
};

// BM25Q: BM25's document TF times a query TF factor, with squared IDF.
std::vector<double> compute_bm25q_scores(std::string_view query, const std::vector<std::string>& documents,
                                         const Bm25qOptions& options = {});

namespace detail {

struct TokenCounts {
  std::unordered_map<std::string, std::int64_t> counts;
  std::int64_t total = 0;
  friend bool operator==(const TokenCounts&, const TokenCounts&) = default;
};

// The token multiset of one document, through the request's line memo when a
// Bm25TokenScope is active; the same result either way.
TokenCounts token_counts(std::string_view text, std::optional<std::string_view> language,
                         bool whole_split_identifiers);

std::vector<std::string> identifier_parts(std::string_view token);

// Lines stored for (language, mode) in the active memo; none without a scope.
std::optional<std::size_t> line_memo_size(std::optional<std::string_view> language, bool whole_split_identifiers);

}  // namespace detail
}  // namespace kavri::lexical_scoring
