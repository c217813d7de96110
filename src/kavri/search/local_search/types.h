// Small data carriers for local no-index search.
//
// The retrieval plan record that every stage from planning to fusion passes
// around, the planner's result, the keyword set and the result of one merged
// ripgrep dispatch with the statistics of an independent plan scan, the prior
// lists fed to fusion, the hit records of the code and document rescues, the
// candidate annotator type, the two interfaces through which a search source
// serves admission and the late feedback stages, and the one predicate on plan
// names. Records are values: built once by their producer (the plan builders,
// the merged dispatch, the prior-list builders, the rescues) and only read
// afterwards, also across worker threads, so no lock guards them. Maps whose
// order readers rely on (plan order, match order of files) are lists of pairs.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/core/models/models.h"

namespace kavri::local_search::types {

// One retrieval rewrite used by the noindex pipeline.
struct NoIndexQueryPlan {
  std::string name;
  std::string query_text;
  // Priority order: fixed strings, or regular expressions when match_mode is "regex".
  std::vector<std::string> keywords;
  double semantic_weight = 0.0;
  // Exact per-keyword scores; absent when consumers derive weights themselves.
  std::optional<std::map<std::string, double>> kw_scores;
  std::string match_mode = "fixed";  // "fixed" or "regex"
  // Shared by every plan compiled from one extractor call: consumers that count
  // selections tell them apart by object identity, never by value.
  std::shared_ptr<const models::KeywordSelectionTrace> keyword_trace;
  // False for a correlated plan (a sentence group of a multi-ask request, the
  // auxiliary sparse-expansion plan): it adds files and disjoint windows but never
  // changes the query plan's dispatch, statistics or windows.
  bool independent_support = true;

  bool operator==(const NoIndexQueryPlan&) const = default;
};

// The keyword set of one merged ripgrep dispatch over all plans.
struct MergedKeywordSelection {
  std::vector<std::string> keywords;  // dispatch order
  // Plan name -> that plan's searched keywords, in plan order.
  std::vector<std::pair<std::string, std::vector<std::string>>> plan_keywords;
  std::int64_t merged_max = 0;  // per-file match limit of the merged scan
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
};

// DF and its matched-file population from an independent plan scan.
struct PlanLexicalStats {
  std::map<std::string, std::int64_t> doc_freqs;
  std::int64_t total_docs = 0;

  bool operator==(const PlanLexicalStats&) const = default;
};

using models::CandidateChunk;
using models::SearchResult;
using fast_search::RgMatch;
// Path -> line number -> line text, filled lazily.
using RgContextMap = std::shared_ptr<fast_search::RgContextStore>;
// A map that keeps insertion order.
template <class V>
using NamedList = std::vector<std::pair<std::string, V>>;

// Result of plan builder functions.
struct PlanBuildResult {
  std::vector<NoIndexQueryPlan> plans;
  std::vector<std::string> degrade_reasons;  // in the order they arose
  NamedList<std::int64_t> path_meta;         // counters of the planning path
  std::vector<std::string> code_hyde_phrases;
  std::optional<std::vector<double>> query_embedding;

  bool operator==(const PlanBuildResult&) const = default;
};

// The result of one merged ripgrep dispatch for a batch of plans.
struct RipgrepDispatchResult {
  NamedList<std::vector<RgMatch>> plan_matches_map;  // ripgrep's match order per plan
  NamedList<std::int64_t> kw_doc_freqs;              // distinct files per keyword
  RgContextMap ctx_map;
  std::int64_t total_files_searched = 0;
  nlohmann::ordered_json keyword_diagnostics = nlohmann::ordered_json::object();
  bool complete = true;    // the main scan was not cut by a deadline, budget or time-out
  bool truncated = false;  // a match budget cut the main scan's matches
  // The correlated plans' own scans, kept out of kw_doc_freqs and total_files_searched.
  std::optional<NamedList<PlanLexicalStats>> plan_lexical_stats;
  std::optional<std::int64_t> matched_population;
  std::optional<NamedList<RgContextMap>> plan_ctx_maps;
};

// One ranked input list of the fusion that is not a plan's list.
struct PriorRankList {
  std::vector<SearchResult> results;  // best first
  double weight = 0.0;
};

// One source-file candidate for the code-mode tail rescue.
struct CodeFileRescueHit {
  SearchResult result;
  double priority = 0.0;  // larger first within its channel
  std::string source;     // the rescue channel, e.g. "relation", "crash_frame"
  std::string source_file = "";
  std::string companion_file = "";

  bool operator==(const CodeFileRescueHit&) const = default;
};

// Literal query evidence carried by a code rescue hit.
struct CodeFileRescueEvidence {
  std::int64_t matches = 0;  // precise literal terms found in the file
  double coverage = 0.0;     // 0..1

  bool operator==(const CodeFileRescueEvidence&) const = default;
};

// One candidate document of the bridge-entity rescue.
struct DocBridgeRescueHit {
  SearchResult result;
  double priority = 0.0;
  std::string entity;
  std::int64_t cue_hits = 0;

  bool operator==(const DocBridgeRescueHit&) const = default;
};

// The candidate to keep (the same one or an annotated copy), or none to drop it.
// One annotator reaches plan materialization, the bridge rescue and the ultra
// feedback pass, so headers are declared once.
using CandidateAnnotator = std::function<std::optional<CandidateChunk>(const CandidateChunk& chunk)>;

// Path -> declared header.
using HeaderMap = NamedList<std::string>;

// Source fields available without IO, then validation of admitted files. A path
// missing from load_headers' result is rejected; one mapped to the empty header
// is accepted without a ranking field. `optional` marks reach beyond the
// committed candidate set: it is charged to the same budgets but never makes the
// request incomplete. admitted_headers is keyed by absolute path over every root
// and lane, leaving out files admitted with an empty header.
template <class A>
concept DocumentAdmission = requires(A& admission, const std::string& path, const std::vector<std::string>& paths,
                                     bool optional) {
  { admission.path_field(path) } -> std::convertible_to<std::string>;
  { admission.load_headers(paths, optional) } -> std::convertible_to<HeaderMap>;
  { admission.admitted_headers() } -> std::convertible_to<HeaderMap>;
};

// Source-owned acquisition and materialization used by feedback stages, which
// acquire files only through these operations.
template <class S>
concept LocalFeedbackSource = requires(S& source, const std::vector<NoIndexQueryPlan>& plans,
                                       const std::vector<RgMatch>& matches,
                                       const std::vector<std::string>& keywords, std::int64_t limit,
                                       double timeout_sec, const NamedList<double>& kw_weights) {
  { source.dispatch_ripgrep(plans, limit, limit, timeout_sec) } -> std::convertible_to<RipgrepDispatchResult>;
  {
    source.build_chunks(matches, keywords, limit, limit, kw_weights)
  } -> std::convertible_to<std::vector<CandidateChunk>>;
};

// Whether a plan is one sentence group of a multi-ask request.
bool is_query_operand_plan(std::string_view name) noexcept;

}  // namespace kavri::local_search::types
