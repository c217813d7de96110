// Sparse query encoding: one query becomes weighted expansion terms through a
// text-embeddings-inference server that runs a SPLADE model.
//
// encode_sparse_query is the one entry. It checks its arguments, loads and
// fingerprints the local tokenizer file that must match the server's model
// (load_tokenizer, afresh on every call), then makes one AiohttpClient and runs
// three strictly sequential exchanges: GET /info (service_model: the model
// identity and SPLADE pooling), POST /tokenize (input_windows: the server's
// tokenization checked against the local vocabulary and cut into windows that fit
// the server's limits without splitting a word) and POST /embed_sparse
// (parse_sparse_rows: one sparse vector per window). decode_term keeps only whole
// lexical tokens that are not the query's own; one token per term survives, the
// heaviest, and at most MAX_DECODED_TERMS come back, heaviest first. Everything is
// bounded by TOTAL_BUDGET_S from the call's start (or the caller's earlier
// deadline) and nothing is retried or cached.
//
// Failures are typed by kind: rt::ValueError for a malformed argument, tokenizer
// file or server answer, rt::TimeoutError for a spent deadline or request limit,
// rt::OSError for a transport failure or a status outside 2xx, rt::RuntimeError
// for a client that cannot serve; a replaced client error is nested as the cause.
// The fast mode's sparse-expansion plan is the caller: it treats every failure
// alike and goes on without the plan. Nothing here holds state or takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/api_client/api_client.h"

namespace kavri::config {
struct Settings;
}

namespace kavri::sparse_encoder {

// Seconds from an encoding's start to its latest finish; also each request's
// default limit.
inline constexpr double TOTAL_BUDGET_S = 0.75;
// The most terms one encoding returns.
inline constexpr std::size_t MAX_DECODED_TERMS = 256;

// One decoded expansion term: its vocabulary id, the lower-case term and the
// server's weight (finite, above 0).
struct SparseToken {
  std::int64_t token_id = 0;
  std::string term;
  double weight = 0.0;
  bool operator==(const SparseToken&) const = default;
};

// The result of one encoding.
struct SparseEncoding {
  // One per distinct term, by weight descending, then term, then id; never one of
  // the query's own ids.
  std::vector<SparseToken> terms;
  std::string model;             // the model id the service reported
  std::string tokenizer_sha256;  // digest of the tokenizer file used
  std::int64_t raw_terms = 0;    // (id, weight) entries over all windows, unfiltered
  std::int64_t input_tokens = 0;  // tokens of the query's row, special ones included
  std::int64_t windows = 1;
  std::int64_t input_terms_filtered = 0;  // distinct answer ids that are query ids
  bool operator==(const SparseEncoding&) const = default;
};

// Encodes `query` against the endpoint at settings.sparse_url, checking the
// model against settings.sparse_model and the tokenization against the file at
// settings.sparse_tokenizer_path. `deadline_s` is an absolute time in seconds on
// the steady clock (monotonic_seconds); it can only shorten the budget.
SparseEncoding encode_sparse_query(const std::string& query, const config::Settings& settings,
                                   std::optional<double> deadline_s = std::nullopt);

// Seconds on the steady clock, the clock of `deadline_s`.
double monotonic_seconds() noexcept;

namespace detail {

using Json = nlohmann::ordered_json;

// The validated vocabulary of a tokenizer file; never changed after load.
struct TokenizerVocabulary {
  std::unordered_map<std::int64_t, std::string> by_id;
  std::set<std::int64_t> special_ids;  // need not be keys of by_id
  std::string kind;                    // "wordpiece" or "byte_bpe"
  std::string continuation_prefix;     // "" for byte_bpe
};

// The vocabulary and the SHA-256 (lower-case hex) of the file's exact bytes.
// A leading "~" is expanded; read errors pass unchanged.
std::pair<TokenizerVocabulary, std::string> load_tokenizer(std::string_view path_value);
// True when a member named "type" equals "ByteLevel" anywhere inside `value`.
bool contains_byte_level(const Json& value);
// The (id, weight) pairs of `rows` sparse vectors, row after row.
std::vector<std::pair<std::int64_t, double>> parse_sparse_rows(const Json& payload,
                                                               const TokenizerVocabulary& vocabulary,
                                                               std::size_t rows);
// The whole lexical term of an id, lower-cased; none for special ids, pieces
// inside a word, bracketed markers and non-words.
std::optional<std::string> decode_term(const TokenizerVocabulary& vocabulary, std::int64_t token_id);
// Letters and numeric characters of any script, underscores aside.
bool complete_word(std::string_view term);

// Seconds left until `deadline`; rt::TimeoutError once none is left.
double remaining(double deadline);
// One exchange; the decoded JSON answer.
Json request_json(api_client::SyncRequester& client, const std::string& method, const std::string& url,
                  double deadline, const api_client::Headers& headers, const std::optional<Json>& body = {});
// The model id of a valid /info answer.
std::string service_model(const Json& info, std::string_view configured_model);

struct InputWindows {
  std::vector<std::vector<std::int64_t>> windows;
  std::set<std::int64_t> row_ids;  // every id of the row, special ones included
  std::size_t row_tokens = 0;
};
// The windows of a /tokenize answer under the limits of `info`.
InputWindows input_windows(const Json& payload, const TokenizerVocabulary& vocabulary, const Json& info);

}  // namespace detail

}  // namespace kavri::sparse_encoder
