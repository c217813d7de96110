// The bounded projection of a request's keyword-selection diagnostics: named fields
// of the expected type only, counts clamped, texts and lists cut, so a trace stays
// small whatever the search recorded.

#include <array>
#include <cmath>
#include <string_view>

#include "kavri/core/search_trace.h"
#include "kavri/rt/text.h"

namespace kavri::quality_artifacts {

using Json = nlohmann::ordered_json;

namespace {

// TEXT_MAX and LABEL_MAX limit the length of one string. The limits below them count input entries
// looked at, not entries kept, so malformed entries use up the allowance too.
constexpr std::size_t TEXT_MAX = 256;
constexpr std::size_t LABEL_MAX = 80;
// Bounds the rows of both keyword_match_diagnostics and dispatch_keywords.
constexpr std::size_t MATCH_ROWS_MAX = 50;
constexpr std::size_t SELECTED_MAX = 15;
constexpr std::size_t DROPPED_MAX = 20;
constexpr std::size_t ORIGINS_MAX = 8;
constexpr std::size_t PLAN_SCORES_MAX = 8;
constexpr std::size_t EVIDENCE_ROWS_MAX = 20;
constexpr std::size_t EVIDENCE_KEYWORDS_MAX = 20;
constexpr std::size_t COUNT_MAP_MAX = 20;
constexpr std::size_t CANDIDATES_MAX = 20;

// Copied at every trace level. A count that is missing or not an integer is left out of the result
// rather than written as 0.
constexpr std::array<const char*, 6> SUMMARY_COUNTS{"generated_count", "embedded_count",  "selected_count",
                                                    "selected_sample_count", "selection_count",
                                                    "nested_candidate_count"};
// The declared size must match the list: a shorter list would leave null pointers at the end, and
// the loop would build a string_view from them. A longer list does not compile.
constexpr std::array<const char*, 31> DIAGNOSTIC_COUNTS{
    "literal_candidate_count",      "literal_corruption_count",
    "max_embedded_per_selection",   "max_selected_per_selection",
    "embedding_batch_item_count",   "planner_logical_calls",
    "keyword_match_diagnostic_count", "zero_hit_count",
    "high_df_count",                "marginal_zero_count",
    "marginal_files_total",         "exclusive_files_total",
    "score_order_disagreement_count", "dropped_by_floor_count",
    "dropped_by_cap_count",         "dropped_overgeneric_count",
    "dropped_runtime_broad_count",  "dropped_phrase_fanout_count",
    "dispatch_keyword_count",       "acquisition_keyword_count",
    "evidence_keyword_count",       "acquisition_weight_slot_count",
    "evidence_weight_slot_count",   "dropped_no_evidence_count",
    "dropped_redundant_broad_count", "materialized_group_count",
    "materialized_candidate_count", "materialized_input_weight_slot_count",
    "materialized_active_weight_slot_count", "materialized_zero_contribution_slot_count",
    "materialized_coverage_cache_entry_count",
};
// Unlike the counts, a policy that is present with a non-string value is kept as null.
constexpr std::array<const char*, 5> POLICIES{"plan_order_policy", "primary_nlp_score_floor_policy",
                                              "phrase_fanout_policy", "evidence_autocut_policy",
                                              "materialized_autocut_policy"};
constexpr std::array<const char*, 8> SHADOW_COUNTS{
    "candidate_count",          "candidate_zero_hit_count",      "candidate_with_matches_count",
    "candidate_unobserved_count", "candidate_marginal_files_total", "candidate_exclusive_files_total",
    "protected_count",          "protected_zero_hit_count",
};

// Lets callers chain lookups without type checks: a non-object or a missing key gives a shared
// null, which every later type test rejects. Otherwise the reference points into map and lives
// only as long as map does.
const Json& get(const Json& map, std::string_view key) {
  static const Json null_value = nullptr;
  if (!map.is_object()) return null_value;
  const auto it = map.find(key);
  return it == map.end() ? null_value : *it;
}

// A float such as 3.0 does not pass. Negative integers do, so ranks and positions tested with this
// are copied unclamped.
bool is_int(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

std::optional<std::int64_t> count_of(const Json& v) {
  // The unsigned test must come first, because nlohmann also reports unsigned numbers as integers.
  // Read as signed, 2^63 would turn negative and be clamped to 0; here it becomes INT64_MAX. A
  // signed -3 gives 0, and 3.0 gives no count.
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v.get<std::uint64_t>(), INT64_MAX));
  if (v.is_number_integer()) return std::max<std::int64_t>(0, v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<double> finite(const Json& v) {
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  // JSON has no form for NaN or infinity, so such a number is treated like a missing one.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// Limits a ratio to 0 through 1: 1.7 gives 1.0 and -0.2 gives 0.0. Both callers pass values that
// finite has already checked.
double unit(double d) { return std::max(0.0, std::min(1.0, d)); }

Json cut(const Json& v, std::size_t limit) {
  // A non-string becomes null, so a caller that assigns the result directly writes an explicit
  // null, while a caller that tests the type first can omit the key.
  if (!v.is_string()) return nullptr;
  return rt::text::cp_prefix(v.get_ref<const std::string&>(), limit);
}

Json count_map(const Json& v) {
  Json out = Json::object();
  if (!v.is_object()) return out;
  std::size_t seen = 0;
  for (const auto& [key, value] : v.items()) {
    // Counts the entry before its value is checked. With 25 entries and five bad values among the
    // first 20, the result holds at most 15.
    if (seen++ >= COUNT_MAP_MAX) break;
    const auto count = count_of(value);
    if (!count) continue;
    // Keys that share the same shortened prefix fall on one entry, and the later count replaces
    // the earlier one.
    out[rt::text::cp_prefix(key, LABEL_MAX)] = *count;
  }
  return out;
}

Json strings_of(const Json& v, std::size_t take, std::size_t limit) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  // The limit applies to positions in the input, so strings after the first take entries are not
  // pulled up to replace skipped non-strings.
  for (std::size_t i = 0; i < v.size() && i < take; ++i)
    if (v[i].is_string()) out.push_back(cut(v[i], limit));
  return out;
}

// Text and kind are required, and an item without both is dropped whole. The short form holds just
// these two; the diagnostic form adds five more fields that are always written, with a default
// where the input is unusable.
std::optional<Json> keyword_item(const Json& v, bool diagnostic) {
  if (!v.is_object()) return std::nullopt;
  const Json& text = get(v, "text");
  const Json& kind = get(v, "kind");
  if (!text.is_string() || !kind.is_string()) return std::nullopt;
  Json out = Json::object();
  out["text"] = cut(text, TEXT_MAX);
  out["kind"] = cut(kind, LABEL_MAX);
  if (!diagnostic) return out;
  out["origins"] = strings_of(get(v, "origins"), ORIGINS_MAX, LABEL_MAX);
  const Json& position = get(v, "token_position");
  out["token_position"] = is_int(position) ? position : Json(0);
  const Json& decision = get(v, "decision");
  out["decision"] = decision.is_string() ? cut(decision, LABEL_MAX) : Json("");
  out["reason"] = cut(get(v, "reason"), LABEL_MAX);
  const Json& rank = get(v, "final_rank");
  // A missing rank stays null, so it cannot be confused with a real rank of 0, whereas a missing
  // token position does become 0.
  out["final_rank"] = is_int(rank) ? rank : Json(nullptr);
  return out;
}

Json items_of(const Json& v, std::size_t take, bool diagnostic) {
  Json out = Json::array();
  if (!v.is_array()) return out;
  for (std::size_t i = 0; i < v.size() && i < take; ++i)
    if (auto item = keyword_item(v[i], diagnostic)) out.push_back(std::move(*item));
  return out;
}

}  // namespace

// Gives no value only when the input is not an object. An empty object gives an empty object,
// since each field is copied only if it has the expected type and nothing is filled in.
std::optional<Json> bounded_dispatch_autocut_shadow(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  if (const Json& policy = get(value, "policy"); policy.is_string()) out["policy"] = cut(policy, LABEL_MAX);
  for (const char* key : {"applied", "enabled", "counterfactual_rg_equivalent"})
    if (const Json& v = get(value, key); v.is_boolean()) out[key] = v;
  for (const char* key : SHADOW_COUNTS)
    if (const auto count = count_of(get(value, key))) out[key] = *count;
  if (const Json& protection = get(value, "protection_counts"); protection.is_object())
    out["protection_counts"] = count_map(protection);
  if (const Json& candidates = get(value, "candidates"); candidates.is_array())
    out["candidates"] = strings_of(candidates, CANDIDATES_MAX, TEXT_MAX);
  return out;
}

// Builds the result in two stages: a summary for every trace level, then the detail for
// "diagnostic" and "full". Any other level, including an unknown one, gets the summary. Without a
// non-empty string revision there is no result at all.
std::optional<Json> bounded_keyword_selection_diagnostics(const Json& value, std::string_view trace_level) {
  if (!value.is_object()) return std::nullopt;
  const Json& revision = get(value, "revision");
  if (!revision.is_string() || revision.get_ref<const std::string&>().empty()) return std::nullopt;
  const bool diagnostic = trace_level == "diagnostic" || trace_level == "full";
  Json out = Json::object();
  out["revision"] = cut(revision, LABEL_MAX);
  if (const Json& policy = get(value, "candidate_policy"); policy.is_string() && !policy.get_ref<const std::string&>().empty())
    out["candidate_policy"] = cut(policy, LABEL_MAX);
  if (const Json& schema = get(value, "schema"); diagnostic && schema.is_string() && !schema.get_ref<const std::string&>().empty())
    out["schema"] = cut(schema, LABEL_MAX);
  for (const char* key : SUMMARY_COUNTS)
    if (const auto count = count_of(get(value, key))) out[key] = *count;
  // Always written, as an empty array if the input has none. The flag also decides whether each
  // item takes the short or the long form.
  out["selected"] = items_of(get(value, "selected"), SELECTED_MAX, diagnostic);
  // Everything added after this return appears only in diagnostic and full traces, so a field
  // meant for every level must be set above it.
  if (!diagnostic) return out;

  for (const char* key : DIAGNOSTIC_COUNTS)
    if (const auto count = count_of(get(value, key))) out[key] = *count;
  if (const auto threshold = finite(get(value, "high_df_threshold"))) out["high_df_threshold"] = unit(*threshold);
  for (const char* key : POLICIES)
    if (value.contains(key)) out[key] = cut(value.at(key), LABEL_MAX);
  for (const char* key :
       {"evidence_autocut_applied", "materialized_autocut_applied", "materialized_autocut_ranking_equivalent"}) {
    const Json& v = get(value, key);
    // Always written: a missing or non-boolean flag reads as false, unlike the shadow flags, which
    // are omitted.
    out[key] = v.is_boolean() && v.get<bool>();
  }
  out["origins"] = count_map(get(value, "origins"));
  out["dropped_counts"] = count_map(get(value, "dropped_counts"));
  if (auto shadow = bounded_dispatch_autocut_shadow(get(value, "dispatch_autocut_shadow")))
    out["dispatch_autocut_shadow"] = std::move(*shadow);
  out["dropped_sample"] = items_of(get(value, "dropped_sample"), DROPPED_MAX, true);
  out["fallback_reason"] = cut(get(value, "fallback_reason"), LABEL_MAX);

  if (const Json& matches = get(value, "keyword_match_diagnostics"); matches.is_array()) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < matches.size() && i < MATCH_ROWS_MAX; ++i) {
      const Json& m = matches[i];
      // A row that is not an object also stops here, because get returns null for it.
      if (!get(m, "keyword").is_string()) continue;
      Json row = Json::object();
      row["keyword"] = cut(get(m, "keyword"), TEXT_MAX);
      // Bad or missing counts become 0 here, so every kept row has the same set of fields.
      for (const char* key : {"df", "marginal_files", "exclusive_files"}) row[key] = count_of(get(m, key)).value_or(0);
      const Json& zero = get(m, "zero_hit");
      row["zero_hit"] = zero.is_boolean() && zero.get<bool>();
      row["sample_doc_ratio"] = unit(finite(get(m, "sample_doc_ratio")).value_or(0.0));
      rows.push_back(std::move(row));
    }
    out["keyword_match_diagnostics"] = std::move(rows);
  }

  if (const Json& dispatch = get(value, "dispatch_keywords"); dispatch.is_array()) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < dispatch.size() && i < MATCH_ROWS_MAX; ++i) {
      const Json& d = dispatch[i];
      const Json& rank = get(d, "dispatch_rank");
      const auto rrf = finite(get(d, "rrf_score"));
      // A dispatch row needs a keyword, an integer rank and a finite score; without one of them
      // the row is dropped rather than given a made-up order or score.
      if (!get(d, "keyword").is_string() || !is_int(rank) || !rrf) continue;
      Json row = Json::object();
      row["keyword"] = cut(get(d, "keyword"), TEXT_MAX);
      row["dispatch_rank"] = rank;
      row["rrf_score"] = *rrf;
      row["protected_role"] = cut(get(d, "protected_role"), LABEL_MAX);
      Json plans = Json::array();
      if (const Json& given = get(d, "plans"); given.is_array()) {
        for (std::size_t k = 0; k < given.size() && k < PLAN_SCORES_MAX; ++k) {
          const Json& p = given[k];
          const Json& plan_rank = get(p, "rank");
          const auto score = finite(get(p, "score"));
          // A bad plan entry costs only itself. The row stays, with an empty plans array if no
          // entry passes.
          if (!get(p, "name").is_string() || !is_int(plan_rank) || !score) continue;
          Json plan = Json::object();
          plan["name"] = cut(get(p, "name"), LABEL_MAX);
          plan["rank"] = plan_rank;
          plan["score"] = *score;
          plans.push_back(std::move(plan));
        }
      }
      row["plans"] = std::move(plans);
      rows.push_back(std::move(row));
    }
    out["dispatch_keywords"] = std::move(rows);
  }

  if (const Json& plans = get(value, "evidence_autocut_plans"); plans.is_array()) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < plans.size() && i < EVIDENCE_ROWS_MAX; ++i) {
      const Json& p = plans[i];
      // The name is the only required field; the counts and lists below fall back to 0 and empty
      // arrays.
      if (!get(p, "name").is_string()) continue;
      Json row = Json::object();
      row["name"] = cut(get(p, "name"), LABEL_MAX);
      for (const char* key : {"acquisition_keyword_count", "evidence_keyword_count"})
        row[key] = count_of(get(p, key)).value_or(0);
      for (const char* key : {"dropped_no_evidence", "dropped_redundant_broad"})
        row[key] = strings_of(get(p, key), EVIDENCE_KEYWORDS_MAX, TEXT_MAX);
      rows.push_back(std::move(row));
    }
    out["evidence_autocut_plans"] = std::move(rows);
  }
  return out;
}

}  // namespace kavri::quality_artifacts
