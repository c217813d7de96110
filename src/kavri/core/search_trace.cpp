/*
 * Turns one search's report and page rows into an ordered list of JSON events and writes them as
 * lines of text. write_search_trace calls build_search_trace_events, which fills a base object
 * with the run's identity and appends the plan, transform, pool, feedback, recency, candidate,
 * result, gold check and cost events, leaving out optional ones that have no data. The report is
 * loosely typed, so small readers such as member, as_float and as_int answer a wrong type with
 * null, nothing or a fallback instead of throwing. Nothing is carried over from one call to the
 * next.
 */
#include "kavri/core/search_trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kavri/core/quality_artifacts.h"
#include "kavri/rt/fsio.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::quality_artifacts {

using models::SearchResult;

using Json = nlohmann::ordered_json;

namespace {

// Lives at namespace scope so that object_or_empty and build_search_trace_events can bind a
// reference to it when the real value is not an object.
const Json EMPTY_OBJECT = Json::object();

// Not null, not false, not zero, not an empty text, list or object.
bool present(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() != 0;
  // NaN compares unequal to 0.0 and so counts as present, while -0.0 does not.
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// Looks a key up without copying: the result refers into map or to one shared null, so map must
// outlive it. A missing key, an explicit null and a map that is not an object look the same to the
// caller.
const Json& member(const Json& map, std::string_view key) {
  static const Json null_value = nullptr;
  if (!map.is_object()) return null_value;
  const auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// Tells a key that is there with a null value from a missing one, which member cannot do.
bool has(const Json& map, std::string_view key) { return map.is_object() && map.contains(key); }

const Json& object_or_empty(const Json& v) { return v.is_object() ? v : EMPTY_OBJECT; }

std::string as_text(const Json& v) { return rt::pyfmt::py_str(v); }

// Reads a number leniently: a boolean becomes 1.0 or 0.0, and a text is parsed after stripping and
// lowercasing, so "1E3" gives 1000. Null, lists, objects and malformed texts give none, which lets
// a caller leave the field out.
std::optional<double> as_float(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (v.is_number()) return v.get<double>();
  if (!v.is_string()) return std::nullopt;
  const std::string s = rt::text::lower(rt::text::strip(v.get_ref<const std::string&>()));
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  const bool negative = body.front() == '-';
  // One sign is cut from the view for the checks below; s keeps it, so strtod at the end still
  // sees it. A second sign, as in "+-5", is not a digit and fails.
  if (body.front() == '+' || body.front() == '-') body.remove_prefix(1);
  if (body == "nan") return std::nan("");
  if (body == "inf" || body == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
  // Digits with an optional fraction and exponent, nothing else.
  std::size_t i = 0;
  // Counts digits on both sides of the point, so "5." and ".5" pass while a lone "." is refused.
  std::size_t digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i;
    // An exponent mark needs at least one digit after it: "1e" and "1e+" are refused, where strtod
    // would quietly read the 1.
    if (i == start) return std::nullopt;
  }
  // Leftover characters refuse the whole text: "12ms" stops at i = 2 of 4. strtod alone would
  // accept such a prefix, and hexadecimal forms too.
  if (i != body.size()) return std::nullopt;
  return std::strtod(s.c_str(), nullptr);
}

// Reads an integer with the caller's fallback for whatever cannot be read. A text must be an
// optional sign and digits, so "12" gives 12 but "12.5" gives the fallback, although the float
// 12.5 gives 12.
std::int64_t as_int(const Json& v, std::int64_t fallback) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Out of range gives the fallback as NaN does: the callers want a number.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return fallback;
    // The cast drops the fraction toward zero: 7.9 gives 7 and -2.5 gives -2. The bound above
    // matters because casting a double beyond the int64 range, about 9.22e18, is undefined.
    return static_cast<std::int64_t>(d);
  }
  if (!v.is_string()) return fallback;
  const std::string s = rt::text::strip(v.get_ref<const std::string&>());
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // Catches both the empty text (i = 0) and a lone sign (i = 1), which the digit loop would let
  // through.
  if (i == s.size()) return fallback;
  for (std::size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return fallback;
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would make a
  // good number look out of range.
  errno = 0;
  const long long n = std::strtoll(s.c_str(), nullptr, 10);
  return errno == ERANGE ? fallback : static_cast<std::int64_t>(n);
}

// A non-negative integer, not a boolean; none otherwise.
Json total_count(const Json& v) {
  // Tested first because the library's is_number_integer is also true for unsigned values, and
  // reading one above the int64 maximum as signed would make it look negative.
  if (v.is_number_unsigned()) return v;
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v;
  return nullptr;
}

// Works on a copy of base, so the shared identity fields lead the event and later additions stay
// out of its siblings. The ordered JSON type keeps insertion order, which puts event and stage
// right after them.
Json event_of(const Json& base, std::string_view event, std::string_view stage) {
  Json out = base;
  out["event"] = event;
  out["stage"] = stage;
  return out;
}

bool diagnostic_level(std::string_view level) { return level == "diagnostic" || level == "full"; }

// Keeps the object entries of a list and drops the rest: [{"a":1}, null, 3] becomes [{"a":1}]. A
// value that is not a list gives an empty list.
Json rows_json(const Json& value) {
  Json out = Json::array();
  for (Json& row : trace_rows(value)) out.push_back(std::move(row));
  return out;
}

// ---- query_transform ---------------------------------------------------------------

std::optional<Json> query_transform_event(const Json& base, const Json& report, std::string_view level) {
  const Json& noindex = object_or_empty(member(report, "noindex"));
  const Json& plans = member(noindex, "plans");
  const Json& admissions = member(noindex, "plan_admissions");
  const Json& paths = member(noindex, "paths");
  const Json& samples = member(noindex, "pipeline_file_samples");
  const Json& intent = member(report, "intent_used");
  const Json& phrases = member(noindex, "query_phrases");
  const Json& keyword_diagnostics = member(noindex, "keyword_diagnostics");
  // Asked for before the emptiness test, since a kept selection is enough on its own to justify
  // the event.
  std::optional<Json> keyword_selection = bounded_keyword_selection_diagnostics(member(noindex, "keyword_selection"), level);
  // The event is left out when all eight sources are empty. This gate is looser than the writes
  // below: a plans value of the wrong type, such as a text, lets the event through but is not
  // copied into it.
  if (!present(plans) && !present(admissions) && !present(paths) && !present(samples) && !present(intent) &&
      !present(phrases) && !present(keyword_diagnostics) && !(keyword_selection && present(*keyword_selection)))
    return std::nullopt;
  Json out = event_of(base, "query_transform", "query_transform");
  if (plans.is_array()) out["plans"] = rows_json(plans);
  if (admissions.is_array()) out["plan_admissions"] = rows_json(admissions);
  if (paths.is_object()) out["paths"] = paths;
  if (samples.is_object()) out["pipeline_file_samples"] = samples;
  if (present(intent)) out["intent_used"] = intent;
  // Tests for null rather than emptiness, so an empty phrase list is still recorded once another
  // field has let the event through.
  if (!phrases.is_null()) out["query_phrases"] = phrases;
  if (diagnostic_level(level) && keyword_diagnostics.is_object()) {
    // The report is const and belongs to the caller, so the per-match detail is erased from a
    // copy.
    Json copy = keyword_diagnostics;
    copy.erase("keyword_match_diagnostics");
    out["keyword_diagnostics"] = std::move(copy);
  }
  if (keyword_selection) out["keyword_selection"] = std::move(*keyword_selection);
  return out;
}

// ---- candidate events --------------------------------------------------------------

Json candidate_selected(const Json& base, const Json& row, std::string_view stage, std::int64_t rank,
                        std::string_view reason) {
  Json out = event_of(base, "candidate_selected", stage);
  // A rank in the row wins over the position the caller counted; one that as_int cannot read falls
  // back to that position. A row with rank "7" in third place gets 7, one with a null rank gets 3.
  out["rank"] = has(row, "rank") ? as_int(member(row, "rank"), rank) : rank;
  const Json& ref = member(row, "ref");
  out["ref"] = present(ref) ? as_text(ref) : std::string();
  const Json& file = member(row, "file_path");
  out["file_path"] = present(file) ? as_text(file) : std::string();
  const Json& why = member(row, "reason");
  // The row's own reason comes first; the argument is the default for the list the row came from.
  out["reason"] = present(why) ? as_text(why) : std::string(reason);
  // A score that cannot be read is left out rather than written as 0, which would look like a real
  // score.
  if (const auto score = as_float(member(row, "score"))) out["score"] = *score;
  if (const Json& channels = member(row, "channels"); channels.is_object()) out["channels"] = channels;
  for (const char* key : {"start_line", "end_line", "source_kind", "extractor"})
    if (const Json& v = member(row, key); !v.is_null()) out[key] = v;
  return out;
}

std::string ref_of_row(const Json& row) {
  const Json& ref = member(row, "ref");
  return present(ref) ? as_text(ref) : std::string();
}

// Appends the decisions in pipeline order: the sampled head and tail lists, the prefilter drop,
// the rerank batch with its rows, then the finalize drops. Parts the report lacks add nothing.
void append_diagnostic_candidate_events(const Json& base, const Json& report, std::vector<Json>& events) {
  struct List {
    const char* name;
    const char* stage;
    const char* reason;
  };
  // Ties a list name in the report to the stage its rows are filed under and the reason used when
  // a row gives none. The order here is the order of the events.
  static constexpr std::array<List, 4> LISTS{{{"lexical_head", "lexical", "lexical_score"},
                                              {"prefilter_head", "prefilter", "phase1_head"},
                                              {"prefilter_tail", "prefilter", "tail_quota"},
                                              {"fusion_head", "fusion", "rrf_score"}}};
  const Json& candidates = object_or_empty(member(report, "diagnostic_candidates"));
  for (const List& list : LISTS) {
    // Restarts for each list. Entries that are not objects are already gone, so [row, null, row]
    // is ranked 1 and 2.
    std::int64_t rank = 0;
    for (const Json& row : trace_rows(member(candidates, list.name)))
      events.push_back(candidate_selected(base, row, list.stage, ++rank, list.reason));
  }
  if (const Json& prefilter = member(report, "prefilter"); prefilter.is_object()) {
    const std::int64_t total = as_int(member(prefilter, "candidates"), 0);
    const std::int64_t survivors = as_int(member(prefilter, "head_size"), 0) + as_int(member(prefilter, "tail_size"), 0);
    // The drop is derived, not reported: 500 candidates with a head of 80 and a tail of 20 give
    // 400. The clamp covers counts that disagree, such as 60 candidates with 100 survivors, and
    // then no event is written.
    const std::int64_t dropped = std::max<std::int64_t>(0, total - survivors);
    if (dropped != 0) {
      Json drop = event_of(base, "candidate_dropped", "prefilter");
      drop["reason"] = "phase1_cap";
      drop["count"] = dropped;
      drop["input_count"] = total;
      drop["survivor_count"] = survivors;
      events.push_back(std::move(drop));
    }
  }
  const Json& finalize = member(report, "finalize");
  // Ends the function early, since the rest reads finalize; the events appended above stay.
  if (!finalize.is_object()) return;
  const std::vector<Json> input = trace_rows(member(finalize, "rerank_input"));
  const std::vector<Json> output = trace_rows(member(finalize, "rerank_output"));
  // Looks for the keys, not their values, so a rerank that reported empty lists still gets a batch
  // event, while a finalize section without any of these keys gets none.
  bool observed = false;
  for (const char* key : {"rerank_input", "rerank_output", "capped_count", "rerank_output_count", "rerank_path_entered"})
    observed = observed || finalize.contains(key);
  if (observed) {
    Json batch = event_of(base, "rerank_batch", "rerank");
    batch["pool_scope"] = "finalize";
    const Json& entered = member(finalize, "rerank_path_entered");
    // A missing or non-boolean flag becomes null, meaning unknown, so it cannot be mistaken for
    // false.
    batch["rerank_path_entered"] = entered.is_boolean() ? entered : Json(nullptr);
    batch["input_count"] = input.size();
    batch["output_count"] = output.size();
    // The sample counts are the rows listed in the report; the total counts below are the sizes it
    // states, which may be larger. input_count and output_count carry the listed numbers as well.
    batch["input_sample_count"] = input.size();
    batch["output_sample_count"] = output.size();
    const Json input_total = total_count(member(finalize, "capped_count"));
    const Json output_total = total_count(member(finalize, "rerank_output_count"));
    batch["input_total_count"] = input_total;
    batch["output_total_count"] = output_total;
    Json input_refs = Json::array();
    // A row without a ref still adds an empty text, so the refs stay aligned with the rows and the
    // list length equals the sample count.
    for (const Json& row : input) input_refs.push_back(ref_of_row(row));
    Json output_refs = Json::array();
    for (const Json& row : output) output_refs.push_back(ref_of_row(row));
    batch["input_refs"] = std::move(input_refs);
    batch["output_refs"] = std::move(output_refs);
    // Compares the stated total with the listed rows: 50 against 20 gives true, 20 against 20
    // gives false, and an unknown total gives null. The unsigned read relies on total_count having
    // let through non-negative integers alone.
    const auto truncated = [](const Json& total, std::size_t listed) -> Json {
      if (total.is_null()) return nullptr;
      return total.get<std::uint64_t>() > listed;
    };
    batch["input_refs_truncated"] = truncated(input_total, input.size());
    batch["output_refs_truncated"] = truncated(output_total, output.size());
    events.push_back(std::move(batch));
  }
  std::int64_t rank = 0;
  for (const Json& row : output) events.push_back(candidate_selected(base, row, "rerank", ++rank, "rerank_output"));
  if (const Json& drops = member(finalize, "filter_drops"); drops.is_object()) {
    for (const auto& [reason, value] : drops.items()) {
      const std::int64_t count = as_int(value, 0);
      // Zero, negative and unreadable counts add no event; as_int turns the unreadable ones into
      // 0.
      if (count <= 0) continue;
      // These three reasons are filed under the filter stage, other ones under finalize.
      const bool filter = reason == "file_type" || reason == "autocut" || reason == "weak_evidence";
      Json drop = event_of(base, "candidate_dropped", filter ? "filter" : "finalize");
      drop["reason"] = reason;
      drop["count"] = count;
      events.push_back(std::move(drop));
    }
  }
}

// ---- ultra_feedback ----------------------------------------------------------------

constexpr std::array<std::string_view, 34> FEEDBACK_FACTS{
    "enabled",          "seed_source",           "visible_top_k",           "seed_top_k",
    "seed_count",       "budget_s",              "budget_remaining_s",      "selected_terms",
    "selected_term_details", "selected_source_ranks", "bridge_terms",       "bridge_term_details",
    "bridge_term_policy", "bridge_query_phrases", "llm_feedback_anchor_policy", "llm_feedback_anchors",
    "dropped_original", "dropped_runtime_broad", "skip_reason",             "second_pass_matches",
    "second_pass_timeout_sec", "second_pass_max_files", "second_pass_max_chunks", "second_pass_candidates",
    "combined_candidates", "second_pass_query_phrases", "feedback_score_role", "feedback_prior_files",
    "final_keyword_groups", "promoted_files",    "tail_replacements",       "weakness_gate",
    "chain_probe",      "evidence_state",
};

// Unlike the facts above, these members are objects and go through stage_observation, which cuts
// them down to a few fields.
constexpr std::array<std::string_view, 6> FEEDBACK_STAGES{
    "first_round", "seed_window", "feedback_admission", "ultra_final", "llm_candidate_window", "visible_fusion",
};

// Sorted, for the binary search below.
constexpr std::array<std::string_view, 89> FINAL_SORT_KEYS{
    "anchor_coverage",
    "cache_hit",
    "candidate_count",
    "candidate_files",
    "candidate_order_policy",
    "enabled",
    "fallback_feedback_guard",
    "fallback_files",
    "fallback_fill",
    "feedback_tail_candidates",
    "feedback_tail_covered_anchor_candidates",
    "feedback_tail_covered_distinct_title_candidates",
    "feedback_tail_missing_anchor_candidates",
    "feedback_tail_no_anchor_candidates",
    "feedback_tail_original_visible_skipped",
    "feedback_tail_promoted",
    "feedback_tail_promoted_admission_rank",
    "feedback_tail_promoted_anchor_rank",
    "feedback_tail_promoted_anchor_score",
    "feedback_tail_promoted_anchors",
    "feedback_tail_promoted_candidate_rank",
    "feedback_tail_promoted_file",
    "feedback_tail_rank_blocked",
    "feedback_tail_score_blocked",
    "finish_reason",
    "frontloaded_feedback_admission_ranks",
    "frontloaded_feedback_candidates",
    "frontloaded_feedback_files",
    "head_guard_restored",
    "invalid_selection_finish_reason",
    "invalid_selection_raw_preview",
    "invalid_selection_reason",
    "invalid_selection_retries",
    "llm_model",
    "llm_route",
    "ordered_files",
    "page_diversity_dropped",
    "raw_preview",
    "reason",
    "relation_entity_tail_admission_blocked",
    "relation_entity_tail_candidates",
    "relation_entity_tail_no_relation_entity",
    "relation_entity_tail_no_slot",
    "relation_entity_tail_promoted",
    "relation_entity_tail_promoted_admission_ranks",
    "relation_entity_tail_promoted_candidate_ranks",
    "relation_entity_tail_promoted_entities",
    "relation_entity_tail_promoted_files",
    "relation_entity_tail_rank_blocked",
    "relation_entity_tail_score_blocked",
    "relation_tail_promoted",
    "sampling_policy",
    "selected",
    "selection_attempts",
    "set_sufficiency_anchor_gain_candidates",
    "set_sufficiency_candidates",
    "set_sufficiency_displaced_file",
    "set_sufficiency_duplicate_title_gain_candidates",
    "set_sufficiency_guard_enabled",
    "set_sufficiency_no_public_gain",
    "set_sufficiency_no_slot",
    "set_sufficiency_original_visible_skipped",
    "set_sufficiency_promoted",
    "set_sufficiency_promoted_anchor_gains",
    "set_sufficiency_promoted_candidate_rank",
    "set_sufficiency_promoted_file",
    "set_sufficiency_promoted_rank",
    "set_sufficiency_rank_blocked",
    "set_sufficiency_score_blocked",
    "set_sufficiency_title_diversity_gain",
    "set_sufficiency_would_displaced_file",
    "set_sufficiency_would_promote",
    "set_sufficiency_would_promote_anchor_gains",
    "set_sufficiency_would_promote_candidate_rank",
    "set_sufficiency_would_promote_file",
    "set_sufficiency_would_promote_rank",
    "set_sufficiency_would_title_diversity_gain",
    "tail_coverage_promoted",
    "visible_feedback_tail_candidates",
    "visible_feedback_tail_not_original_visible",
    "visible_feedback_tail_promoted",
    "visible_feedback_tail_promoted_admission_rank",
    "visible_feedback_tail_promoted_candidate_rank",
    "visible_feedback_tail_promoted_file",
    "visible_feedback_tail_promoted_score",
    "visible_feedback_tail_rank_blocked",
    "visible_feedback_tail_score_blocked",
    "visible_feedback_tail_tail_score_blocked",
    "visible_guard_restored",
};
// binary_search needs this order: with a key out of place it could miss keys, and their values
// would vanish from the trace without an error. Here the build stops instead.
static_assert(std::is_sorted(FINAL_SORT_KEYS.begin(), FINAL_SORT_KEYS.end()));

// Reduces a stage to its count and files, plus its rows when asked. None when nothing was kept, so
// the event carries no empty stage objects.
std::optional<Json> stage_observation(const Json& stage, bool include_rows) {
  if (!stage.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const char* key : {"result_count", "files"})
    if (const Json& v = member(stage, key); !v.is_null()) out[key] = v;
  if (include_rows)
    if (const Json& rows = member(stage, "rows"); rows.is_array()) out["rows"] = rows_json(rows);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<Json> ultra_feedback_event(const Json& base, const Json& report, std::string_view level) {
  const Json& noindex = member(report, "noindex");
  if (!noindex.is_object()) return std::nullopt;
  const Json& feedback = member(noindex, "ultra_feedback");
  if (!feedback.is_object()) return std::nullopt;
  Json out = event_of(base, "ultra_feedback", "feedback");
  // Only null or missing facts are skipped; false, 0 and empty lists are kept because they are
  // answers too.
  for (std::string_view key : FEEDBACK_FACTS)
    if (const Json& v = member(feedback, key); !v.is_null()) out[std::string(key)] = v;
  for (std::string_view key : FEEDBACK_STAGES)
    if (auto observation = stage_observation(member(feedback, key), diagnostic_level(level)))
      out[std::string(key)] = std::move(*observation);
  if (const Json& sort = member(feedback, "llm_final_sort"); sort.is_object()) {
    // Works as an allow list: a sort field not named in FINAL_SORT_KEYS is dropped, so a new one
    // must be added there to reach the trace. The object is written even if nothing in it was
    // kept.
    Json kept = Json::object();
    for (const auto& [key, value] : sort.items())
      if (std::binary_search(FINAL_SORT_KEYS.begin(), FINAL_SORT_KEYS.end(), std::string_view(key)))
        kept[key] = value;
    out["llm_final_sort"] = std::move(kept);
  }
  return out;
}

// Builds the fields of one page row, shared by the selected and final events. Absent source_kind
// and extractor are written as null, so these rows keep one shape, whereas candidate_selected
// leaves such fields out.
Json visible_result(const SearchResult& r, std::int64_t rank, std::string_view reason) {
  Json out = Json::object();
  out["rank"] = rank;
  out["ref"] = result_ref(r);
  out["file_path"] = r.file_path;
  out["start_line"] = r.start_line;
  out["end_line"] = r.end_line;
  out["score"] = r.score;
  out["channels"] = result_channels(r);
  out["reason"] = reason;
  out["source_kind"] = r.source_kind ? Json(*r.source_kind) : Json(nullptr);
  out["extractor"] = r.extractor ? Json(*r.extractor) : Json(nullptr);
  return out;
}

}  // namespace

std::string result_ref(const SearchResult& result) {
  return result.file_path + ":" + std::to_string(result.start_line);
}

Json result_channels(const SearchResult& result) {
  Json out = Json::object();
  out["lexical"] = result.fts_score;
  out["semantic"] = result.vec_score;
  out["rerank"] = result.rerank_score;
  return out;
}

std::vector<Json> trace_rows(const Json& value) {
  std::vector<Json> rows;
  if (!value.is_array()) return rows;
  for (const Json& entry : value)
    if (entry.is_object()) rows.push_back(entry);
  return rows;
}

// Takes the first source that yields something, without merging sources. An internal_search
// section with no known key falls through to web_search, so {"internal_search": {}, "web_search":
// {"fused": 12}} gives {"fused": 12}.
Json channel_counts(const Json& report, std::size_t result_count) {
  if (const Json& own = member(report, "channel_counts"); own.is_object()) return own;
  for (const char* section_name : {"internal_search", "web_search"}) {
    const Json& section = member(report, section_name);
    if (!section.is_object()) continue;
    Json counts = Json::object();
    const Json& dispatch = member(section, "dispatch");
    // Copies the value as it stands once the key exists, so a null count is kept and also makes
    // counts non-empty.
    for (const char* key : {"total_hits", "deduped_documents", "cache_hits"})
      if (has(dispatch, key)) counts[key] = dispatch.at(key);
    const Json& candidates = member(section, "candidates");
    static constexpr std::array<std::pair<const char*, const char*>, 4> CANDIDATE_KEYS{{
        {"candidates_total", "total"},
        {"candidates_with_body", "with_body"},
        {"candidates_body_windows", "body_windows"},
        {"candidates_search_only", "search_only"},
    }};
    for (const auto& [out_key, in_key] : CANDIDATE_KEYS)
      if (has(candidates, in_key)) counts[out_key] = candidates.at(in_key);
    for (const char* key : {"fused", "top"})
      if (section.contains(key)) counts[key] = section.at(key);
    if (!counts.empty()) return counts;
  }
  if (const Json& noindex = member(report, "noindex"); noindex.is_object()) {
    if (const Json& candidates = member(noindex, "candidates"); candidates.is_object()) return candidates;
  }
  Json counts = Json::object();
  counts["results"] = result_count;
  return counts;
}

std::vector<Json> build_search_trace_events(const SearchTraceInput& input) {
  const Json& report = input.trace_report.is_object() ? input.trace_report : EMPTY_OBJECT;
  const bool diagnostic = diagnostic_level(input.trace_level);

  Json base = Json::object();
  base["schema"] = TRACE_SCHEMA;
  base["run_id"] = input.run_id;
  base["query"] = input.query;
  const Json& report_mode = member(report, "mode");
  // The mode in the report overrides the one in the input, which serves when the report names
  // none.
  base["mode"] = present(report_mode) ? as_text(report_mode) : input.mode;
  if (input.case_id && !input.case_id->empty()) base["case_id"] = *input.case_id;

  std::vector<Json> events;
  Json plan = event_of(base, "query_plan", "query_plan");
  plan["top_k"] = input.top_k;
  plan["trace_level"] = input.trace_level;
  plan["source_roots"] = input.source_roots;
  // A route key wins even when its value is null; pipeline is read only if the key is missing, and
  // null results if both are.
  plan["route"] = has(report, "route") ? report.at("route") : member(report, "pipeline");
  events.push_back(std::move(plan));

  if (auto transform = query_transform_event(base, report, input.trace_level)) events.push_back(std::move(*transform));

  Json pool = event_of(base, "candidate_pool", "candidate_pool");
  pool["counts"] = channel_counts(report, input.results.size());
  events.push_back(std::move(pool));

  if (auto feedback = ultra_feedback_event(base, report, input.trace_level)) events.push_back(std::move(*feedback));

  // An empty summary means there is nothing to tell, and the event is left out.
  if (Json summary = bounded_recency_summary(member(report, "recency")); !summary.empty()) {
    Json recency = event_of(base, "recency", "recency");
    recency["summary"] = std::move(summary);
    events.push_back(std::move(recency));
  }

  // Clamps before the cast, because a negative top_k would become a huge unsigned number. With 4
  // results, a top_k of 10 shows 4 rows and a top_k of -3 shows none.
  const std::size_t visible =
      std::min<std::size_t>(input.results.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, input.top_k)));
  const auto append_rows = [&](std::string_view event, std::string_view reason) {
    for (std::size_t i = 0; i < visible; ++i) {
      Json row = event_of(base, event, "final");
      const Json fields = visible_result(input.results[i], static_cast<std::int64_t>(i + 1), reason);
      // Merges the row fields into the event after its identity fields; i + 1 above makes the
      // ranks start at 1.
      for (const auto& [key, value] : fields.items()) row[key] = value;
      events.push_back(std::move(row));
    }
  };
  // At these levels a visible row appears twice, first as a candidate decision and then as a final
  // result; at other levels just the final_result rows are written.
  if (diagnostic) {
    append_diagnostic_candidate_events(base, report, events);
    append_rows("candidate_selected", "top_k_visible");
  }
  append_rows("final_result", "top_k");

  if (!input.gold_check.is_null()) {
    // Throws before anything is returned, so a wrong type yields no events at all, and
    // write_search_trace then leaves its file untouched.
    if (!input.gold_check.is_object()) throw std::invalid_argument("gold_check must be an object");
    Json check = event_of(base, "gold_check", "eval");
    // Members are copied last, so one that shares a name with a base field, such as mode, replaces
    // it in this event.
    for (const auto& [key, value] : input.gold_check.items()) check[key] = value;
    events.push_back(std::move(check));
  }

  Json cost = event_of(base, "runtime_cost", "runtime");
  const Json& total = member(report, "total_ms");
  // A missing, zero or unreadable total is written as 0.0, so the field is always there; a text
  // such as "12.5" is read as 12.5.
  cost["total_ms"] = present(total) ? as_float(total).value_or(0.0) : 0.0;
  const Json& stages = member(report, "stages_ms");
  cost["stages_ms"] = stages.is_object() ? stages : Json::object();
  // Copied only when they are objects; a plain number under these keys is left out.
  for (const char* key : {"rerank_api_calls", "rerank_api_errors"})
    if (const Json& v = member(report, key); v.is_object()) cost[key] = v;
  events.push_back(std::move(cost));
  return events;
}

void write_search_trace(const std::string& path, const SearchTraceInput& input) {
  if (path.empty()) return;
  // Built whole before the file is touched: a fault of the build writes nothing.
  const std::vector<Json> events = build_search_trace_events(input);
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  // Gathers the lines first so that the file is replaced in one write; each event, the last
  // included, ends with a newline.
  std::string text;
  for (const Json& event : events) {
    text += rt::json_text::dumps(event, options);
    text += '\n';
  }
  rt::fsio::AtomicWriteOptions write_options;
  write_options.mode = 0644;
  write_options.create_parents = true;
  write_options.parents_mode = std::nullopt;
  rt::fsio::atomic_write(path, text, write_options);
}

}  // namespace kavri::quality_artifacts
