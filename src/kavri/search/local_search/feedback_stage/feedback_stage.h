// The feedback stage of local search: the policy around round 2 of ultra mode.
//
// The local search driver asks this module, in request order: whether round 2 runs
// (noindex_ultra_feedback_enabled), how large the first finalized page and the seed
// window are (ultra_first_round_top_k, ultra_feedback_seed_top_k) and how far the
// second pass may grow (feedback_second_pass_limits, with the tolerant setting
// readers search_config_float and search_config_int). It turns the seed page into
// feedback seeds (feedback_seeds_from_results) for the extraction of
// local_search/feedback and records every result list of the round as a stage
// payload (feedback_stage_payload). From the extraction it keeps the entity terms
// (ultra_feedback_entity_terms), spreads the exploration overflow over evidence
// files (diversify_terms_by_source), reports the query-anchored bridge terms and
// the second-pass phrases (ultra_feedback_bridge_terms,
// ultra_feedback_second_pass_query_phrases) and the keyword detail rows
// (ultra_feedback_keyword_details). After the second pass, the one-hop chain probe
// (ultra_feedback_chain_probe) extracts fresh entity terms from the admitted
// passages and scans for them once, under what is left of the budget, through the
// request's feedback source; and visible-page fusion (ultra_feedback_visible_fusion)
// merges the round-2 page into the visible page behind a protected head. Results
// are compared by their head anchors (feedback_head_anchors and its overlap).
//
// Callers: the local search pipeline driver (ultra mode), and the normal-mode bridge
// pass for the seeds, the entity filter, the document-frequency lookup and the
// second-pass budgets. The module only decides: files are acquired and chunked by
// the caller's source, through the two operations of types::LocalFeedbackSource.
// Nothing here keeps state, starts a thread or takes a lock; the only wait is the
// chain probe's one scan, bounded by its time-out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/config/settings.h"
#include "kavri/search/local_search/feedback/feedback.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/core/retrieval_limits.h"
#include "kavri/rt/re.h"

namespace kavri::local_search::feedback_stage {

using feedback::FeedbackKeyword;
using feedback::FeedbackSeed;
using models::CandidateChunk;
using models::SearchResult;
using types::NamedList;

// ---- Constants ------------------------------------------------------------------

inline constexpr int ULTRA_FEEDBACK_COMPLEX_QUERY_SEED_TOP_K = 20;
inline constexpr int FINAL_RERANK_WINDOW_MULTIPLIER = 2;
inline constexpr int ULTRA_FEEDBACK_RRF_K = 20;
inline constexpr int ULTRA_FEEDBACK_PROTECTED_HEAD = 2;
inline constexpr int ULTRA_FEEDBACK_PROMOTION_WINDOW = 5;
inline constexpr int ULTRA_FEEDBACK_MAX_PROMOTIONS = 2;
inline constexpr double ULTRA_FEEDBACK_RANK2_RERANK_MARGIN = 0.15;
inline constexpr double ULTRA_FEEDBACK_RANK2_SCORE_SLACK = 0.05;
inline constexpr double ULTRA_FEEDBACK_PROMOTION_SCORE_SLACK = 0.08;
inline constexpr double ULTRA_FEEDBACK_PROMOTION_RERANK_SLACK = 0.1;
inline constexpr double ULTRA_FEEDBACK_BRIDGE_PROMOTION_SCORE_SLACK = 0.2;
inline constexpr double ULTRA_FEEDBACK_BRIDGE_PROMOTION_RERANK_SLACK = 0.15;
inline constexpr int ULTRA_FEEDBACK_BRIDGE_TERM_MAX_TERMS = 6;
inline constexpr int ULTRA_FEEDBACK_BRIDGE_TERM_MAX_SOURCE_RANK = 4;
inline constexpr int ULTRA_FEEDBACK_BRIDGE_QUERY_PHRASE_LIMIT = 3;
inline constexpr int ULTRA_CHAIN_PROBE_MAX_SEEDS = 8;
inline constexpr int ULTRA_CHAIN_PROBE_MAX_TERMS = 4;
inline constexpr int ULTRA_CHAIN_PROBE_MAX_FILES = 12;
inline constexpr int ULTRA_CHAIN_PROBE_MAX_CHUNKS = 16;
inline constexpr double ULTRA_CHAIN_PROBE_TIMEOUT_S = 6.0;
inline constexpr double ULTRA_CHAIN_PROBE_MIN_BUDGET_S = 2.0;
// Ranked files the driver keeps ahead of the probe files when it splices them in.
inline constexpr int ULTRA_CHAIN_PROBE_ADMISSION_SPLICE = 8;

using KeySet = std::set<std::string, std::less<>>;
const KeySet& FEEDBACK_BROAD_HEAD_ANCHORS();
const KeySet& FEEDBACK_ANCHOR_TOKEN_STOPWORDS();
const KeySet& ULTRA_FEEDBACK_BRIDGE_TERM_KINDS();
const KeySet& ULTRA_FEEDBACK_QUERY_ANCHOR_SKIP();

// ---- Settings and windows ---------------------------------------------------------

// Whether round 2 is requested: always in "ultra", in "normal" only with the search
// setting noindex_ultra_feedback_enabled, never otherwise.
bool noindex_ultra_feedback_enabled(std::string_view mode, const config::Config& config);
int ultra_feedback_complex_query_marker_count(std::string_view query);
// The number of finalized round-1 results that become seeds.
int ultra_feedback_seed_top_k(std::string_view query, const config::Config& config, int visible_top_k);
// The size of the first finalized page (settings: the request's model settings, or null).
int ultra_first_round_top_k(std::string_view mode, const config::Settings* settings, int top_k, bool code_mode);
// Tolerant readers of a numeric search setting: a missing, unconvertible or
// out-of-range value (for the float reader also a non-finite one) gives the default.
double search_config_float(const config::Config& config, std::string_view name, double default_value,
                           double minimum = 0.0);
std::int64_t search_config_int(const config::Config& config, std::string_view name, std::int64_t default_value,
                               std::int64_t minimum = 1, std::optional<std::int64_t> maximum = std::nullopt);
// (file budget, chunk budget) of a feedback second pass.
std::pair<std::int64_t, std::int64_t> feedback_second_pass_limits(const config::Config& config);

// ---- Seeds and stage payloads -------------------------------------------------------

std::vector<FeedbackSeed> feedback_seeds_from_results(const std::vector<SearchResult>& results, std::size_t top_k);
// {"result_count", "files", "rows"} of one result list of the round.
nlohmann::ordered_json feedback_stage_payload(const std::vector<SearchResult>& results, std::size_t top_k,
                                              const std::string& reason);

// ---- Head anchors -------------------------------------------------------------------

std::set<std::string> feedback_anchor_tokens(std::string_view anchor);
bool feedback_anchors_match(std::string_view head_anchor, std::string_view candidate_anchor);
// The case-folded capitalized phrases of a row's title, header and content.
std::set<std::string> feedback_head_anchors(const SearchResult& result);
int feedback_head_anchor_overlap(const SearchResult& head, const SearchResult& candidate);

// ---- Entity terms, bridge terms and second-pass phrases -------------------------------

std::vector<FeedbackKeyword> ultra_feedback_entity_terms(const std::vector<FeedbackKeyword>& items);
std::vector<FeedbackKeyword> diversify_terms_by_source(const std::vector<FeedbackKeyword>& items, int per_source_cap,
                                                       int max_terms);
std::vector<std::set<std::string>> ultra_feedback_query_anchor_token_sets(std::string_view query);
// Candidates that tie a query anchor to new wording; reported and used as scoring
// phrases only, never searched.
std::vector<FeedbackKeyword> ultra_feedback_bridge_terms(std::string_view query,
                                                         const std::vector<FeedbackKeyword>& candidates,
                                                         const std::vector<FeedbackKeyword>& selected,
                                                         const std::set<std::string>& original_keywords);
std::vector<std::string> ultra_feedback_second_pass_query_phrases(const std::vector<std::string>& base_phrases,
                                                                  const std::vector<FeedbackKeyword>& bridge_terms);

// ---- Keyword details and document frequency ---------------------------------------------

// Keyword -> number of documents holding it, as a feedback dispatch reports it.
using DocFreqMap = NamedList<std::int64_t>;

// The twelve-key row of one keyword; with a corpus count for its term, "df" and
// "probe_hits" both hold that count.
nlohmann::ordered_json ultra_feedback_keyword_detail(const FeedbackKeyword& item,
                                                     const DocFreqMap* corpus_doc_freqs = nullptr);
nlohmann::ordered_json ultra_feedback_keyword_details(const std::vector<FeedbackKeyword>& items,
                                                      const DocFreqMap* corpus_doc_freqs = nullptr);
// The count of a term (any letter case or whitespace), never negative; none when
// the map is empty or holds no matching key.
std::optional<std::int64_t> ultra_feedback_doc_freq(const DocFreqMap& doc_freqs, std::string_view term);

// ---- One-hop chain probe -------------------------------------------------------------------

// The two operations of the request's feedback source, type-erased.
struct FeedbackSourceOps {
  std::function<types::RipgrepDispatchResult(const std::vector<types::NoIndexQueryPlan>& plans,
                                             std::int64_t raw_nlp_max_matches, std::int64_t raw_other_max_matches,
                                             double timeout_sec)>
      dispatch_ripgrep;
  std::function<std::vector<CandidateChunk>(const std::vector<types::RgMatch>& matches,
                                            const std::vector<std::string>& keywords,
                                            std::int64_t max_candidate_files, std::int64_t max_candidate_chunks,
                                            const NamedList<double>& kw_weights)>
      build_chunks;
};

template <types::LocalFeedbackSource S>
FeedbackSourceOps feedback_source_ops(S& source) {
  FeedbackSourceOps ops;
  ops.dispatch_ripgrep = [&source](const std::vector<types::NoIndexQueryPlan>& plans, std::int64_t nlp,
                                   std::int64_t other, double timeout) {
    return types::RipgrepDispatchResult(source.dispatch_ripgrep(plans, nlp, other, timeout));
  };
  ops.build_chunks = [&source](const std::vector<types::RgMatch>& matches, const std::vector<std::string>& keywords,
                               std::int64_t files, std::int64_t chunks, const NamedList<double>& weights) {
    return std::vector<CandidateChunk>(source.build_chunks(matches, keywords, files, chunks, weights));
  };
  return ops;
}

struct ChainProbeOutcome {
  std::vector<std::string> terms;          // probe order
  nlohmann::ordered_json term_details;     // one detail row per term, kind "chain_probe:<kind>"
  std::vector<CandidateChunk> candidates;  // chunks of the probe's selected files
  std::vector<std::string> file_order;     // display keys of the selected files, each once
  nlohmann::ordered_json meta;             // {"seeds", "terms", "matches", "candidates", "skip_reason"}
};

struct ChainProbeArgs {
  std::set<std::string> original_keywords;
  std::set<std::string> runtime_broad_keywords;
  // Seconds left before the feedback deadline; none when the request is unbounded.
  std::optional<double> budget_remaining_s;
  std::int64_t total_docs = 0;
  // Match path -> the display path that keys the driver's file ranking.
  std::function<std::string(const std::string& path)> display_key;
  // The first round's exploration overflow, searched before the fresh entities.
  std::vector<FeedbackKeyword> extra_terms;
};

// Fresh entity terms of the second-pass admission rows, scanned for once. Every
// shortfall ends in an empty outcome with its reason in meta["skip_reason"]; an
// error of the source or the file selection reaches the caller.
ChainProbeOutcome ultra_feedback_chain_probe(std::string_view query, const std::vector<SearchResult>& admission_results,
                                             const FeedbackSourceOps& source, const ChainProbeArgs& args);

template <types::LocalFeedbackSource S>
ChainProbeOutcome ultra_feedback_chain_probe(std::string_view query, const std::vector<SearchResult>& admission_results,
                                             S& source, const ChainProbeArgs& args) {
  return ultra_feedback_chain_probe(query, admission_results, feedback_source_ops(source), args);
}

// ---- Visible-page fusion ---------------------------------------------------------------------

// The visible page from the first-round page and the round-2 page (both in rank
// order, only their first top_k rows read), with its diagnostics.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> ultra_feedback_visible_fusion(
    const std::vector<SearchResult>& first_round_results, const std::vector<SearchResult>& ultra_results, int top_k);

namespace detail {

// A capitalized word and up to four further capitalized words or connectors: the
// shape of a head anchor, in result rows and in the query alike.
const rt::re::Pattern& feedback_head_anchor_re();

// The value of a named search setting, or none when the section has no such field.
std::optional<nlohmann::ordered_json> search_setting(const config::Config& config, std::string_view name);
// The conversions behind the tolerant readers, on a raw setting value.
double float_setting(const nlohmann::ordered_json& raw, double default_value, double minimum);
std::int64_t int_setting(const nlohmann::ordered_json& raw, std::int64_t default_value, std::int64_t minimum,
                         std::optional<std::int64_t> maximum);

}  // namespace detail
}  // namespace kavri::local_search::feedback_stage
