// The normal-mode bridge second pass: a deterministic second hop inside the first
// round of a local document search.
//
// A hop-2 document of a multi-hop question shares no words with the question; it
// is reached through an entity that a first-round row names. The pass reads such
// entities out of the first-round page with pseudo-relevance feedback, orders them
// into a bridge-term pool (bridge_chain), searches the corpus for all of them in
// one ripgrep scan through the root's own source (which also counts each term's
// document frequency for the term choice's veto), builds candidate windows of the
// files that are not yet on the page, groups them by the rarest chosen term they
// carry, lets the cross-encoder score each group against the question conditioned
// on the evidence line of its term, and merges the admitted rows into free seats
// and at most two measured tail seats of the page. It never re-sorts, re-scores or
// re-fuses a first-round row, calls no language model, and changes no shared
// state; a pass that cannot act returns no page and names its reason in the meta.
//
// Caller: the local search pipeline driver, once per root search of a document
// search in "normal" or "ultra" mode (noindex_normal_bridge_enabled), right after
// the first round's page is final; it stores the meta under "normal_bridge" and
// continues with the returned page when there is one. The feedback pieces the pass
// calls belong to local_search/feedback and are handed in as FeedbackStages; the
// source is any LocalFeedbackSource, taken through bridge_source.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/bridge_chain/bridge_chain.h"
#include "kavri/llm/clients/clients.h"
#include "kavri/config/sections.h"
#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/llm/rerank/rerank.h"

namespace kavri::local_search::normal_bridge {

using models::CandidateChunk;
using models::SearchResult;
using types::NamedList;
using types::NoIndexQueryPlan;
using types::RgMatch;

// ---- Module constants (bound to the shared bridge defaults) ------------------------

inline constexpr std::int64_t NORMAL_BRIDGE_TERM_POOL = bridge_chain::BRIDGE_TERM_POOL;
inline constexpr std::int64_t NORMAL_BRIDGE_MAX_TERMS = bridge_chain::BRIDGE_MAX_TERMS;
inline constexpr std::int64_t NORMAL_BRIDGE_TERM_MAX_DF = bridge_chain::BRIDGE_TERM_MAX_DF;
inline constexpr std::int64_t NORMAL_BRIDGE_MAX_CE_DOCS_PER_TERM = bridge_chain::BRIDGE_MAX_CE_DOCS_PER_TERM;
inline constexpr std::int64_t NORMAL_BRIDGE_MAX_CE_DOCS = bridge_chain::BRIDGE_MAX_CE_DOCS;
inline constexpr double NORMAL_BRIDGE_SEED_EVIDENCE_W = bridge_chain::BRIDGE_SEED_EVIDENCE_W;
inline constexpr std::int64_t NORMAL_BRIDGE_MAX_ADMISSIONS = bridge_chain::BRIDGE_MAX_ADMISSIONS;
inline constexpr std::int64_t NORMAL_BRIDGE_MAX_EVICTIONS = bridge_chain::BRIDGE_MAX_EVICTIONS;

inline constexpr std::string_view NORMAL_BRIDGE_PLAN = "normal_bridge";
inline constexpr double NORMAL_BRIDGE_SEMANTIC_WEIGHT = 0.18;
inline constexpr std::int64_t NORMAL_BRIDGE_RAW_MAX_MATCHES = 120;
inline constexpr double NORMAL_BRIDGE_SCAN_TIMEOUT_DEFAULT_S = 30.0;
inline constexpr double NORMAL_BRIDGE_SCAN_TIMEOUT_MIN_S = 0.1;
inline constexpr std::size_t NORMAL_BRIDGE_CANDIDATE_TERMS_SAMPLE = 16;
inline constexpr std::size_t NORMAL_BRIDGE_SNIPPET_CHARS = 160;
inline constexpr std::int64_t NORMAL_BRIDGE_FRESH_FILES_SAMPLE = 12;

// ---- Seams --------------------------------------------------------------------------

// The pseudo-relevance feedback operations the pass calls, wired by the driver to
// local_search/feedback. With any of them missing the feedback branch counts as
// absent: the pass ends after its gates with "no_feedback_terms" and no page.
struct FeedbackStages {
  // _feedback_seeds_from_results(results, top_k)
  std::function<std::vector<feedback::FeedbackSeed>(const std::vector<SearchResult>& results, std::int64_t top_k)>
      seeds_from_results;
  // extract_feedback_keywords(query, seeds, original_keywords, runtime_broad_keywords, max_terms)
  std::function<feedback::FeedbackExtractionResult(
      const std::string& query, const std::vector<feedback::FeedbackSeed>& seeds,
      const std::set<std::string>& original_keywords, const std::set<std::string>& runtime_broad_keywords,
      int max_terms)>
      extract;
  // feedback_trace_payload(result): a JSON object
  std::function<nlohmann::ordered_json(const feedback::FeedbackExtractionResult& result)> trace_payload;
  // _ultra_feedback_entity_terms(items)
  std::function<std::vector<feedback::FeedbackKeyword>(const std::vector<feedback::FeedbackKeyword>& items)>
      entity_terms;
  // _ultra_feedback_doc_freq(doc_freqs, term)
  std::function<std::optional<std::int64_t>(const NamedList<std::int64_t>& doc_freqs, const std::string& term)>
      doc_freq;
  // _search_config_float(config, name, default, minimum)
  std::function<double(const config::Config& config, std::string_view name, double default_value, double minimum)>
      search_config_float;
  // _feedback_second_pass_limits(config): (file budget, chunk budget)
  std::function<std::pair<std::int64_t, std::int64_t>(const config::Config& config)> second_pass_limits;

  bool complete() const noexcept {
    return seeds_from_results && extract && trace_payload && entity_terms && doc_freq && search_config_float &&
           second_pass_limits;
  }
};

// The feedback operations of local_search/feedback and local_search/feedback_stage,
// bound for the pass; callers that do not hand in their own get these.
FeedbackStages default_feedback_stages();

// The source-owned acquisition and materialization the pass may use, and nothing
// else: one merged dispatch and windowed chunk building.
struct BridgeSource {
  std::function<types::RipgrepDispatchResult(const std::vector<NoIndexQueryPlan>& plans,
                                             std::int64_t raw_nlp_max_matches, std::int64_t raw_other_max_matches,
                                             double timeout_sec)>
      dispatch_ripgrep;
  std::function<std::vector<CandidateChunk>(const std::vector<RgMatch>& matches,
                                            const std::vector<std::string>& keywords,
                                            std::int64_t max_candidate_files, std::int64_t max_candidate_chunks,
                                            const NamedList<double>& kw_weights)>
      build_chunks;
};

// The BridgeSource of a root's source; `source` must outlive it.
template <types::LocalFeedbackSource S>
BridgeSource bridge_source(S& source) {
  BridgeSource out;
  out.dispatch_ripgrep = [&source](const std::vector<NoIndexQueryPlan>& plans, std::int64_t nlp, std::int64_t other,
                                   double timeout_sec) { return source.dispatch_ripgrep(plans, nlp, other, timeout_sec); };
  out.build_chunks = [&source](const std::vector<RgMatch>& matches, const std::vector<std::string>& keywords,
                               std::int64_t files, std::int64_t chunks, const NamedList<double>& kw_weights) {
    return source.build_chunks(matches, keywords, files, chunks, kw_weights);
  };
  return out;
}

// ---- The pass -----------------------------------------------------------------------

// Whether the first round runs the pass: "normal" or "ultra" mode, not a code
// search, and the search section's switch on.
bool noindex_normal_bridge_enabled(std::string_view mode, const config::Config& config, bool code_mode);

// Whether the row carries a cross-encoder measurement: false only for a row the
// document-bridge rescue built straight from a file ("bridge_rescue"), whose 0.0 is
// no score. The sign of a score never decides.
bool has_ce_measurement(const SearchResult& result);

struct NormalBridgeArgs {
  std::string query;
  std::vector<SearchResult> first_round_results;  // the finalized first-round page, best first
  std::vector<NoIndexQueryPlan> plans;            // only their keywords are read
  config::Config config;
  clients::Clients* clients = nullptr;
  BridgeSource source;
  std::int64_t total_docs = 0;
  bool use_rerank = false;
  rerank::RerankCache* rerank_cache = nullptr;
  // The first round's keyword diagnostics; none when absent.
  std::optional<nlohmann::ordered_json> keyword_diagnostics;
  std::int64_t top_k = 0;
  // Absolute, on rg_status::monotonic_now's clock; none: no deadline.
  std::optional<double> deadline_s;
  // Leading rows the caller shows; none when the whole page counts.
  std::optional<std::int64_t> visible_prefix_top_k;
  FeedbackStages feedback = default_feedback_stages();
};

struct NormalBridgeOutcome {
  // None when the pass changed nothing; the caller keeps its page then.
  std::optional<std::vector<SearchResult>> page;
  // Always; "skip_reason" is null exactly when a page is returned.
  nlohmann::ordered_json meta;
};

// Runs the pass. Errors of a callee (extraction, scan, file selection, chunk
// building, admission, merge) reach the caller; skip reasons are diagnostics only.
NormalBridgeOutcome run_normal_bridge_second_pass(const NormalBridgeArgs& args);

namespace detail {
// The admission's term groups: each fresh candidate joins the group of the chosen
// term with the smallest df that its window carries (the first term when none),
// rows sorted by lexical score, highest first, ties in candidate order.
std::vector<bridge_chain::BridgeGroup> group_candidates(const std::vector<CandidateChunk>& fresh,
                                                        const std::vector<std::string>& feedback_terms,
                                                        const std::function<std::int64_t(const std::string&)>& df,
                                                        const std::vector<std::pair<std::string, std::string>>& snippets);
}  // namespace detail

}  // namespace kavri::local_search::normal_bridge
