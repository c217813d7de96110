// Plan construction for local no-index search.
//
// The planner turns one request into its ordered retrieval plans
// (types::NoIndexQueryPlan). This header holds the planner's own vocabulary, the
// values every planner operation reads and nothing writes: the plan weights of
// document and code mode and of the deterministic plans, the rule that re-weights
// the query plan `nlp` once model-written plans joined it, the limits of keyword,
// anchor and sentence-group extraction and of the planner trace, the module's
// compiled expressions, the reasoning plan's frame words, the type of a set of
// planning jobs, and the process-wide semaphore that admits the planning work a
// caller still waits on. The plan builders, the deadline-bounded planner calls
// and the planner trace read these values.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavri/clients/clients.h"
#include "kavri/local_search/types.h"
#include "kavri/models/models.h"
#include "kavri/nlp/nlp.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/log.h"
#include "kavri/rt/re.h"
#include "kavri/rt/workers.h"

namespace kavri::local_search::plans {

using models::KEYWORD_TRACE_SELECTED_SAMPLE_CAP;
using models::QUERY_KEYWORD_DROPPED_SAMPLE_CAP;
using types::is_query_operand_plan;
using types::NoIndexQueryPlan;
using StopwordSetRef = std::shared_ptr<const nlp::StopwordSet>;  // null: absent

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
PlanWeights plan_weight_set(bool code_mode, bool english_enabled);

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

}  // namespace detail

}  // namespace kavri::local_search::plans
