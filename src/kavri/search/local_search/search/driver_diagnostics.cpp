// Request-level diagnostics and switches of the pipeline driver: the keyword
// selection record, plan statistics, the intent joiner, the weak-evidence terms,
// the per-family match counts and the rerank and rescue switches. Every record
// here is observability only, bounded and tolerant of malformed input.

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_set>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/driver.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/text/query_channels/query_channels.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

namespace {

// ---- typed reads of loosely typed values (a boolean is never a number) ----

bool is_int(const Json& v) { return v.is_number_integer(); }
// nlohmann's is_number already excludes booleans, so the second test only spells out the rule in
// the heading above.
bool is_num(const Json& v) { return v.is_number() && !v.is_boolean(); }
// Requires a numeric value, since get throws on other types; callers test with is_int or has_int
// first. A count of -3 becomes 0.
std::int64_t nonneg(const Json& v) { return std::max<std::int64_t>(0, v.get<std::int64_t>()); }
// Null means the key is absent or the value is not an object. A key holding JSON null still yields
// a non-null pointer, so callers must check the type as well. The pointer aims into the map itself
// and must not be used after that map gains or loses keys.
const Json* field(const Json& map, std::string_view key) {
  if (!map.is_object()) return nullptr;
  const auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &*it;
}
// A true result also proves that field() is non-null for this key, which is why callers
// dereference it without another check. The same holds for has_str, has_list and has_map.
bool has_int(const Json& map, std::string_view key) {
  const Json* v = field(map, key);
  return v && is_int(*v);
}
bool has_str(const Json& map, std::string_view key) {
  const Json* v = field(map, key);
  return v && v->is_string();
}
bool has_list(const Json& map, std::string_view key) {
  const Json* v = field(map, key);
  return v && v->is_array();
}
bool has_map(const Json& map, std::string_view key) {
  const Json* v = field(map, key);
  return v && v->is_object();
}
// Only a real JSON true counts; the number 1 and the string "true" both read as false.
bool is_true(const Json& map, std::string_view key) {
  const Json* v = field(map, key);
  return v && v->is_boolean() && v->get<bool>();
}
// Absent, non-integer and negative values all collapse to 0, so a reader of the result cannot tell
// them apart.
std::int64_t int_or_zero(const Json& map, std::string_view key) {
  return has_int(map, key) ? nonneg(*field(map, key)) : 0;
}
Json strings_among(const Json& list, std::size_t limit) {
  Json out = Json::array();
  std::size_t read = 0;
  for (const auto& v : list) {
    // The limit counts elements read, not strings kept, which bounds the work on a long list of
    // junk. With a limit of 3, the list [1, "a", 2, "b"] yields just ["a"].
    if (read++ >= limit) break;
    if (v.is_string()) out.push_back(v);
  }
  return out;
}

}  // namespace

// ---- Keyword selection diagnostics ----

Json keyword_trace_item_payload(const models::KeywordTraceItem& item) {
  Json payload = Json::object();
  payload["text"] = item.text;
  payload["kind"] = item.kind;
  payload["origins"] = item.origins;
  payload["token_position"] = item.token_position;
  payload["decision"] = item.decision;
  // An unset reason or rank is written as an explicit null, so every payload has the same keys in
  // the same order.
  payload["reason"] = item.reason ? Json(*item.reason) : Json(nullptr);
  payload["final_rank"] = item.final_rank ? Json(*item.final_rank) : Json(nullptr);
  return payload;
}

// Works in three stages: sum the traces carried by the plans, write the record with a default for
// nearly every key, then overlay values from keyword_diagnostics wherever their type fits. Because
// ordered_json keeps insertion order, the default stage also fixes the key order, and later
// assignments change values without moving keys.
std::optional<Json> keyword_selection_diagnostics(const std::vector<NoIndexQueryPlan>& plans,
                                                  const Json* keyword_diagnostics,
                                                  std::int64_t planner_logical_calls) {
  std::vector<const models::KeywordSelectionTrace*> selections;
  std::unordered_set<const models::KeywordSelectionTrace*> seen;
  for (const auto& plan : plans) {
    const auto* trace = plan.keyword_trace.get();
    // Plans may share one trace object, so traces are deduplicated by address; counting per plan
    // would multiply the totals. Two separate objects with equal content still count twice.
    if (trace && seen.insert(trace).second) selections.push_back(trace);
  }
  // Everything below relies on at least one trace, as selections.front() supplies the schema,
  // revision and policy.
  if (selections.empty()) return std::nullopt;

  std::int64_t generated = 0, embedded = 0, selected_count = 0, nested = 0, literal = 0, corruption = 0;
  std::int64_t embedded_selections = 0, max_embedded = 0, max_selected = 0;
  std::map<std::string, std::int64_t> origins;
  std::map<std::string, std::int64_t> dropped_counts;
  Json selected = Json::array();
  Json dropped = Json::array();
  std::optional<std::string> fallback_reason;
  bool mixed_policy = false;
  for (const auto* s : selections) {
    const auto pos = [](std::int64_t v) { return std::max<std::int64_t>(0, v); };
    generated += pos(s->generated_count);
    embedded += pos(s->embedded_count);
    selected_count += pos(s->selected_count);
    nested += pos(s->nested_candidate_count);
    literal += pos(s->literal_candidate_count);
    corruption += pos(s->literal_corruption_count);
    // Counts the traces that embedded anything at all; this feeds embedding_batch_item_count
    // below.
    if (s->embedded_count > 0) ++embedded_selections;
    max_embedded = std::max(max_embedded, pos(s->embedded_count));
    max_selected = std::max(max_selected, pos(s->selected_count));
    for (const auto& item : s->selected) {
      // Origins are tallied before the sample cap is applied, so they cover selected items that
      // the sample leaves out. An item with two origins adds one to each.
      for (const auto& origin : item.origins) ++origins[origin];
      // The cap is shared by all traces, so earlier plans fill the sample first. The loop carries
      // on after the cap because the origin tally still needs the remaining items, whereas the
      // dropped sample below can simply break.
      if (static_cast<std::int64_t>(selected.size()) < models::KEYWORD_TRACE_SELECTED_SAMPLE_CAP) {
        selected.push_back(keyword_trace_item_payload(item));
      }
    }
    for (const auto& [reason, count] : s->dropped_counts) dropped_counts[reason] += pos(count);
    for (const auto& item : s->dropped_sample) {
      if (static_cast<std::int64_t>(dropped.size()) >= models::QUERY_KEYWORD_DROPPED_SAMPLE_CAP) break;
      dropped.push_back(keyword_trace_item_payload(item));
    }
    // The first non-empty reason in plan order wins; later ones are ignored.
    if (!fallback_reason && s->fallback_reason && !s->fallback_reason->empty()) fallback_reason = s->fallback_reason;
    // Comparing each trace with the first is enough to detect any difference, and a single
    // mismatch turns the reported policy into "mixed".
    if (s->candidate_policy != selections.front()->candidate_policy) mixed_policy = true;
  }

  Json record = Json::object();
  // Schema and revision come from the first trace alone; unlike the policy, a difference between
  // traces is not reported.
  record["schema"] = selections.front()->schema;
  record["revision"] = selections.front()->revision;
  record["candidate_policy"] = mixed_policy ? std::string("mixed") : selections.front()->candidate_policy;
  record["generated_count"] = generated;
  record["embedded_count"] = embedded;
  record["selected_count"] = selected_count;
  // This is the length of the capped sample, while selected_count sums what the traces report, so
  // the two can differ.
  record["selected_sample_count"] = selected.size();
  record["selection_count"] = selections.size();
  record["nested_candidate_count"] = nested;
  record["literal_candidate_count"] = literal;
  record["literal_corruption_count"] = corruption;
  record["max_embedded_per_selection"] = max_embedded;
  record["max_selected_per_selection"] = max_selected;
  // Adds one item for each trace that embedded something. Traces with 4, 0 and 6 embedded
  // candidates give 10 + 2 = 12.
  record["embedding_batch_item_count"] = embedded + embedded_selections;
  record["planner_logical_calls"] = std::max<std::int64_t>(0, planner_logical_calls);
  Json origin_map = Json::object();
  // The std::map iterates in key order, so the emitted object is sorted by name whatever the order
  // of the plans.
  for (const auto& [k, v] : origins) origin_map[k] = v;
  record["origins"] = origin_map;
  Json dropped_map = Json::object();
  for (const auto& [k, v] : dropped_counts) dropped_map[k] = v;
  record["dropped_counts"] = dropped_map;
  record["selected"] = selected;
  record["dropped_sample"] = dropped;
  record["fallback_reason"] = fallback_reason ? Json(*fallback_reason) : Json(nullptr);
  // From here on come placeholders for values that only the run diagnostics can supply. They stay
  // in place when those are missing or have the wrong type, so consumers find the keys either way.
  record["keyword_match_diagnostic_count"] = 0;
  record["keyword_match_diagnostics"] = Json::array();
  record["high_df_threshold"] = lexical::RG_SATURATION_OVERBROAD_THRESHOLD;
  for (const char* key : {"high_df_count", "marginal_zero_count", "marginal_files_total", "exclusive_files_total",
                          "score_order_disagreement_count"}) {
    record[key] = 0;
  }
  record["plan_order_policy"] = nullptr;
  record["primary_nlp_score_floor_policy"] = nullptr;
  for (const char* key : {"dropped_by_floor_count", "dropped_by_cap_count", "dropped_overgeneric_count",
                          "dropped_runtime_broad_count", "dropped_phrase_fanout_count"}) {
    record[key] = 0;
  }
  record["phrase_fanout_policy"] = nullptr;
  record["dispatch_keyword_count"] = 0;
  record["dispatch_keywords"] = Json::array();
  record["dispatch_autocut_shadow"] = nullptr;
  for (const char* key : {"acquisition_keyword_count", "evidence_keyword_count", "acquisition_weight_slot_count",
                          "evidence_weight_slot_count", "dropped_no_evidence_count",
                          "dropped_redundant_broad_count"}) {
    record[key] = 0;
  }
  record["evidence_autocut_policy"] = nullptr;
  record["evidence_autocut_applied"] = false;
  record["evidence_autocut_plans"] = Json::array();
  record["materialized_autocut_policy"] = nullptr;
  record["materialized_autocut_applied"] = false;
  record["materialized_autocut_ranking_equivalent"] = false;
  for (const char* key : {"materialized_group_count", "materialized_candidate_count",
                          "materialized_input_weight_slot_count", "materialized_active_weight_slot_count",
                          "materialized_zero_contribution_slot_count", "materialized_coverage_cache_entry_count"}) {
    record[key] = 0;
  }

  // Without an object to overlay, the record goes out with its defaults and has no zero_hit_count
  // key.
  if (!keyword_diagnostics || !keyword_diagnostics->is_object()) return record;
  const Json& diag = *keyword_diagnostics;

  // 1. zero hits, the one appended key
  if (has_list(diag, "searched_keywords_without_matches")) {
    // The list takes precedence over the plain integer, and its full length is used whatever its
    // elements are. If neither is present the key stays absent, which keeps "not measured"
    // distinct from 0.
    record["zero_hit_count"] = field(diag, "searched_keywords_without_matches")->size();
  } else if (has_int(diag, "zero_hit_count")) {
    record["zero_hit_count"] = nonneg(*field(diag, "zero_hit_count"));
  }
  // 2. match count
  if (has_int(diag, "keyword_match_diagnostic_count")) {
    // Here the explicit integer wins over the list, the reverse of the zero-hit rule. The fallback
    // is the raw list length, so the count can exceed the number of rows kept below.
    record["keyword_match_diagnostic_count"] = nonneg(*field(diag, "keyword_match_diagnostic_count"));
  } else if (has_list(diag, "keyword_match_diagnostics")) {
    record["keyword_match_diagnostic_count"] = field(diag, "keyword_match_diagnostics")->size();
  }
  // 3. match rows and 4. their counts
  Json rows = Json::array();
  if (has_list(diag, "keyword_match_diagnostics")) {
    std::size_t read = 0;
    for (const auto& entry : *field(diag, "keyword_match_diagnostics")) {
      // Malformed entries use up the limit too, so fewer valid rows may come out even when more
      // follow later in the list.
      if (read++ >= lexical::KEYWORD_MATCH_DIAGNOSTIC_LIMIT) break;
      // Only the keyword is mandatory; every other column falls back to 0 or false, which lets the
      // totals below read the rows without type checks.
      if (!entry.is_object() || !has_str(entry, "keyword")) continue;
      Json row = Json::object();
      row["keyword"] = *field(entry, "keyword");
      row["df"] = int_or_zero(entry, "df");
      row["marginal_files"] = int_or_zero(entry, "marginal_files");
      row["exclusive_files"] = int_or_zero(entry, "exclusive_files");
      row["zero_hit"] = is_true(entry, "zero_hit");
      const Json* ratio = field(entry, "sample_doc_ratio");
      // The argument order matters for NaN: std::max(0.0, NaN) returns its first argument, so NaN
      // becomes 0.0, as negative ratios do.
      row["sample_doc_ratio"] = ratio && is_num(*ratio) ? std::max(0.0, ratio->get<double>()) : 0.0;
      rows.push_back(std::move(row));
    }
  }
  std::int64_t high_df = 0, marginal_zero = 0, marginal_total = 0, exclusive_total = 0;
  for (const auto& row : rows) {
    // The totals come from the kept rows, so skipped entries contribute nothing. A row whose
    // marginal_files was missing holds 0 and therefore counts as marginal zero: inputs 0, 3 and
    // missing give marginal_zero 2 and marginal_total 3.
    if (row["sample_doc_ratio"].get<double>() >= lexical::RG_SATURATION_OVERBROAD_THRESHOLD) ++high_df;
    if (row["marginal_files"].get<std::int64_t>() == 0) ++marginal_zero;
    marginal_total += row["marginal_files"].get<std::int64_t>();
    exclusive_total += row["exclusive_files"].get<std::int64_t>();
  }
  record["keyword_match_diagnostics"] = rows;
  record["high_df_count"] = high_df;
  record["marginal_zero_count"] = marginal_zero;
  record["marginal_files_total"] = marginal_total;
  record["exclusive_files_total"] = exclusive_total;
  // 5.-7. plain counts and policies
  for (const char* key : {"score_order_disagreement_count", "dropped_by_floor_count", "dropped_by_cap_count",
                          "dropped_overgeneric_count", "dropped_phrase_fanout_count"}) {
    if (has_int(diag, key)) record[key] = nonneg(*field(diag, key));
  }
  for (const char* key : {"plan_order_policy", "primary_nlp_score_floor_policy", "phrase_fanout_policy"}) {
    if (has_str(diag, key)) record[key] = *field(diag, key);
  }
  // 8. dispatch rows
  if (has_list(diag, "dispatch_keywords")) {
    Json dispatch = Json::array();
    std::size_t read = 0;
    for (const auto& entry : *field(diag, "dispatch_keywords")) {
      if (read++ >= lexical::KEYWORD_MATCH_DIAGNOSTIC_LIMIT) break;
      // Unlike the match rows, a dispatch row without a rank or a finite score is dropped rather
      // than filled with defaults, because a made-up 0 would look like a real position. The rank
      // is copied as is, with no clamping at zero.
      if (!entry.is_object() || !has_str(entry, "keyword") || !has_int(entry, "dispatch_rank")) continue;
      const Json* rrf = field(entry, "rrf_score");
      // JSON text has no form for NaN or infinity, and nlohmann would write them as null, so such
      // rows are left out.
      if (!rrf || !is_num(*rrf) || !std::isfinite(rrf->get<double>())) continue;
      Json plan_rows = Json::array();
      if (has_list(entry, "plans")) {
        std::size_t plan_read = 0;
        for (const auto& plan : *field(entry, "plans")) {
          // At most eight plan entries are read for each keyword, malformed ones included. A bad
          // plan entry is skipped without discarding its keyword.
          if (plan_read++ >= 8) break;
          if (!plan.is_object() || !has_str(plan, "name") || !has_int(plan, "rank")) continue;
          const Json* score = field(plan, "score");
          if (!score || !is_num(*score) || !std::isfinite(score->get<double>())) continue;
          Json plan_row = Json::object();
          plan_row["name"] = *field(plan, "name");
          plan_row["rank"] = *field(plan, "rank");
          plan_row["score"] = score->get<double>();
          plan_rows.push_back(std::move(plan_row));
        }
      }
      Json row = Json::object();
      row["keyword"] = *field(entry, "keyword");
      row["dispatch_rank"] = *field(entry, "dispatch_rank");
      row["rrf_score"] = rrf->get<double>();
      row["protected_role"] = has_str(entry, "protected_role") ? *field(entry, "protected_role") : Json(nullptr);
      row["plans"] = std::move(plan_rows);
      dispatch.push_back(std::move(row));
    }
    // Counts the rows that passed the checks, not the length of the source list. It must be read
    // before the array is moved away on the next line.
    record["dispatch_keyword_count"] = dispatch.size();
    record["dispatch_keywords"] = std::move(dispatch);
  }
  // 9. shadow of the dispatch autocut
  if (has_map(diag, "dispatch_autocut_shadow")) {
    const Json& src = *field(diag, "dispatch_autocut_shadow");
    // The shadow starts empty and copies only fields of the right type, so in this nested object
    // an absent key means the source gave no usable value; there are no defaults as in the flat
    // record.
    Json shadow = Json::object();
    if (has_str(src, "policy")) shadow["policy"] = *field(src, "policy");
    for (const char* key : {"applied", "enabled", "counterfactual_rg_equivalent"}) {
      const Json* v = field(src, key);
      if (v && v->is_boolean()) shadow[key] = *v;
    }
    // Pairs of source key and target key. Only candidate_keyword_count and protected_keyword_count
    // change name, losing "keyword_"; the others keep theirs.
    static const std::pair<const char*, const char*> COUNTS[] = {
        {"candidate_keyword_count", "candidate_count"},
        {"candidate_zero_hit_count", "candidate_zero_hit_count"},
        {"candidate_with_matches_count", "candidate_with_matches_count"},
        {"candidate_unobserved_count", "candidate_unobserved_count"},
        {"candidate_marginal_files_total", "candidate_marginal_files_total"},
        {"candidate_exclusive_files_total", "candidate_exclusive_files_total"},
        {"protected_keyword_count", "protected_count"},
        {"protected_zero_hit_count", "protected_zero_hit_count"},
    };
    for (const auto& [source_key, target_key] : COUNTS) {
      if (has_int(src, source_key)) shadow[target_key] = nonneg(*field(src, source_key));
    }
    if (has_map(src, "protection_counts")) {
      // Passing the counts through a std::map sorts the names, so the output does not depend on
      // the order in the source.
      std::map<std::string, std::int64_t> counts;
      for (const auto& [k, v] : field(src, "protection_counts")->items()) {
        if (is_int(v)) counts[k] = nonneg(v);
      }
      Json protection = Json::object();
      for (const auto& [k, v] : counts) protection[k] = v;
      shadow["protection_counts"] = std::move(protection);
    }
    if (has_list(src, "candidates")) {
      shadow["candidates"] = strings_among(*field(src, "candidates"), lexical::KEYWORD_PLAN_TRACE_LIMIT);
    }
    record["dispatch_autocut_shadow"] = std::move(shadow);
  }
  // 10. evidence autocut
  if (has_map(diag, "evidence_autocut")) {
    const Json& src = *field(diag, "evidence_autocut");
    if (has_str(src, "policy")) record["evidence_autocut_policy"] = *field(src, "policy");
    // Assigned without a type check because is_true already turns a missing or non-boolean value
    // into false.
    record["evidence_autocut_applied"] = is_true(src, "applied");
    for (const char* key : {"acquisition_keyword_count", "evidence_keyword_count", "acquisition_weight_slot_count",
                            "evidence_weight_slot_count", "dropped_no_evidence_count",
                            "dropped_redundant_broad_count"}) {
      if (has_int(src, key)) record[key] = nonneg(*field(src, key));
    }
    if (has_list(src, "plans")) {
      Json plan_rows = Json::array();
      std::size_t read = 0;
      for (const auto& entry : *field(src, "plans")) {
        if (read++ >= lexical::KEYWORD_PLAN_TRACE_LIMIT) break;
        if (!entry.is_object() || !has_str(entry, "name")) continue;
        Json row = Json::object();
        row["name"] = *field(entry, "name");
        row["acquisition_keyword_count"] = int_or_zero(entry, "acquisition_keyword_count");
        row["evidence_keyword_count"] = int_or_zero(entry, "evidence_keyword_count");
        for (const char* key : {"dropped_no_evidence", "dropped_redundant_broad"}) {
          // Both drop lists are present in each row, empty when the source has none, so readers
          // can iterate them without testing.
          row[key] = has_list(entry, key) ? strings_among(*field(entry, key), lexical::KEYWORD_PLAN_TRACE_LIMIT)
                                          : Json::array();
        }
        plan_rows.push_back(std::move(row));
      }
      record["evidence_autocut_plans"] = std::move(plan_rows);
    }
  }
  // 11. runtime-broad drops of the retry
  if (has_map(diag, "rg_retry") && has_list(*field(diag, "rg_retry"), "dropped_keywords")) {
    // Every string in the list is counted, with no limit on length, because only the number is
    // stored.
    std::int64_t n = 0;
    for (const auto& v : *field(*field(diag, "rg_retry"), "dropped_keywords")) {
      if (v.is_string()) ++n;
    }
    record["dropped_runtime_broad_count"] = n;
    // Keywords dropped by the retry are added on top of the counts set earlier, so this step must
    // follow them or the addition would be overwritten. With 5 match diagnostics and 2 drops the
    // count becomes 7, while keyword_match_diagnostics still holds only its own rows.
    record["keyword_match_diagnostic_count"] = record["keyword_match_diagnostic_count"].get<std::int64_t>() + n;
    record["high_df_count"] = record["high_df_count"].get<std::int64_t>() + n;
  }
  // zero_hit_count, when present, stays the last key
  if (record.contains("zero_hit_count")) {
    // The value is copied out before the erase destroys it; inserting it again puts the key at the
    // end, since ordered_json appends new keys.
    Json value = record["zero_hit_count"];
    record.erase("zero_hit_count");
    record["zero_hit_count"] = std::move(value);
  }
  return record;
}

// Overwrites the materialized_* defaults that keyword_selection_diagnostics wrote, so that record
// must already be stored in meta under keyword_selection. If either object is missing, meta is
// left untouched.
void attach_materialized_keyword_autocut_diagnostics(Json& meta) {
  if (!meta.is_object() || !has_map(meta, "materialized_keyword_autocut") || !has_map(meta, "keyword_selection")) {
    return;
  }
  const Json& src = meta["materialized_keyword_autocut"];
  // Both references point into meta. Only the nested record is written below, never meta's own key
  // list, so src stays valid while record changes.
  Json& record = meta["keyword_selection"];
  if (has_str(src, "policy")) record["materialized_autocut_policy"] = *field(src, "policy");
  record["materialized_autocut_applied"] = is_true(src, "applied");
  record["materialized_autocut_ranking_equivalent"] = is_true(src, "ranking_equivalent");
  static const std::pair<const char*, const char*> COUNTS[] = {
      {"group_count", "materialized_group_count"},
      {"candidate_count", "materialized_candidate_count"},
      {"input_weight_slot_count", "materialized_input_weight_slot_count"},
      {"active_weight_slot_count", "materialized_active_weight_slot_count"},
      {"zero_contribution_slot_count", "materialized_zero_contribution_slot_count"},
      {"coverage_cache_entry_count", "materialized_coverage_cache_entry_count"},
  };
  for (const auto& [source_key, target_key] : COUNTS) {
    // A count that is missing or not an integer leaves the earlier value in the record.
    if (has_int(src, source_key)) record[target_key] = nonneg(*field(src, source_key));
  }
}

// ---- Plan trace statistics and pipeline intent ----

Json plan_trace_stats(const std::vector<NoIndexQueryPlan>& plans,
                      const NamedList<std::vector<RgMatch>>& raw_plan_matches_map) {
  Json stats = Json::array();
  for (const auto& plan : plans) {
    // Stays 0 when the map has no entry of this name, so a plan that was not recorded looks the
    // same as one with no matches. With duplicate names the first entry counts.
    std::size_t matches = 0;
    for (const auto& [name, list] : raw_plan_matches_map) {
      if (name == plan.name) {
        matches = list.size();
        break;
      }
    }
    std::vector<std::string> sample(
        plan.keywords.begin(),
        plan.keywords.begin() + std::min(plan.keywords.size(), NOINDEX_PLAN_KEYWORD_SAMPLE_LIMIT));
    // The pieces are rejoined with single spaces before measuring, so the length limit applies to
    // the tidied text.
    std::string text = rt::text::join(" ", rt::text::split(plan.query_text));
    if (rt::text::cp_len(text) > NOINDEX_PLAN_QUERY_TEXT_SAMPLE_CHARS) {
      // The limit counts code points, so a multibyte character is not cut in half. The dots come
      // on top of it: a limit of 10 can give 13 characters.
      text = rt::text::rstrip(rt::text::cp_prefix(text, NOINDEX_PLAN_QUERY_TEXT_SAMPLE_CHARS)) + "...";
    }
    Json record = Json::object();
    record["name"] = plan.name;
    record["independent_support"] = plan.independent_support;
    // This field is the full number of keywords; the words themselves appear only in
    // keyword_sample, which may be shorter.
    record["keywords"] = plan.keywords.size();
    record["matches"] = matches;
    record["keyword_sample"] = sample;
    record["query_text_sample"] = text;
    stats.push_back(std::move(record));
  }
  return stats;
}

// Joins the distinct intents with " | " in the order given, so earlier parts have priority when
// the length runs out. All lengths are in code points.
std::optional<std::string> join_pipeline_intent_parts(const std::vector<std::optional<std::string>>& parts) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const auto& part : parts) {
    auto normalized = query_channels::normalize_intent(part);
    // Duplicates are compared after normalization, so parts that differ only in what
    // normalize_intent removes are kept once.
    if (!normalized || !seen.insert(*normalized).second) continue;
    kept.push_back(std::move(*normalized));
  }
  if (kept.empty()) return std::nullopt;
  std::string result;
  std::size_t length = 0;
  for (const auto& part : kept) {
    const std::string separator = result.empty() ? "" : " | ";
    const std::size_t sep_len = rt::text::cp_len(separator);
    const std::size_t part_len = rt::text::cp_len(part);
    if (length + sep_len + part_len <= PIPELINE_INTENT_MAX_CHARS) {
      result += separator + part;
      length += sep_len + part_len;
      continue;
    }
    // Signed arithmetic is needed because the room can be negative. With a maximum of 100, 98 used
    // and a separator of 3 it is -1, which an unsigned type would wrap to a huge value and so pass
    // the test below.
    const std::ptrdiff_t room = static_cast<std::ptrdiff_t>(PIPELINE_INTENT_MAX_CHARS) -
                                static_cast<std::ptrdiff_t>(length) - static_cast<std::ptrdiff_t>(sep_len);
    // A cut tail is added only if enough of it fits to be useful; otherwise the result ends after
    // the previous part.
    if (room >= static_cast<std::ptrdiff_t>(PIPELINE_INTENT_MIN_TAIL_CHARS)) {
      result += separator + rt::text::rstrip(rt::text::cp_prefix(part, static_cast<std::size_t>(room)));
    }
    // The first part that does not fit ends the loop, even if a later, shorter one would fit, so
    // no part is skipped in favour of a lower-priority one.
    break;
  }
  if (result.empty()) return std::nullopt;
  return result;
}

// ---- Weak-evidence terms and request switches ----

namespace {

// Entries must be lowercase, because the lookup lowercases the term first.
const std::set<std::string, std::less<>>& weak_evidence_stopwords() {
  static const std::set<std::string, std::less<>> words = {
      "audit", "check",  "code",     "condition", "conditions", "data",     "file",      "files",    "find",
      "global", "inspect", "issue",  "issues",    "locate",     "possible", "potential", "problem",  "problems",
      "race",  "read",   "reads",    "review",    "risk",       "risks",    "search",    "source",   "state",
      "used",  "uses",   "using",    "variable",  "variables",  "where",    "which",     "write",    "writes"};
  return words;
}

const rt::re::Pattern& weak_evidence_split_re() {
  // Splits on whitespace, brackets, quotes and both ASCII and full-width CJK punctuation. Dot,
  // underscore, hyphen and slash are deliberately not separators, so "open(src/a_b.cpp)" gives
  // "open" and "src/a_b.cpp" with the path intact.
  static const rt::re::Pattern re =
      rt::re::compile("[\\s,;|:!?()\\[\\]{}<>\"'\uFF0C\u3001\uFF1B\uFF1A\u3002\uFF01\uFF1F]+");
  return re;
}

// Includes the dot and the backtick, which the split pattern leaves in place, so they go at the
// ends of a term but stay inside it: "`foo.bar`." becomes "foo.bar".
constexpr std::string_view WEAK_EVIDENCE_STRIP = "`'\".,;:()[]{}<>";

}  // namespace

// Matches by exact name or by prefix, so numbered or suffixed members of the two prefixed families
// are covered too.
bool is_weak_evidence_plan(std::string_view plan_name) {
  if (plan_name == "code_hyde" || plan_name == "phrases" || plan_name == "code_literals") return true;
  return rt::text::startswith(plan_name, "expand_") || rt::text::startswith(plan_name, "qmd_lex_");
}

// Accepts terms that look like identifiers rather than prose. "sha256", "getUser" and "a/b.c"
// pass; "parser" fails for lack of any marker, "2024" for being all digits, "id" for its length
// and "File" as a stopword.
bool is_precise_weak_evidence_term(std::string_view raw) {
  const std::string term = rt::text::strip(raw, WEAK_EVIDENCE_STRIP);
  const std::u32string cps = rt::text::to_u32(term);
  if (cps.size() < 3 || rt::text::isdigit(term)) return false;
  if (weak_evidence_stopwords().count(rt::text::lower(term))) return false;
  // Underscore, hyphen and slash are not stripped from the ends, so a term such as "--all" passes
  // here as well.
  if (term.find_first_of("_.-/") != std::string::npos) return true;
  for (char32_t c : cps) {
    if (rt::text::isdigit(c)) return true;
  }
  bool cased = false, all_upper = true;
  for (char32_t c : cps) {
    if (rt::text::isupper(c) || rt::text::islower(c)) {
      cased = true;
      if (!rt::text::isupper(c)) all_upper = false;
    }
  }
  // This test and the two after it together accept a term with an uppercase character in any
  // position: "HTTP", "parseUrl" or "Parser".
  if (cased && all_upper) return true;
  for (std::size_t i = 1; i < cps.size(); ++i) {
    if (rt::text::isupper(cps[i])) return true;
  }
  return rt::text::isupper(cps[0]);
}

// Collects in plan order, with a plan's keywords before its query text, and keeps the first
// spelling of terms that differ only in case: after "parseURL", a later "PARSEURL" is ignored.
std::vector<std::string> collect_weak_evidence_terms(const std::vector<NoIndexQueryPlan>& plans) {
  std::vector<std::string> terms;
  std::set<std::string> seen;
  for (const auto& plan : plans) {
    if (!is_weak_evidence_plan(plan.name)) continue;
    // A copy, so that the query text can be appended and go through the same loop without changing
    // the plan.
    std::vector<std::string> texts = plan.keywords;
    texts.push_back(plan.query_text);
    for (const auto& text : texts) {
      for (const auto& piece : weak_evidence_split_re().split(text)) {
        if (!piece) continue;
        // The precision test strips its own copy, so the term is stripped here too; otherwise the
        // stored spelling and the duplicate key would keep the stray punctuation.
        std::string stripped = rt::text::strip(*piece, WEAK_EVIDENCE_STRIP);
        if (!is_precise_weak_evidence_term(stripped)) continue;
        if (!seen.insert(rt::text::lower(stripped)).second) continue;
        terms.push_back(std::move(stripped));
        // Returns as soon as the limit is reached, so terms from earlier plans take precedence
        // over later ones.
        if (terms.size() >= WEAK_EVIDENCE_TERM_LIMIT) return terms;
      }
    }
  }
  return terms;
}

void record_plan_match_counts(NamedList<std::int64_t>& path_meta, const NamedList<std::vector<RgMatch>>& raw_map) {
  std::vector<std::pair<std::string, std::size_t>> named;
  for (const auto& [name, matches] : raw_map) named.emplace_back(name, matches.size());
  // Sorting by name makes the order in which new keys are appended to path_meta independent of the
  // order in raw_map.
  std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  NamedList<std::int64_t> groups;
  for (const auto& [name, count] : named) {
    std::string base = name;
    if (rt::text::startswith(name, "qmd_lex_")) {
      base = "qmd_lex";
    } else if (name.find('_') != std::string::npos && !rt::text::startswith(name, "qmd_")) {
      // Drops the last underscore segment to get the family, so "code_hyde" with 4 matches and
      // "code_literals" with 3 add up to code_matches = 7. Names without an underscore, and qmd_
      // names outside qmd_lex_, are kept whole.
      base = name.substr(0, name.rfind('_'));
      if ((rt::text::endswith(base, "_entity") || rt::text::endswith(base, "_domain") ||
           rt::text::endswith(base, "_context")) &&
          base.find('_') != std::string::npos) {
        // A second segment goes when the remaining name ends in a role: "expand_entity_2" becomes
        // "expand_entity" and then "expand".
        base = base.substr(0, base.rfind('_'));
      }
    }
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == base; });
    if (it == groups.end()) {
      groups.emplace_back(base, static_cast<std::int64_t>(count));
    } else {
      it->second += static_cast<std::int64_t>(count);
    }
  }
  for (const auto& [base, total] : groups) {
    const std::string key = base + "_matches";
    auto it = std::find_if(path_meta.begin(), path_meta.end(), [&](const auto& e) { return e.first == key; });
    if (it == path_meta.end()) {
      path_meta.emplace_back(key, total);
    } else {
      // Replaces the earlier total instead of adding to it, so a repeated call does not count
      // twice. Keys for families absent from this raw_map keep their old values.
      it->second = total;
    }
  }
}

// Reranking needs both the configuration switch and a client whose settings provide a reranker; a
// null clients pointer simply means no.
bool noindex_use_rerank(const config::Config& config, const clients::Clients* clients) {
  if (!config.search.noindex_use_rerank) return false;
  return clients && clients->settings && clients->settings->has_rerank();
}

std::vector<std::string> localizer_strong_files(const Json& diag) {
  std::vector<std::string> files;
  const Json* strong = field(diag, "strong_proposals");
  if (!strong || !strong->is_array()) return files;
  // Elements that are not strings are kept as their JSON text, so 7 becomes "7" and the result
  // matches the source list in length and order, duplicates included.
  for (const auto& v : *strong) files.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return files;
}


}  // namespace kavri::local_search::search
