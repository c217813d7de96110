// The rerank layer: how every search stage gets cross-encoder scores and what
// those scores may decide.
//
// Score contracts (contracts.cpp) are the one place that knows what a rerank
// model's raw numbers mean: the Jina family returns a signed, batch-dependent
// cosine (only the order inside one request counts), every other model a
// pointwise [0, 1] probability. normalize_rerank_pool maps one pool of raw scores
// onto the [0, 1] axis fusion reads, evidence_axis bends its top for weighted sums,
// and the small predicates tell the caches and the final passes what a model
// allows.
//
// Score fetch (score_fetch.cpp) is the common road to the model clients' rerank
// route: it builds the reranker's query text, keys every (model, query, document)
// triple into the request-scope RerankCache, sends only what the request has not
// scored yet, and records per-stage counters and payload events. remote_rerank
// (remote.cpp) reorders the head of a result list by those scores and stamps the
// raw score and its pool norm on copies; the finalize cascade, source selection,
// the evidence-state lane and the bridge chain call it.
//
// The order-only stages (window.cpp, final.cpp) move shared row records between
// lists without copying them and compare rows by identity: admit_window_tail swaps
// page-tail rows for rows just below the page on one score axis,
// order_final_window fuses the final model's permutation with the pipeline's own
// order, and final_rerank_results orders a search's admitted candidate window for
// the final page build and the ultra-mode feedback pass; chain_tail_admission
// (chain_tail.cpp) is fast mode's bounded version of the final pass's
// chain-conditioned swaps, run by the finalize stage. A rerank that cannot be
// had never fails a request: the stage keeps its order and says why.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"

namespace kavri::rerank {

// Reached through this module by its callers; owned elsewhere.
using api_client::RERANK_DOCUMENT_MAX_CHARS;
using api_client::rerank_wire_document;
using models::copy_search_result;
using models::format_rerank_content;
using models::SearchResult;

// A row shared between lists: the order-only stages hand these records on as they
// are, and a row's identity is the record itself.
using SearchResultRef = std::shared_ptr<SearchResult>;
using SearchResultRefs = std::vector<SearchResultRef>;

// ---- Score contracts -----------------------------------------------------------

inline constexpr std::string_view SIGNED_LISTWISE_RELATIVE = "signed_listwise_relative";
inline constexpr std::string_view UNIT_ABSOLUTE = "unit_absolute";

// Immutable; compared and hashed by value.
struct RerankScoreContract {
  // SIGNED_LISTWISE_RELATIVE (pool min-max) or UNIT_ABSOLUTE (pass-through).
  std::string axis;
  // The page-level no-answer threshold of an exactly calibrated model; absent
  // disables the probe for the model.
  std::optional<double> noanswer_tau;
  // Whether the weak-evidence filter may use the raw maximum of a page.
  bool raw_backstop_ok = false;

  bool operator==(const RerankScoreContract&) const = default;
};

inline constexpr std::string_view RERANK_CACHE_VERSION = "v3";
// The closed vocabulary of calling stages, sorted.
inline constexpr std::string_view RERANK_SOURCES[] = {"evidence_state", "finalize", "normal_bridge", "page",
                                                      "path",           "phase2",   "relation",      "source_select"};
// Prompt sections of the rerank query text.
inline constexpr std::string_view RERANK_TAGS[] = {"intent", "query"};
inline constexpr std::size_t QWEN3_CHAIN_EVIDENCE_MAX_CHARS = 1200;
inline constexpr std::size_t QWEN3_CHAIN_TAIL_MAX_SWAPS = 2;
inline constexpr double NORMAL_CHAIN_TAIL_MARGIN = 0.37;
inline constexpr double FAST_CHAIN_TAIL_MARGIN = 0.53;
inline constexpr std::size_t CHAIN_TAIL_CANDIDATE_POOL = 20;

// The contract of a configured model name (prefixes and case allowed). An
// unregistered model gets ordering power only.
RerankScoreContract resolve_score_contract(std::string_view model);
// Whether scores are stable per (model, query, document), so that they may be
// cached, reused and de-duplicated per document; false for the listwise family.
bool rerank_scores_cacheable(std::string_view model);
// Whether the model may run the chain-conditioned final pass (the Qwen3 reranker
// family on the unit axis).
bool supports_chain_conditioned_pass(std::string_view model);
// Whether a raw provider score may enter any score cache: it is finite.
bool score_is_cacheable_value(double score);
// The [0, 1] model axis of one pool, same length and order; absent in, absent out.
// Out-of-range scores of a unit-axis model lose their evidence, with one warning
// per model leaf per process.
std::vector<std::optional<double>> normalize_rerank_pool(const std::vector<std::optional<double>>& scores,
                                                         std::string_view model = "");
// The evidence axis of one present rerank_norm: the norm itself up to the knee,
// then the sigmoid's tangent for unit-axis models, up to the logit 16.
double evidence_axis(double norm, std::string_view model);

namespace detail {
inline constexpr double EVIDENCE_AXIS_MIN_SLOPE = 0.03125;
inline const double EVIDENCE_AXIS_KNEE = 0.5 + std::sqrt(0.25 - EVIDENCE_AXIS_MIN_SLOPE);
inline const double EVIDENCE_AXIS_KNEE_LOGIT = std::log(EVIDENCE_AXIS_KNEE / (1.0 - EVIDENCE_AXIS_KNEE));
inline constexpr double EVIDENCE_AXIS_MAX_LOGIT = 16.0;

// The model's leaf: the part after the last "/" once trailing "/" are gone,
// lower-cased.
std::string model_leaf(std::string_view model);
bool reranker_needs_pool_normalization(std::string_view model);
// The registry of exactly calibrated models, by leaf.
const std::unordered_map<std::string, RerankScoreContract>& score_contracts();
}  // namespace detail

// ---- Lexical similarity ---------------------------------------------------------

// The Jaccard similarity of the two texts' sets of lower-cased character 2-grams
// (a one-character text is its own only element); 0.0 when either is empty. The
// chunk scorer's bigram channel and source profile scoring share it.
double jaccard_2gram(std::string_view text1, std::string_view text2);

// ---- Request-scope score cache and score fetch ---------------------------------

// The request-scope rerank cache: cache key (16 hex digits) to raw provider score.
// One per search call or remote run, shared by every stage of it, worker threads
// included; entries are only added or overwritten. Each operation is atomic.
class RerankCache {
 public:
  RerankCache() = default;
  RerankCache(const RerankCache&) = delete;
  RerankCache& operator=(const RerankCache&) = delete;

  std::optional<double> get(const std::string& key) const;
  // Stores the score and returns the entry it replaced, if any.
  std::optional<double> put(const std::string& key, double score);
  std::size_t size() const;
  // A copy of every entry, for a stage that works on a copy of the cache.
  std::unordered_map<std::string, double> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, double> scores_;
};

// Position in the caller's document list to raw score; unscored documents are
// missing.
using ScoreMap = std::map<std::size_t, double>;

// The reranker's query text: the query alone without a (non-blank) intent, else
// the sanitized intent and query in their own sections.
std::string build_rerank_query(const std::string& query, const std::optional<std::string>& intent = std::nullopt);
// The key of one (model, rerank query text, document) triple; the document is
// keyed by its wire text.
std::string build_rerank_cache_key(std::string_view model, std::string_view query, std::string_view content);
// Stores the raw scores that rows already carry under the query and intent they
// were computed with; returns how many entries were new or changed.
std::size_t seed_rerank_cache_from_results(const std::string& query, const SearchResultRefs& results,
                                           clients::Clients* clients, RerankCache* cache,
                                           const std::optional<std::string>& intent = std::nullopt);

struct FetchOptions {
  std::string model;
  // One of RERANK_SOURCES; anything else is a ValueError.
  std::string source;
  std::optional<rt::deadline::Deadline> absolute_deadline;
};

namespace detail {
// The question conditioned on the evidence the page already holds.
std::string chain_conditioned_query(const std::string& query, const std::vector<std::string>& evidence);
// The configured rerank model (untrimmed), or absent when rerank is unavailable.
std::optional<std::string> resolve_rerank_model(const clients::Clients* clients);
// Raw scores of `documents` (raw texts) against the built rerank query; absent
// when rerank is unavailable or the call failed.
std::optional<ScoreMap> fetch_rerank_scores(const std::string& rerank_query, const std::vector<std::string>& documents,
                                            clients::Clients* clients, RerankCache* cache,
                                            const FetchOptions& options);
}  // namespace detail

// ---- Remote rerank -------------------------------------------------------------

struct RemoteRerankOptions {
  std::string source = "finalize";
  // Unscored head rows make the whole rerank count as not run.
  bool require_complete_scores = false;
  std::optional<rt::deadline::Deadline> absolute_deadline;
};

// The list with its first top_k rows reordered by the cross-encoder (copies with
// rerank_score and rerank_norm stamped) and the rest behind them as they were,
// plus whether the rerank ran; when it did not, the caller's rows come back as
// they were.
std::pair<SearchResultRefs, bool> remote_rerank(const std::string& query, const SearchResultRefs& results,
                                                clients::Clients* clients, std::size_t top_k = 20,
                                                RerankCache* cache = nullptr,
                                                const std::optional<std::string>& intent = std::nullopt,
                                                const RemoteRerankOptions& options = {});

// ---- Window tail admission and final-window ordering ---------------------------

// Row identities that may not leave the page.
using RowIdentitySet = std::unordered_set<const SearchResult*>;

struct TailAdmission {
  std::vector<std::size_t> page;
  std::vector<std::size_t> admitted;
  std::vector<std::size_t> displaced;
};

namespace detail {
// Swaps at most two of the weakest unprotected page rows for tail candidates that
// score at least `margin` above them; admitted rows join the back of the page.
TailAdmission admit_window_tail(const std::vector<std::size_t>& page, const std::vector<std::size_t>& tail_candidates,
                                const std::map<std::size_t, double>& scores, const SearchResultRefs& ordered,
                                const RowIdentitySet& protected_rows, double margin);
// Brings `picks` onto the back of the page of `order`, evicting unprotected page
// rows from the bottom up; the evicted rows stand right below the page.
std::vector<std::size_t> promote_to_page(const std::vector<std::size_t>& order, const std::vector<std::size_t>& picks,
                                         std::size_t visible_top_k,
                                         const std::unordered_set<std::size_t>& protected_positions = {});
}  // namespace detail

// The window in the final model's order (`ce_order`, a permutation of positions),
// with the pipeline's own top half of the page and bridge-admitted rows reclaiming
// the back of the page. Returns the same records, each once.
SearchResultRefs order_final_window(const SearchResultRefs& results, const std::vector<std::size_t>& ce_order,
                                    std::optional<std::size_t> visible_top_k = std::nullopt);

// ---- Final rerank of the admitted window ---------------------------------------

struct FinalRerankOptions {
  std::optional<std::string> intent;
  std::optional<rt::deadline::Deadline> deadline_s;
  std::optional<std::size_t> visible_top_k;
  bool chain_conditioned = true;
};

// The window in its final order and the diagnostics map ("enabled", "model",
// "input_count", "reason", and "chain_conditioned" when that pass was considered).
// With a final model the rows are the input records; without one, the primary
// model's reranked copies. Failing model calls end in a reason, never an error.
std::pair<SearchResultRefs, nlohmann::ordered_json> final_rerank_results(const std::string& query,
                                                                         const SearchResultRefs& results,
                                                                         clients::Clients* clients,
                                                                         const FinalRerankOptions& options = {});

// ---- Chain tail admission -------------------------------------------------------

// Fast mode's bounded chain-conditioned pass: one call of the primary rerank model
// scores the unprotected back half of the page and up to CHAIN_TAIL_CANDIDATE_POOL
// rows below it under the question conditioned on the page's top row, and at most
// two page rows are swapped for rows from below at FAST_CHAIN_TAIL_MARGIN, the
// first top_k / 2 rows immune. Returns the rows and the diagnostics map
// ("enabled", "model", "candidates", "reason", and "admitted" / "displaced" paths
// after an admission). For every reason but "admitted" the rows are `results`
// unchanged; a failing call is "api_error", never an error. `deadline_s` bounds
// the call.
std::pair<SearchResultRefs, nlohmann::ordered_json> chain_tail_admission(
    const std::string& query, const SearchResultRefs& results, clients::Clients* clients, std::size_t top_k,
    const std::optional<rt::deadline::Deadline>& deadline_s = std::nullopt);

}  // namespace kavri::rerank

template <>
struct std::hash<kavri::rerank::RerankScoreContract> {
  std::size_t operator()(const kavri::rerank::RerankScoreContract& c) const noexcept;
};
