// Embedding keyword rerank: reorders and bounds keyword candidates that a caller
// already produced, by their embedding relevance to a text (a query or its intent)
// with a diminishing reward for lexical coverage that earlier picks already gave.
//
// rerank_keybert_candidates is the one entry. It cleans the candidates, embeds the
// text and the candidates through the operation's Clients bundle (one request, or
// two when a long text would pad short candidates), lets select_lexical_keywords
// choose, and hands the vectors back through the caller's out_embeddings map so no
// later stage embeds the same keywords again. Every failure of the embeddings route
// degrades to the caller's own cleaned order with score 1.0 and is reported in the
// caller's outcome map, never raised. Query keyword extraction (extract_query_keywords,
// extract_nlp_keywords) and query plan construction (generated-keyword scoring and
// phrase scoring) call it. Nothing here holds state or takes a lock.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kavri::clients {
class Clients;
}

namespace kavri::keybert_keywords {

// The caller's keyword-vector map: a lower-cased keyword (or "__query__") to its vector.
using EmbeddingMap = std::map<std::string, std::vector<double>>;
// The caller's outcome map: "status" and, unless the status is "success", "reason".
using OutcomeMap = std::map<std::string, std::string>;
// (keyword text, score) pairs in result order.
using ScoredKeywords = std::vector<std::pair<std::string, double>>;

inline constexpr const char* QUERY_EMBEDDING_KEY = "__query__";

inline constexpr int KEYBERT_SEPARATE_DOC_MIN_TOKENS = 128;
inline constexpr std::size_t KEYBERT_SEPARATE_DOC_MIN_CANDIDATES = 8;
inline constexpr int KEYBERT_SEPARATE_DOC_TOKEN_RATIO = 8;

// A dense row-major matrix of 32-bit floats; 0 x 0 is the empty matrix.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;  // rows * cols values, row after row

  const float* row(std::size_t i) const { return values.data() + i * cols; }
  bool empty() const { return values.empty(); }
};

// Options of rerank_keybert_candidates. The maps are the caller's own; either may be
// null.
struct RerankOptions {
  int top_k = 10;
  double diversity = 0.3;
  EmbeddingMap* out_embeddings = nullptr;
  OutcomeMap* outcome = nullptr;
};

// At most top_k of the cleaned candidates in relevance order with their relevance
// scores on success; the cleaned candidates with 1.0 on every fallback; empty when
// the text is blank or no candidate remains.
ScoredKeywords rerank_keybert_candidates(const std::string& text, const std::vector<std::string>& candidates,
                                         clients::Clients& clients, const RerankOptions& options = {});

// Chooses min(top_n, n) candidates greedily by relevance plus weighted lexical
// coverage novelty, and reports them with their relevance (rounded to 4 places) in
// relevance order. Raises ValueError when the matrix does not have one row of the
// text vector's width per candidate.
ScoredKeywords select_lexical_keywords(const std::vector<float>& doc_embedding, const Matrix& word_embeddings,
                                       const std::vector<std::string>& candidates, int top_n,
                                       double diversity = 0.3);

namespace detail {

// Each row divided by its L2 norm; a row whose norm is not above 1e-10 (or not a
// number) becomes zeros.
Matrix normalize_rows(const Matrix& matrix);
// Candidates trimmed, blanks dropped, case-insensitive duplicates dropped (first wins).
std::vector<std::string> dedupe_candidate_texts(const std::vector<std::string>& candidates);
// A rough BERT token count: ASCII characters / 4 + other characters / 1.5, at least 1.
int estimate_text_tokens(const std::string& text);
bool should_embed_doc_separately(const std::string& text, const std::vector<std::string>& candidates);
// The route's vectors as a matrix (0 x 0 for no vectors); ValueError for ragged rows.
Matrix embed_texts(clients::Clients& clients, const std::vector<std::string>& texts);
// (text vector, candidate matrix), or ({}, 0 x 0) when the route's answer is unusable.
std::pair<std::vector<float>, Matrix> embed_doc_and_candidates(clients::Clients& clients, const std::string& text,
                                                               const std::vector<std::string>& candidates);

}  // namespace detail

}  // namespace kavri::keybert_keywords
