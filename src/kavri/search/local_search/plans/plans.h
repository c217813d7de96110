// Plan construction for local no-index search.
//
// The planner turns one request into its ordered retrieval plans
// (types::NoIndexQueryPlan) inside one types::PlanBuildResult. This header holds
// the planner's vocabulary (every plan name, weight, path-metadata key, degrade
// reason and cache-accounting reason it publishes, the limits and compiled
// expressions, the process-wide planning semaphore) and the deterministic plan
// builders that need no model: the pure grep result, the fail-open plan set, the
// extra, code-literal, code-hypothetical and CJK anchor appenders, the sentence
// group operand plans, the skill literal terms, the keyword trace narrowing and the
// generated-plan keyword filter every builder runs last. The fast-mode builder and
// the generated-keyword scoring and autocut are here too; the normal-mode builder,
// the model channels and the deadline-bounded planning runtime live in builders.h.
//
// Callers: local search's root planner and the plan entry call the builders; search
// orchestration freezes one build for several roots (prepare_query_plan) and each
// root compiles it (compile_prepared_query_plan); the web pipeline and internal
// sources use deterministic_lexical_terms and query_segments.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/text/query_shape.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::plans {

using models::KEYWORD_TRACE_SELECTED_SAMPLE_CAP;
using models::QUERY_KEYWORD_DROPPED_SAMPLE_CAP;
using types::is_query_operand_plan;
using types::NoIndexQueryPlan;
using types::PlanBuildResult;
using StopwordSetRef = std::shared_ptr<const nlp::StopwordSet>;  // null: absent
using TraceRef = std::shared_ptr<const models::KeywordSelectionTrace>;  // null: absent
using PathMeta = types::NamedList<std::int64_t>;
using ScoreMap = std::map<std::string, double>;
using ExtraTerms = std::optional<std::vector<std::string>>;

// ---- Plan names --------------------------------------------------------------
// Compared exactly and case-sensitively. Indexed families take a decimal index:
// expand_, subquery_, qmd_lex_ and skill_capability_ count from 0, query_operand_
// from 1; at most three plans of each model family, at most four operand plans.
namespace plan_names {
inline constexpr std::string_view NLP = "nlp";
inline constexpr std::string_view GREP_LITERAL = "grep_literal";
inline constexpr std::string_view GREP_REGEX = "grep_regex";
inline constexpr std::string_view EXTRA = "extra";
inline constexpr std::string_view QUERY_ANCHORS = "query_anchors";
inline constexpr std::string_view CODE_LITERALS = "code_literals";
inline constexpr std::string_view QUERY_OPERAND_PREFIX = "query_operand_";
inline constexpr std::string_view CODE_HYDE = "code_hyde";
inline constexpr std::string_view REASONING = "reasoning";
inline constexpr std::string_view PHRASES = "phrases";
inline constexpr std::string_view HYDE = "hyde";
inline constexpr std::string_view EXPAND_PREFIX = "expand_";
inline constexpr std::string_view SUBQUERY_PREFIX = "subquery_";
inline constexpr std::string_view ENGLISH = "english";
inline constexpr std::string_view SKILL_CAPABILITY_PREFIX = "skill_capability_";
inline constexpr std::string_view QMD_LEX_PREFIX = "qmd_lex_";
// Given by later stages of local search to plans of their own; never by the planner.
inline constexpr std::string_view SPARSE = "sparse";
inline constexpr std::string_view NORMAL_BRIDGE = "normal_bridge";
inline constexpr std::string_view ULTRA_FEEDBACK = "ultra_feedback";
inline constexpr std::string_view ULTRA_CHAIN_PROBE = "ultra_chain_probe";
}  // namespace plan_names

// prefix + decimal index without leading zeros: indexed_plan_name("expand_", 0).
std::string indexed_plan_name(std::string_view prefix, std::size_t index);

// ---- Path-metadata keys ------------------------------------------------------
namespace path_meta_keys {
inline constexpr std::string_view NLP_KEYWORDS = "nlp_keywords";
inline constexpr std::string_view GREP_KEYWORDS = "grep_keywords";
inline constexpr std::string_view REASONING_KEYWORDS = "reasoning_keywords";
inline constexpr std::string_view SKILL_CAPABILITY_KEYWORDS = "skill_capability_keywords";
inline constexpr std::string_view PHRASES_KEYWORDS = "phrases_keywords";
inline constexpr std::string_view QMD_LEX_KEYWORDS = "qmd_lex_keywords";
inline constexpr std::string_view HYDE_KEYWORDS = "hyde_keywords";
inline constexpr std::string_view CODE_HYDE_KEYWORDS = "code_hyde_keywords";
inline constexpr std::string_view ENGLISH_KEYWORDS = "english_keywords";
inline constexpr std::string_view EXPAND_PATHS = "expand_paths";
inline constexpr std::string_view EXPAND_KEYWORDS = "expand_keywords";
inline constexpr std::string_view EXTRA_KEYWORDS = "extra_keywords";
inline constexpr std::string_view QUERY_ANCHOR_KEYWORDS = "query_anchor_keywords";
inline constexpr std::string_view CODE_LITERAL_KEYWORDS = "code_literal_keywords";
inline constexpr std::string_view LLM_SKIPPED_BY_GREP_SHAPE = "llm_skipped_by_grep_shape";
inline constexpr std::string_view GREP_SHAPE_PREFIX = "grep_shape_";  // + the shape's kind
inline constexpr std::string_view FIELDED_QUERY_LITERALS = "fielded_query_literals";
}  // namespace path_meta_keys

// The value under `key`, or none.
std::optional<std::int64_t> meta_get(const PathMeta& meta, std::string_view key);
// Overwrites the value under `key`, or appends the key at the end.
void meta_set(PathMeta& meta, std::string_view key, std::int64_t value);

// ---- Degrade reasons ---------------------------------------------------------
// What a result lacks; ordered in degrade_reasons, repeats kept.
namespace degrade_reasons {
inline constexpr std::string_view PLANNING_DEADLINE_EXCEEDED = "planning_deadline_exceeded";
inline constexpr std::string_view QMD_EXPAND_FAILED = "qmd_expand_failed";
inline constexpr std::string_view LLM_KEYWORDS_UNAVAILABLE = "llm_keywords_unavailable";
inline constexpr std::string_view CODE_HYDE_UNAVAILABLE = "code_hyde_unavailable";
inline constexpr std::string_view CODE_HYDE_SCORING_FAILED = "code_hyde_scoring_failed";
inline constexpr std::string_view REASONING_KEYWORDS_FAILED = "reasoning_keywords_failed";
inline constexpr std::string_view SKILL_CAPABILITY_KEYWORDS_FAILED = "skill_capability_keywords_failed";
inline constexpr std::string_view PHRASES_FAILED = "phrases_failed";
inline constexpr std::string_view QUERY_EXPAND_FAILED = "query_expand_failed";
inline constexpr std::string_view QUERY_DECOMPOSE_FAILED = "query_decompose_failed";
inline constexpr std::string_view ENGLISH_TRANSLATION_FAILED = "english_translation_failed";
inline constexpr std::string_view HYDE_FAILED = "hyde_failed";
inline constexpr std::string_view REASONING_EXPAND_FAILED = "reasoning_expand_failed";
inline constexpr std::string_view SKILL_CAPABILITY_FAILED = "skill_capability_failed";
inline constexpr std::string_view CODE_HYDE_FAILED = "code_hyde_failed";
inline constexpr std::string_view TOO_BROAD_GREP_QUERY = "too_broad_grep_query";
inline constexpr std::string_view TOO_BROAD_OR_LITERALS = query_shape::TOO_BROAD_OR_LITERALS;
inline constexpr std::string_view TOO_BROAD_REGEX = query_shape::TOO_BROAD_REGEX;
// Given by search orchestration to the fail-open plan set.
inline constexpr std::string_view SHARED_PLANNER_CAPACITY_EXHAUSTED = "shared_planner_capacity_exhausted";
inline constexpr std::string_view SHARED_PLANNING_FAILED = "shared_planning_failed";
}  // namespace degrade_reasons

// ---- Cache-accounting incomplete reasons -------------------------------------
// Never degrade reasons: they only mark the run's cache accounting incomplete,
// because an abandoned worker may still write into the shared caches.
namespace incomplete_reasons {
// Components.
inline constexpr std::string_view EMBEDDING_PERSISTENT = "embedding_persistent";
inline constexpr std::string_view LLM_QUERY_EXPANSION = "llm_query_expansion";
inline constexpr std::string_view LLM_QMD_EXPANSION = "llm_qmd_expansion";
// Keyword jobs abandoned in flight ("embedding_persistent").
inline constexpr std::string_view NLP_KEYWORD_SCORING_TIMEOUT = "nlp_keyword_scoring_timeout";
inline constexpr std::string_view CODE_HYDE_KEYWORD_SCORING_TIMEOUT = "code_hyde_keyword_scoring_timeout";
inline constexpr std::string_view REASONING_KEYWORD_SCORING_TIMEOUT = "reasoning_keyword_scoring_timeout";
inline constexpr std::string_view SKILL_CAPABILITY_KEYWORD_SCORING_TIMEOUT =
    "skill_capability_keyword_scoring_timeout";
inline constexpr std::string_view PHRASE_KEYWORD_SCORING_TIMEOUT = "phrase_keyword_scoring_timeout";
inline constexpr std::string_view HYDE_KEYWORD_SCORING_TIMEOUT = "hyde_keyword_scoring_timeout";
inline constexpr std::string_view EXPANDED_KEYWORD_SCORING_TIMEOUT = "expanded_keyword_scoring_timeout";
inline constexpr std::string_view ENGLISH_KEYWORD_SCORING_TIMEOUT = "english_keyword_scoring_timeout";
inline constexpr std::string_view QMD_KEYWORD_SCORING_TIMEOUT = "qmd_keyword_scoring_timeout";
inline constexpr std::string_view QMD_ENGLISH_KEYWORD_SCORING_TIMEOUT = "qmd_english_keyword_scoring_timeout";
// Model channels abandoned in flight ("llm_query_expansion").
inline constexpr std::string_view PHRASES_PLANNING_TIMEOUT = "phrases_planning_timeout";
inline constexpr std::string_view QUERY_EXPAND_PLANNING_TIMEOUT = "query_expand_planning_timeout";
inline constexpr std::string_view QUERY_DECOMPOSE_PLANNING_TIMEOUT = "query_decompose_planning_timeout";
inline constexpr std::string_view ENGLISH_TRANSLATION_PLANNING_TIMEOUT = "english_translation_planning_timeout";
inline constexpr std::string_view HYDE_PLANNING_TIMEOUT = "hyde_planning_timeout";
inline constexpr std::string_view REASONING_EXPAND_PLANNING_TIMEOUT = "reasoning_expand_planning_timeout";
inline constexpr std::string_view SKILL_CAPABILITY_PLANNING_TIMEOUT = "skill_capability_planning_timeout";
inline constexpr std::string_view CODE_HYDE_PLANNING_TIMEOUT = "code_hyde_planning_timeout";
inline constexpr std::string_view QMD_ENGLISH_TRANSLATION_TIMEOUT = "qmd_english_translation_timeout";
inline constexpr std::string_view QMD_ENGLISH_TRANSLATION_INFLIGHT_AT_SHUTDOWN =
    "qmd_english_translation_inflight_at_shutdown";
// The local expansion call ("llm_qmd_expansion").
inline constexpr std::string_view QMD_PLANNING_TIMEOUT = "qmd_planning_timeout";
inline constexpr std::string_view QMD_PLANNING_INFLIGHT_AT_SHUTDOWN = "qmd_planning_inflight_at_shutdown";
}  // namespace incomplete_reasons

// ---- Records of a plan frozen for several roots --------------------------------

// Bounded accounting of one request-level planner channel. The query-channel
// transport returns text only, so provider attempts and token usage are reported
// as unavailable rather than inferred.
struct PlannerChannelOutcome {
  std::string name;
  std::string outcome;
  std::int64_t logical_calls = 0;
  std::int64_t provider_attempts = 0;
  bool provider_attempts_available = false;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  bool usage_missing = false;
  double duration_ms = 0.0;
  bool operator==(const PlannerChannelOutcome&) const = default;
};

// The request-owned planner ledger, safe to reuse across roots.
struct PlannerTrace {
  std::string trace_id;
  std::string source;   // who produced the interpretation, e.g. "caller"
  std::string outcome;  // e.g. "success", "degraded"
  std::vector<PlannerChannelOutcome> channel_outcomes;
  bool channel_outcomes_truncated = false;
  std::int64_t logical_calls = 0;
  std::int64_t provider_attempts = 0;
  bool provider_attempts_available = true;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t total_tokens = 0;
  bool usage_missing = false;
  std::optional<std::string> fallback_reason;
  double duration_ms = 0.0;
  bool operator==(const PlannerTrace&) const = default;
};

// An immutable copy of one root-ready plan, weight and keyword scores included.
struct PreparedNoIndexPlan {
  std::string name;
  std::string query_text;
  std::vector<std::string> keywords;
  double semantic_weight = 0.0;
  std::string match_mode = "fixed";
  TraceRef keyword_trace;
  std::optional<std::vector<std::pair<std::string, double>>> keyword_scores;
  bool independent_support = true;
  bool operator==(const PreparedNoIndexPlan&) const = default;
};

// The request-level query interpretation every root of one request shares,
// read-only. It never holds a query embedding: a root recomputes it when its own
// embedding channel is on.
struct PreparedNoIndexQuery {
  std::string original_query;
  std::string mode;
  std::optional<std::string> intent;
  std::vector<std::string> extra_query_terms;
  bool code_mode = false;
  std::string code_lang;
  std::vector<PreparedNoIndexPlan> plans;
  std::vector<std::string> degrade_reasons;
  std::vector<std::pair<std::string, std::int64_t>> path_meta;  // sorted by key
  std::vector<std::string> code_hyde_phrases;
  std::string planner_trace_id;
  std::string planner_cache_key;
  PlannerTrace planner_trace;
  std::optional<std::vector<std::string>> stopword_terms;
  std::optional<std::string> stopword_digest;
  std::optional<std::string> stopword_source;
  std::optional<std::string> stopword_path;
  std::optional<std::string> project_context_hash;
  bool operator==(const PreparedNoIndexQuery&) const = default;
};

// Arguments of prepare_query_plan after the build.
struct PrepareQueryPlanArgs {
  std::string query;
  std::string mode;
  std::optional<std::string> intent;
  ExtraTerms extra_query_terms;
  bool code_mode = false;
  std::string code_lang;
  std::string planner_trace_id;
  std::string planner_cache_key;
  std::optional<PlannerTrace> planner_trace;
  std::optional<std::vector<std::string>> stopword_terms;
  std::optional<std::string> stopword_digest;
  std::optional<std::string> stopword_source;
  std::optional<std::string> stopword_path;
  std::optional<std::string> project_context_hash;
};

// One root's own request values, compared with the prepared ones.
struct RootPlanRequest {
  std::string query;
  std::string mode;
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang;
  ExtraTerms extra_query_terms;
};

// Freezes one build for every root of a request. Fails with rt::ValueError
// "planner trace id must match prepared query trace id" when a given ledger's
// trace id differs from planner_trace_id.
PreparedNoIndexQuery prepare_query_plan(const PlanBuildResult& build, const PrepareQueryPlanArgs& args);

// The build one root would have planned, from the prepared record and without any
// planner call. A root whose request differs fails with rt::ValueError "prepared
// query plan is incompatible with root execution request"; it is never re-planned.
PlanBuildResult compile_prepared_query_plan(const PreparedNoIndexQuery& prepared, const RootPlanRequest& root);


// The most consecutive sentence groups into which a request is split.
inline constexpr std::size_t QUERY_SEGMENT_LIMIT = 4;

// The weights of one planning run, in the order the planner reads them.
struct PlanWeights {
  double nlp = 0.0;
  double reasoning = 0.0;
  double phrases = 0.0;
  double hyde = 0.0;
  double english = 0.0;
  std::array<double, 3> expand{};
  bool operator==(const PlanWeights&) const = default;
};

// Options passed by name to the plan builders, with their defaults.
struct NormalPlanOptions {
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  bool include_phrase_semantics = true;
  bool include_reasoning_semantics = true;
  std::optional<std::vector<std::string>> extra_query_terms;
  rt::deadline::Deadline deadline_s;  // none: the caller gave no request deadline
  std::string expansion_strategy = "rewrite";  // "rewrite" or "decompose"
  bool provider_search = false;
  StopwordSetRef raw_stopwords;
  std::optional<std::string> project_context;
};

struct QmdPlanOptions {
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  std::optional<std::vector<std::string>> extra_query_terms;
  std::optional<std::vector<double>> query_embedding;
  std::shared_ptr<const models::KeywordSelectionTrace> nlp_keyword_trace;
  rt::deadline::Deadline deadline_s;
  StopwordSetRef raw_stopwords;
  std::optional<std::string> project_context;
};

struct FastPlanOptions {
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> extra_query_terms;
  StopwordSetRef raw_stopwords;
  std::size_t max_keywords = 15;
  bool allow_empty_keywords = false;
  bool enable_pure_grep = true;
  rt::deadline::Deadline deadline_s;
  bool code_mode = false;
  bool skill_mode = false;
};

struct QueryPlanOptions {
  std::string mode = "normal";
  std::optional<std::string> intent;
  bool code_mode = false;
  std::string code_lang = "go";
  bool include_phrase_semantics = true;
  bool include_reasoning_semantics = true;
  std::optional<std::vector<std::string>> extra_query_terms;
  rt::deadline::Deadline deadline_s;
  std::string expansion_strategy = "rewrite";
  bool provider_search = false;
  StopwordSetRef raw_stopwords;
  bool allow_empty_keywords = false;
  bool enable_pure_grep = true;
  std::size_t max_keywords = 15;
};

// ---- Deterministic plan sets -------------------------------------------------

// The lexical terms of a query with no model: ASCII identifier-like runs and CJK
// runs of two or more ideographs, in query order, duplicates and case kept.
std::vector<std::string> deterministic_lexical_terms(std::string_view query);

struct FallbackPlanOptions {
  ExtraTerms extra_query_terms;
  std::string reason;  // the one degrade reason of the set
  bool code_mode = false;
  StopwordSetRef raw_stopwords;
};

// The fail-open plan set of a request whose shared planning failed, found no
// capacity or missed its deadline: the query's lexical terms as `nlp` (0.9), plus
// the code-literal plan in code mode. Calls no provider and never fails.
PlanBuildResult fallback_query_plans(std::string_view query, const FallbackPlanOptions& options);

// The sentence groups of a request (at most QUERY_SEGMENT_LIMIT).
std::vector<std::string> query_segments(std::string_view query);

// The plans of mode `fast`: the query's keywords under the planning deadline, the
// caller's extra terms, the skill literal terms and the sentence-group operand
// plans; a pure grep query returns its grep result. A missed deadline degrades to
// the query's lexical terms; any other extraction failure reaches the caller.
PlanBuildResult build_fast_query_plans(std::string_view query, const std::shared_ptr<clients::Clients>& clients,
                                       const FastPlanOptions& options = {});

namespace detail {

// Document mode.
inline constexpr double NOINDEX_NORMAL_NLP_W = 0.2;
inline constexpr double NOINDEX_NORMAL_REASONING_W = 0.1;
inline constexpr double NOINDEX_NORMAL_PHRASES_W = 0.1;
inline constexpr double NOINDEX_NORMAL_HYDE_W = 0.2;
inline constexpr std::array<double, 3> NOINDEX_NORMAL_EXPAND_W = {0.14, 0.13, 0.13};
inline constexpr std::array<double, 3> NOINDEX_NORMAL_CJK_EXPAND_W = {0.1, 0.1, 0.1};
inline constexpr double NOINDEX_NORMAL_ENGLISH_W = 0.1;
inline constexpr std::array<double, 3> NOINDEX_NORMAL_QMD_LEX_W = {0.24, 0.23, 0.23};
inline constexpr std::array<double, 3> NOINDEX_NORMAL_QMD_LEX_CJK_W = {0.2, 0.2, 0.2};
// Code mode.
inline constexpr double NOINDEX_CODE_NLP_W = 0.2;
inline constexpr double NOINDEX_CODE_REASONING_W = 0.1;
inline constexpr double NOINDEX_CODE_PHRASES_W = 0.1;
inline constexpr double NOINDEX_CODE_HYDE_W = 0.05;
inline constexpr std::array<double, 3> NOINDEX_CODE_EXPAND_W = {0.14, 0.13, 0.13};
inline constexpr std::array<double, 3> NOINDEX_CODE_CJK_EXPAND_W = {0.1, 0.1, 0.1};
inline constexpr double NOINDEX_CODE_ENGLISH_W = 0.1;
inline constexpr double NOINDEX_CODE_LITERAL_W = 0.04;
// Deterministic plans.
inline constexpr double GREP_PLAN_WEIGHT = 0.9;
inline constexpr double QUERY_OPERAND_WEIGHT = 0.85;
// The weight the query plan is built with, and keeps while no model-written plan joins it.
inline constexpr double NLP_PLAN_BASE_WEIGHT = 0.9;

// Limits and caps.
inline constexpr std::size_t HYDE_MAX_KW = 10;
inline constexpr std::size_t CJK_QUERY_ANCHOR_LIMIT = 4;
inline constexpr std::size_t CJK_QUERY_ANCHOR_MIN_LEN = 4;
inline constexpr std::size_t CJK_QUERY_ANCHOR_MAX_LEN = 18;
inline constexpr double GENERATED_KEYWORD_AUTOCUT_RELATIVE_FLOOR = 0.8;
inline constexpr std::size_t GENERATED_KEYWORD_AUTOCUT_MIN_KEEP = 1;
inline constexpr double NOINDEX_QMD_TIMEOUT_S = 30.0;
inline constexpr std::size_t PLANNER_TRACE_CHANNEL_LIMIT = 16;
inline constexpr std::size_t PLANNER_TRACE_NAME_LIMIT = 64;
inline constexpr std::size_t PLANNER_TRACE_REASON_LIMIT = 160;
inline constexpr std::size_t PLANNING_TIMED_STAGE_SLOT_COUNT = 8;

// The module's expressions, compiled once.
const rt::re::Pattern& CJK_QUERY_ANCHOR_SPLIT_RE();
const rt::re::Pattern& CJK_QUERY_ANCHOR_BOUNDARY_RE();
const rt::re::Pattern& CJK_QUERY_ANCHOR_POSSESSIVE_RE();
const rt::re::Pattern& CJK_QUERY_ANCHOR_DROP_RE();
const rt::re::Pattern& CJK_QUERY_ANCHOR_CJK_RE();
const rt::re::Pattern& QUERY_SENTENCE_BREAK_RE();
const rt::re::Pattern& LEX_SPLIT_RE();

// The 125 words that frame a document answer rather than carry its content.
const nlp::StopwordSet& REASONING_FRAME_STOPWORDS();

// The process-wide admission of the planning work that callers still wait on.
rt::workers::Semaphore& PLANNING_TIMED_STAGE_SLOTS();

// Logs under "kavri.local_search", shared with the local search driver.
const rt::log::Logger& logger();

// One independent planning job: an operation on the request's clients returning a
// value of any type, and the incomplete reason reported when it is abandoned in
// flight.
struct PlanningJobSpec {
  std::function<std::any(std::shared_ptr<clients::Clients>)> operation;
  std::string incomplete_reason;
};
// Job name -> spec, in the order the callers consume the jobs.
using PlanningJobSpecs = std::vector<std::pair<std::string, PlanningJobSpec>>;

// The weight set for code mode and the English-translation channel.
PlanWeights select_code_mode_weights(bool code_mode, bool english_enabled);

// The query plan's final weight in normal planning: `nlp` keeps its base weight
// while the list holds only the deterministic plans built before the model
// channels; once model-written plans joined, it takes the set's NLP weight, plus
// the reasoning weight when no `reasoning` plan exists. Returns the new plan list.
std::vector<NoIndexQueryPlan> reweight_nlp_plan(std::vector<NoIndexQueryPlan> plans,
                                                std::size_t deterministic_plan_count,
                                                const PlanWeights& weights);

// The request's own stopwords plus the doc prompt's frame words; in code mode
// `raw_stopwords` unchanged (null included). Null outside code mode means the
// default set ALL_STOPWORDS.
StopwordSetRef reasoning_keyword_stopwords(const StopwordSetRef& raw_stopwords, bool code_mode);

// ---- Keyword traces and literal restore

// Stripped, then fully case-folded: the key of trace membership and restore.
std::string keyword_trace_key(std::string_view text);
// The trace with its selected sample rebuilt from the dispatched keywords and the
// keywords removed on the way recorded as dropped ("literal_fragment" by the
// fragment filter, else "stopword"); the same pointer when nothing changed, null
// for a null trace.
TraceRef narrow_keyword_trace(const TraceRef& trace, const std::vector<std::string>& before_keywords,
                              const std::vector<std::string>& fragment_filtered_keywords,
                              const std::vector<std::string>& filtered_keywords);
// `filtered_keywords` with the trace's selected literals among `keywords` put
// back, in the order of `keywords`.
std::vector<std::string> restore_selected_literals(const std::vector<std::string>& keywords,
                                                   const std::vector<std::string>& filtered_keywords,
                                                   const TraceRef& trace);
// Whether a plan's keywords are the user's own text (no stopword list for them).
bool carries_verbatim_query_text(std::string_view name);
// The path-metadata key counting a plan's keywords, or none.
std::optional<std::string_view> plan_keyword_meta_key(std::string_view plan_name);

// ---- Generated-plan keyword filter

// Every finished plan list passes here once: literal fragments removed from every
// plan, stopwords by kind of plan (the request's set for `nlp`, none for verbatim
// plans, the generated-keyword set for the rest), selected literals restored,
// emptied plans dropped and their counts rewritten in `path_meta` (only keys already
// present). Never returns an empty list.
std::vector<NoIndexQueryPlan> filter_query_literal_plan_fragments(std::string_view query,
                                                                  const std::vector<NoIndexQueryPlan>& plans,
                                                                  PathMeta& path_meta,
                                                                  const StopwordSetRef& raw_stopwords = nullptr,
                                                                  bool allow_empty_keywords = false);

// ---- Shared helpers of several roots

// Trimmed, lower-cased, non-empty, distinct, in input order.
std::vector<std::string> coerce_extra_query_terms(const ExtraTerms& extra_query_terms);
// Whether the model-written phrase channel runs: always in code mode, else by the
// target's policy. An unsupported target fails as resolve_query_policy does.
bool phrase_channel_applies(bool code_mode, std::string_view query_expansion_target);

// ---- Extra, code-literal and code-hypothetical plans

void append_extra_query_plan(std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta,
                             const ExtraTerms& extra_query_terms);
// The one seam through which the builders reach the code-literal extractor.
std::vector<std::string> extract_query_code_literals(std::string_view query);
void append_code_literal_plan(std::string_view query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta);
void append_code_hyde_plan(const std::vector<std::string>& code_hyde_kw, std::vector<NoIndexQueryPlan>& plans,
                           PathMeta& path_meta, double weight, const std::optional<ScoreMap>& kw_scores);

// ---- Pure grep plans

// The whole plan set of a query that is one grep shape, or none.
std::optional<PlanBuildResult> build_pure_grep_query_plans(std::string_view query,
                                                           const ExtraTerms& extra_query_terms = std::nullopt);
PathMeta grep_path_meta(const query_shape::QueryShape& shape, std::int64_t keyword_count);

// ---- Operand and skill plans

// One correlated plan per sentence group (none when fewer than two qualify).
std::vector<NoIndexQueryPlan> query_operand_plans(std::string_view query, const std::vector<NoIndexQueryPlan>& plans);
// The `nlp` plan gains up to 20 query-verbatim single words of its phrases.
std::vector<NoIndexQueryPlan> skill_literal_term_plans(std::string_view query,
                                                       const std::vector<NoIndexQueryPlan>& plans,
                                                       const StopwordSetRef& raw_stopwords = nullptr);

// ---- CJK query anchors

void append_cjk_query_anchor_plan(std::string_view query, std::vector<NoIndexQueryPlan>& plans, PathMeta& path_meta);
std::vector<std::string> extract_cjk_query_anchors(std::string_view query);
std::string compact_cjk_query_anchor(std::string_view raw);

// ---- Generated keyword scoring and autocut

struct ScoredGeneratedKeywords {
  std::vector<std::string> keywords;
  std::optional<ScoreMap> scores;  // never an empty map
  bool operator==(const ScoredGeneratedKeywords&) const = default;
};

// Relevance of generated keywords to the query as entered, cut to the leading
// score band. Without an embedding route the input comes back unscored. A rerank
// failure propagates when raise_on_error, else logs and keeps generated order.
ScoredGeneratedKeywords score_generated_keywords_against_query(std::string_view query,
                                                               const std::vector<std::string>& keywords,
                                                               clients::Clients& clients,
                                                               bool raise_on_error = false);
// The shared query-keyword extraction over one generated text, on the stage's
// clients (default stopwords, code mode off).
models::QueryKeywordSelection extract_plan_keywords(clients::Clients& stage_clients, std::string_view text,
                                                    const config::Settings* settings,
                                                    const std::optional<std::string>& intent = std::nullopt,
                                                    std::size_t max_keywords = 15);
// The score under the keyword's score key (lower-cased, stripped), else under the
// keyword as written, else none.
std::optional<double> generated_keyword_score(std::string_view keyword, const ScoreMap& scores);
ScoredGeneratedKeywords autocut_scored_generated_keywords(const std::vector<std::string>& keywords,
                                                          const std::optional<ScoreMap>& scores);

}  // namespace detail

}  // namespace kavri::local_search::plans
