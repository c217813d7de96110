// Lexical dispatch for local no-index search.
//
// The local filesystem source hands this module the retrieval plans of one request
// (NoIndexQueryPlan, one batch) and the scan scope. merged_ripgrep_dispatch chooses
// the keyword atoms of ONE merged ripgrep scan over all plans
// (select_merged_dispatch_keywords), runs that scan through one scan runner as a
// bounded probe first, retries a saturated probe once at the full budget without the
// keywords its sample shows to be overbroad (runtime_overbroad_keywords) or rescans
// it whole (a lone plan with nothing a retry could drop and no replay to bring
// along reads the full-budget scan at once: it holds what the probe would have
// read), replays the
// primary ("nlp") plan's own keywords whenever the merged scan could have cost them
// recall, and sends every match back to the plans whose keywords satisfy the same
// line-boundary contract that ripgrep's fixed-string matches obey
// (dispatch_rg_matches_to_plans). With a source index behind the request's
// nomination, universe_lexical_stats replaces the sampled document frequencies by
// whole-universe ones. Large JavaScript and TypeScript code searches probe their
// keywords in lanes by origin instead and keep at most 20 of them, chosen by the
// probes' file evidence, for the final scan (detail::code_probe_lane_dispatch).
// Every decision is written into the caller's diagnostics map, with a shadow
// measurement of a pre-scan keyword cut (record_dispatch_autocut_shadow) that
// changes nothing. A batch with regex plans takes one merged regex scan instead
// (merged_regex_ripgrep_dispatch).
//
// The local filesystem source is the one caller of merged_ripgrep_dispatch; it calls
// it again from scratch when a nomination root is withdrawn during the dispatch
// (rg_nomination::NominationWithdrawn, which nothing here catches). The keyword
// decisions are pure functions; the dispatch runs on its caller's thread and returns
// only after every scan it started has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/types.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::lexical {

using fast_search::RgMatch;
using types::MergedKeywordSelection;
using types::NoIndexQueryPlan;
using types::PlanLexicalStats;
using KeywordDiagnostics = nlohmann::ordered_json;

// A map that keeps its keys in insertion order; a repeated key keeps its place.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;

  V& operator[](const std::string& key) {
    if (auto it = index_.find(key); it != index_.end()) return items_[it->second].second;
    index_.emplace(key, items_.size());
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  const V* find(const std::string& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  V* find(const std::string& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  bool contains(const std::string& key) const { return index_.count(key) != 0; }
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::vector<value_type> items_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Plan name -> its matches, an entry for every plan, in plan order.
using PlanMatchesMap = OrderedMap<std::vector<RgMatch>>;
// Keyword key -> number of distinct files.
using KwDocFreqs = OrderedMap<std::int64_t>;

// ---- Vocabulary ----

inline constexpr std::int64_t RG_BASE_MAX_NLP = 40;
inline constexpr std::int64_t RG_BASE_MAX_AUX = 20;
inline constexpr std::int64_t RIPGREP_CONTEXT_LINES = 5;
inline constexpr std::size_t KEYWORD_MATCH_DIAGNOSTIC_LIMIT = 50;
inline constexpr std::size_t KEYWORD_PLAN_TRACE_LIMIT = 20;
inline constexpr std::size_t DOCUMENT_PHRASE_FANOUT_MIN_TOKENS = 4;
inline constexpr double RG_SATURATION_OVERBROAD_THRESHOLD = 0.25;
inline constexpr std::size_t CODE_DF_RESELECT_MAX_KEYWORDS = 20;
inline constexpr std::size_t CODE_DF_RESELECT_UNSEEN_RESERVE = 4;
inline constexpr std::int64_t EVIDENCE_AUTOCUT_MIN_BROAD_FILES = 10;
inline constexpr std::int64_t EVIDENCE_AUTOCUT_BROAD_RATIO_DENOMINATOR = 100;
inline constexpr std::string_view EVIDENCE_AUTOCUT_GENERIC_WORD_RE = R"([a-z][a-z-]*\Z)";
inline constexpr std::string_view PHRASE_FANOUT_TOKEN_RE = R"([^\W_]+)";
inline constexpr std::string_view FIELD_QUERY_RE =
    R"re((?<![\w-])([A-Za-z][A-Za-z0-9_-]{0,31}):(?:"([^"]+)"|'([^']+)'|(\S+)))re";
inline constexpr std::string_view DISPATCH_AUTOCUT_SHADOW_POLICY = "shadow_generated_compound_v1";
inline constexpr std::size_t DISPATCH_AUTOCUT_MIN_COMPOUND_TOKENS = 3;
inline constexpr std::size_t TRACE_CANDIDATE_SAMPLE_LIMIT = 20;
inline constexpr std::int64_t RG_MAX_MATCH_EVENTS = fast_search::RG_MAX_MATCH_EVENTS;
inline constexpr double RIPGREP_TIMEOUT_DEFAULT_SEC = fast_search::RIPGREP_TIMEOUT_DEFAULT_SEC;

const std::set<std::string>& PRIMARY_KEYWORD_PLAN_NAMES();
const std::set<std::string>& DOMAIN_RG_FANOUT_NOISE_KEYWORDS();
const std::set<std::string>& LANGUAGE_RG_FANOUT_NOISE_KEYWORDS();
const std::set<std::string>& RG_FANOUT_NOISE_KEYWORDS();  // the union of the two above
const std::set<std::string>& GENERATED_RG_FANOUT_NOISE_KEYWORDS();
const std::set<std::string>& FIELD_QUERY_LITERAL_FIELDS();
const std::set<std::string>& DISPATCH_AUTOCUT_BRIDGE_PLANS();
const std::vector<std::string>& SATURATION_RETRY_PROTECTED_CODE_PLANS();
const std::set<std::string>& CODE_DF_RESELECT_LANGS();
const std::set<std::string>& CODE_DISPATCH_FILE_TYPES();

// One dispatched keyword in the dispatch autocut shadow.
struct DispatchShadowRow {
  std::string keyword;
  std::string key;
  std::vector<nlohmann::ordered_json> plans;
  std::vector<std::string> plan_names;
  std::optional<std::string> reason;
};

// The module's logger, "kavri.local_search".
const rt::log::Logger& logger();

// A primary plan: one of PRIMARY_KEYWORD_PLAN_NAMES or a query operand plan.
bool is_primary_keyword_plan(std::string_view name);
// key (already lower-case) is one of RG_FANOUT_NOISE_KEYWORDS.
bool is_overgeneric_rg_keyword(const std::string& key);
// The filter names a code file type: trimmed, lower-cased, leading dots stripped.
bool is_code_dispatch_file_type(const std::optional<std::string>& file_type);
// One fifth of RG_MAX_MATCH_EVENTS, at least 1.
std::int64_t rg_probe_match_event_limit();

// (field lower-cased, normalized literal) of every path-like fielded term, in order.
std::vector<std::pair<std::string, std::string>> fielded_query_terms(std::string_view query);

struct FieldedQueryContext {
  std::set<std::string> fields;
  OrderedMap<std::string> literals;  // lower-cased literal -> literal as first seen
};
// The fielded terms of the query texts of the plans named "nlp".
FieldedQueryContext fielded_query_context(const std::vector<NoIndexQueryPlan>& plans);

namespace detail {
// max(1, trunc(scan_limit / 5)).
std::int64_t rg_probe_match_event_limit(std::int64_t scan_limit);
// The keyword key: normalize_rg_keyword lower-cased.
std::string keyword_key(std::string_view keyword);
// Plan name -> keyword list lookup of a selection's plan keywords.
const std::vector<std::string>* plan_keywords_of(const MergedKeywordSelection& selection, const std::string& name);
}  // namespace detail

// ---- Keyword selection ----

// The keyword atoms of one merged scan over all plans, with each plan's share, the
// merged per-file limit and a diagnostics record of every decision. Pure.
MergedKeywordSelection select_merged_dispatch_keywords(
    const std::vector<NoIndexQueryPlan>& plans, std::int64_t nlp_max_matches, std::int64_t other_max_matches,
    std::optional<std::int64_t> raw_nlp_max_matches, std::optional<std::int64_t> raw_other_max_matches, bool code_mode,
    const std::optional<std::string>& file_type = std::nullopt, bool drop_phrase_fanout = false);

// ---- Runtime overbroad keywords ----

// The searched keywords that a saturated scan's capped sample shows to be broad in
// this tree (in at least `threshold` of the sample's files, or of the universe's
// matched population when universe statistics are given), in searched order and
// normalized written form. Protected keywords are never returned; when every
// droppable keyword is broad and no protected one is searched, the least broad stay.
// One distinct keyword or no matches: nothing. Pure.
std::vector<std::string> runtime_overbroad_keywords(
    const std::vector<std::string>& searched_keywords, const std::vector<RgMatch>& matches,
    double threshold = RG_SATURATION_OVERBROAD_THRESHOLD, const std::vector<std::string>& protected_keywords = {},
    const std::optional<rg_nomination::NominationLexicalStats>& universe = std::nullopt);
// The protected keywords come from saturation_retry_protected_keywords (below).

// ---- Dispatch to plans ----

using PlanKeywords = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct DispatchToPlansOptions {
  // Each plan's share of the searched keywords; null or empty: the plans' own.
  const PlanKeywords* plan_keywords = nullptr;
  // Rows are computed and written only when given.
  KeywordDiagnostics* keyword_diagnostics = nullptr;
  std::optional<std::int64_t> sample_file_count;
};

// Every match goes to the plans with a searched keyword that the line satisfies;
// returns those lists and the per-key file counts.
std::pair<PlanMatchesMap, KwDocFreqs> dispatch_rg_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                   const std::vector<std::string>& searched_keywords,
                                                                   const std::vector<RgMatch>& all_matches,
                                                                   const DispatchToPlansOptions& options = {});
// The same, taking the matches over: each is moved into the last plan list that
// takes it instead of copied.
std::pair<PlanMatchesMap, KwDocFreqs> dispatch_rg_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                   const std::vector<std::string>& searched_keywords,
                                                                   std::vector<RgMatch>&& all_matches,
                                                                   const DispatchToPlansOptions& options = {});

// "match_count", "doc_freqs", "searched_keywords_with_matches" and
// "searched_keywords_without_matches" of a finished dispatch.
void record_keyword_match_diagnostics(KeywordDiagnostics& meta, const std::vector<std::string>& searched_keywords,
                                      const KwDocFreqs& kw_doc_freqs, std::int64_t match_count);

// ---- Retry protection and code keyword re-selection ----

// An exact code or query anchor that no narrowed scan may erase: a literal of at
// least 3 characters with a letter, not a noise word, holding one of "_./:-", a
// digit, only capitals, or an inner capital.
bool is_precise_retry_anchor(std::string_view keyword);
// The selection's fielded query literals and, in code mode, the precise anchors of
// the plans grep_literal, grep_regex, code_literals and phrases (first form per key).
std::vector<std::string> saturation_retry_protected_keywords(const MergedKeywordSelection& selection,
                                                             bool code_mode);
// The at most CODE_DF_RESELECT_MAX_KEYWORDS keywords of a code search's final scan,
// chosen by the files in which bounded probes saw each keyword: protected keywords
// first, then keywords seen in fewer than a quarter of the files, then (after a
// saturated probe) a reserve of unseen ones; and the record of every choice. Pure.
std::pair<std::vector<std::string>, KeywordDiagnostics> reselect_code_dispatch_keywords(
    const MergedKeywordSelection& selection, const std::vector<RgMatch>& matches, std::int64_t total_files_searched,
    bool probe_saturated);

namespace detail {
// The settings of one scan of selected keywords; absent values are the dispatch's
// merged per-file limit and context lines, a null status the request's.
struct SelectedKeywordScan {
  std::int64_t max_match_events = RG_MAX_MATCH_EVENTS;
  std::optional<std::int64_t> max_matches_per_file;
  std::optional<std::int64_t> context_lines;
  bool warn_on_match_event_limit = true;
  rg_status::RipgrepSearchStatus* status = nullptr;
  bool publish_index_dispatch = true;
};
// The dispatch's scan runner; safe to call from several threads at once.
using SelectedKeywordRunner =
    std::function<rg_process::RgRunResult(const std::vector<std::string>&, const SelectedKeywordScan&)>;

struct CodeProbeLaneInputs {
  const std::vector<NoIndexQueryPlan>* plans = nullptr;
  const MergedKeywordSelection* selection = nullptr;
  std::int64_t nlp_max_matches = RG_BASE_MAX_NLP;
  std::int64_t other_max_matches = RG_BASE_MAX_AUX;
  std::optional<std::int64_t> raw_nlp_max_matches;
  std::optional<std::int64_t> raw_other_max_matches;
  std::int64_t probe_match_event_limit = 0;
  rg_status::RipgrepSearchStatus* status = nullptr;  // the request's
  KeywordDiagnostics* keyword_diagnostics = nullptr;
  SelectedKeywordRunner run;
};

struct CodeProbeLaneResult {
  std::vector<std::string> keywords;  // the re-selected keywords
  PlanKeywords active_plan_keywords;  // each plan's share of them
  rg_process::RgRunResult scan;       // the final full-budget scan
  bool probe_saturated = false;
  // The final scan saturated and the "nlp" plan kept keywords beside other plans.
  bool replay_primary = false;
};

// Probes the selection's keywords in lanes by origin ("nlp", "explicit",
// "generated"), splitting a saturated probe by plan and then by keyword, re-selects
// the keywords from the probe sample and runs the final scan. Probe failures
// propagate once every started probe has ended.
CodeProbeLaneResult code_probe_lane_dispatch(const CodeProbeLaneInputs& inputs);
}  // namespace detail

// ---- Universe statistics ----

// Whole-universe statistics of the request's nomination source for the keywords,
// or none (no nomination, no source, no keywords, or a root the source does not
// cover). The source's failures propagate.
std::optional<rg_nomination::NominationLexicalStats> universe_lexical_stats(const std::string& rg_path,
                                                                            const std::vector<std::string>& keywords,
                                                                            const std::vector<RgMatch>& matches);

// ---- The merged dispatch ----

struct MergedDispatchOptions {
  std::int64_t nlp_max_matches = RG_BASE_MAX_NLP;
  std::int64_t other_max_matches = RG_BASE_MAX_AUX;
  std::optional<std::int64_t> raw_nlp_max_matches;
  std::optional<std::int64_t> raw_other_max_matches;
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  double timeout_sec = RIPGREP_TIMEOUT_DEFAULT_SEC;
  std::optional<std::vector<std::string>> include_patterns;
  bool code_mode = false;
  std::optional<std::string> code_lang;
  KeywordDiagnostics* keyword_diagnostics = nullptr;  // an object, or null
  std::int64_t context_lines = RIPGREP_CONTEXT_LINES;
  std::optional<std::string> vision_contract;
  rg_status::RipgrepSearchStatus* status = nullptr;
  bool filter_primary_replay = false;
  // Out: "nlp" -> its statistics when its replay ran as an independent dispatch.
  OrderedMap<PlanLexicalStats>* plan_lexical_stats = nullptr;
  // Out: receives the matched-file population of universe statistics.
  std::vector<std::int64_t>* matched_population = nullptr;
};

struct MergedDispatchResult {
  PlanMatchesMap plan_matches_map;
  KwDocFreqs kw_doc_freqs;
  std::shared_ptr<fast_search::RgContextStore> rg_ctx_map;
  std::int64_t total_files_searched = 0;
};

// One merged ripgrep dispatch for a batch of plans.
MergedDispatchResult merged_ripgrep_dispatch(const std::vector<NoIndexQueryPlan>& plans, const std::string& rg_path,
                                             const MergedDispatchOptions& options = {});

// Writes keyword_diagnostics["evidence_autocut"]: the shadow proposal of which
// weight terms a post-acquisition cut would drop (terms without evidence among the
// plan's matches, and broad words that earlier retained terms already cover). It
// changes no plan, match or frequency; the local filesystem source calls it once per
// acquisition, after title matches joined the plans' matches.
void record_evidence_autocut_shadow(const std::vector<NoIndexQueryPlan>& plans,
                                    const types::NamedList<std::vector<RgMatch>>& plan_matches_map,
                                    std::int64_t total_files_searched, bool code_mode,
                                    KeywordDiagnostics& keyword_diagnostics);

// Some plan's match_mode is "regex".
bool any_regex_plan(const std::vector<NoIndexQueryPlan>& plans);
// Every plan's match_mode is "regex"; false for no plans.
bool all_regex_plans(const std::vector<NoIndexQueryPlan>& plans);

// The regex road of merged_ripgrep_dispatch, which takes it for any batch with a
// regex plan: ONE case-insensitive regex scan over the patterns of all plans, at a
// per-file cap that sums the plans' allowances, whose lines go back to the plans
// whose patterns find them. A batch that mixes regex and fixed-string plans is
// refused ("mixed_match_modes"), as are no plans and no patterns; each refusal
// records its "disabled_reason" and returns an empty list for every plan. Of the
// options it reads the budgets, the scope filters, the time-out, the diagnostics
// map, the context lines and the status; the out-parameters stay untouched.
MergedDispatchResult merged_regex_ripgrep_dispatch(const std::vector<NoIndexQueryPlan>& plans,
                                                   const std::string& rg_path, const MergedDispatchOptions& options);
// A lone plan takes every line; otherwise each line goes to the plans of every
// pattern that the re-test engine finds in it, once per (pattern, plan) pair, and
// a pattern the engine rejects takes no part. Keys are the patterns lower-cased.
std::pair<PlanMatchesMap, KwDocFreqs> dispatch_regex_matches_to_plans(const std::vector<NoIndexQueryPlan>& plans,
                                                                      const std::vector<std::string>& searched_patterns,
                                                                      const std::vector<RgMatch>& all_matches);

// Writes keyword_diagnostics["dispatch_autocut_shadow"]: whether cutting, before the
// scan, the generated compounds that only one "hyde" or "expand_" plan asked for
// would have acquired the same files, judged from "dispatch_keywords" and
// "keyword_match_diagnostics" of the scan just dispatched. Never applied; malformed
// rows are skipped; code mode protects every keyword.
void record_dispatch_autocut_shadow(KeywordDiagnostics& keyword_diagnostics, bool code_mode);

// Bounded trace rows of a result list: one row per result among the first `limit`,
// ranked from 1, with "rank", "ref", "file_path", "start_line", "end_line", "score",
// "channels" (lexical, semantic, rerank, rrf, phase1_rrf), "reason", "source_kind"
// and "extractor". The feedback round's stage payloads carry them.
nlohmann::ordered_json trace_result_rows(const std::vector<models::SearchResult>& results, const std::string& reason,
                                         std::size_t limit = TRACE_CANDIDATE_SAMPLE_LIMIT);
// The trace row of one result at the given rank.
nlohmann::ordered_json trace_result_row(const models::SearchResult& result, std::int64_t rank,
                                        const std::string& reason);

}  // namespace kavri::local_search::lexical
