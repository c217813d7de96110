// The bridge: the second hop of a multi-hop question, shared by local search and
// the internal-source search.
//
// A hop-2 document is tied to the question only through an entity that a hop-1
// row of the page names, so it is found only by searching for that entity. This
// module owns every step of that hop that does not depend on how the corpus is
// reached, in calling order:
//   bridge_term_pool        orders extracted entity terms (best first), drops exact
//                           duplicates and folds surface variants of one entity
//                           ("Navy SEALs", "United States Navy SEALs") into one seat;
//   choose_bridge_terms     picks the terms to search, vetoing dead and flooding
//                           terms by document frequency when the backend counts it;
//   (retrieval stays with the caller: one ripgrep scan locally, one upstream call
//    per term for an internal source)
//   admit_bridge_rows       scores each term's rows with the cross-encoder against
//                           the question conditioned on the evidence line the term
//                           came from, and admits rows with positive evidence;
//   merge_bridge_admissions seats admitted rows in free page slots and lets them
//                           replace at most a few measured tail rows they beat by
//                           the reranker's margin, never touching the page head.
// Budgets, the scorer and the reranker margin are arguments: each caller owns and
// calibrates its own, and the BRIDGE_* constants are only their defaults.
//
// Callers: the normal-mode bridge pass of local search (local_search/normal_bridge)
// runs all four steps; the internal-source bridge planning builds its pool and
// choice here, and the remote pipeline's bridge step admits and merges with the
// last two. Everything runs on the caller's thread except the admission's group
// scoring, which uses a thread pool of its own for one call when two or more term
// groups are funded; nothing here keeps state or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/core/models/models.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::bridge_chain {

using local_search::feedback::FeedbackKeyword;
using models::SearchResult;

// ---- Module constants (argument defaults) ----------------------------------------

inline constexpr std::int64_t BRIDGE_TERM_POOL = 16;
inline constexpr std::int64_t BRIDGE_MAX_TERMS = 8;
inline constexpr std::int64_t BRIDGE_TERM_MAX_DF = 30;
inline constexpr std::int64_t BRIDGE_MAX_CE_DOCS_PER_TERM = 12;
inline constexpr std::int64_t BRIDGE_MAX_CE_DOCS = 48;
inline constexpr double BRIDGE_SEED_EVIDENCE_W = 0.35;
inline constexpr std::int64_t BRIDGE_MAX_ADMISSIONS = 4;
inline constexpr std::int64_t BRIDGE_CE_GROUP_CONCURRENCY = 3;
inline constexpr std::int64_t BRIDGE_MAX_EVICTIONS = 2;
inline constexpr double BRIDGE_LISTWISE_EVICTION_MARGIN = 0.1;
// Thread name of the admission's scoring workers (the kernel keeps 15 bytes).
inline constexpr std::string_view BRIDGE_CE_THREAD_NAME = "kavri-bridge-ce";

// Tokens ignored when surface variants are clustered.
const std::set<std::string, std::less<>>& CLUSTER_STOP_TOKENS();

// ---- Term pool and choice ------------------------------------------------------------

// Seed-row identity (file path, or an internal source's canonical id) -> the best
// first-pass cross-encoder score of that row; a missing identity counts as 0.0.
using SeedEvidence = std::map<std::string, double, std::less<>>;

// The surface-form key of one pool key: the last content token as head and the set
// of all content tokens ([a-z0-9] runs, stop tokens and single characters left
// out); ("", {}) when there is none.
std::pair<std::string, std::set<std::string>> cluster_key(std::string_view normalized_term);

// The pool key of a term: whitespace runs collapsed, ends trimmed, case-folded.
std::string pool_key(std::string_view term);

struct PoolOptions {
  std::int64_t pool_size = BRIDGE_TERM_POOL;
  double evidence_weight = BRIDGE_SEED_EVIDENCE_W;
  // True drops the term; a dropped term takes no cluster seat.
  std::function<bool(const FeedbackKeyword&)> skip;
};

// At most pool_size terms of `items` (extractor order), best first: exact
// duplicates dropped before the stable sort by score + weight x best seed
// evidence, then surface variants of an already seated entity dropped. Errors of
// `skip` reach the caller.
std::vector<FeedbackKeyword> bridge_term_pool(const std::vector<FeedbackKeyword>& items,
                                              const SeedEvidence& seed_evidence, const PoolOptions& options = {});

// A term's document frequency in the corpus the hop searches.
using DocFreqFn = std::function<std::int64_t(const std::string& term)>;

struct ChoiceOptions {
  std::int64_t max_terms = BRIDGE_MAX_TERMS;
  std::int64_t max_df = BRIDGE_TERM_MAX_DF;
};

// The chosen terms in pool order and the choice meta. Without doc_freq: the head
// of the pool and an empty meta. With it: "term_pool" (one {"term", "kind", "df",
// "status"} entry per pool term) and, when the veto left nothing, the fallback to
// every term with matches and "df_fallback" ("all_flooders" or
// "no_retrievable_terms").
std::pair<std::vector<FeedbackKeyword>, nlohmann::ordered_json> choose_bridge_terms(
    const std::vector<FeedbackKeyword>& pool, const DocFreqFn& doc_freq, const ChoiceOptions& options = {});

// ---- Chain-conditioned admission -------------------------------------------------------

// The rows retrieval found for one bridge term, in the caller's review order, with
// the first-round text the term was taken from.
struct BridgeGroup {
  std::string term;
  std::string snippet;
  std::vector<SearchResult> rows;
};

// How admission calls its scorer, once per funded group.
struct ScorerCall {
  std::size_t top_k = 0;  // the number of probe rows
  rerank::RerankCache* cache = nullptr;
  std::string source = "normal_bridge";
  bool require_complete_scores = true;
};

// The scorer: (conditioned query, probe rows, clients, call) -> (scored rows, whether
// every probe row got its conditioned score in rerank_score).
using BridgeScorer = std::function<std::pair<std::vector<SearchResult>, bool>(
    const std::string& query, const std::vector<SearchResult>& rows, clients::Clients* clients, const ScorerCall& call)>;

// The standard scorer: remote_rerank of the rerank layer (which also stamps
// rerank_norm), with no deadline of its own.
BridgeScorer remote_rerank_scorer();

// "[QUESTION] <query>\n[EVIDENCE SO FAR] <stripped snippet, or the term>\n[MISSING] <term>".
std::string conditioned_query(const std::string& query, const std::string& term, const std::string& snippet);

struct AdmissionOptions {
  BridgeScorer rerank;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  // Absolute, in seconds on the monotonic (steady) clock; none: no deadline.
  std::optional<double> deadline_s;
  // Which rows count as one document; at most one row per value is admitted.
  std::function<std::string(const SearchResult&)> identity;
  std::int64_t per_term = BRIDGE_MAX_CE_DOCS_PER_TERM;
  std::int64_t total = BRIDGE_MAX_CE_DOCS;
  std::int64_t max_admissions = BRIDGE_MAX_ADMISSIONS;
};

// The admitted rows (highest conditioned score first, one per identity, at most
// max_admissions) and the admission meta: "groups", "scored", "floor",
// "incomplete_groups", "unfunded_groups", "rejected_sample". A passed deadline
// scores nothing; a group whose scores came back incomplete contributes nothing. An
// error of the scorer propagates after every running group has finished.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> admit_bridge_rows(const std::string& query,
                                                                               const std::vector<BridgeGroup>& groups,
                                                                               const AdmissionOptions& options);

// ---- Bounded page merge ----------------------------------------------------------------

// The margin a bridge row must beat an evictee by: BRIDGE_LISTWISE_EVICTION_MARGIN
// for a reranker whose scores are batch-relative, 0.0 for a pointwise one or none.
double eviction_margin(const std::optional<std::string>& model);

struct MergeOptions {
  std::int64_t top_k = 0;
  // Whether the cross-encoder ever scored the row; an unmeasured row is never evicted.
  std::function<bool(const SearchResult&)> measured;
  double eviction_margin = BRIDGE_LISTWISE_EVICTION_MARGIN;
  std::int64_t max_evictions = BRIDGE_MAX_EVICTIONS;
};

// The page (at most top_k rows) with admitted rows not yet on it seated in free
// slots and then swapped for the weakest measured tail rows they beat by the
// margin, and the merge meta: "queued", "filled", "evictions", and, when not
// empty, "blocked_evictions" and "protected_unmeasured". Placed rows are copies
// with bridge_admitted set; the inputs are never changed.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> merge_bridge_admissions(
    const std::vector<SearchResult>& first_round_results, const std::vector<SearchResult>& admitted,
    const MergeOptions& options);

}  // namespace kavri::bridge_chain
