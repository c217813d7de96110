// The feedback round's terms and per-term details as the final sort reads them:
// every detail value is read defensively (a wrong shape counts as absent) and
// bounded, because the details come from another stage and reach a model prompt.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/pyfmt.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::llm_final_sort {

namespace text = rt::text;

namespace detail {

namespace {

// Follows Python truthiness: null, false, any numeric zero, "" and an empty array or object are
// falsy. The text "0" is not, because a string is judged by its length alone.
bool falsy(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  if (value.is_number_integer()) return value.get<std::int64_t>() == 0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  return value.empty();
}

}  // namespace

// Renders a value as Python's str(value or "") would for scalars, so 0, false and null become ""
// and not "0", "False" or "None". Callers rely on that: a falsy term reads as missing. Arrays and
// objects come out as JSON text with non-ASCII characters kept.
std::string py_text(const Json& value) {
  if (falsy(value)) return "";
  if (value.is_string()) return value.get<std::string>();
  // False has already left through falsy, so a boolean that gets here can only be true.
  if (value.is_boolean()) return "True";
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) return rt::pyfmt::float_repr(value.get<double>());
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(value, options);
}

}  // namespace detail

namespace {

// Gives a reference and never throws on a wrong shape: a non-object or an absent key yields one
// shared static null. The reference otherwise points into `object`, so it must not outlive it; do
// not pass a temporary and keep the result.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  const auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// int(text) for base-10 text with an optional sign and white space around it.
std::optional<std::int64_t> parse_int_text(const std::string& raw) {
  const std::string value = text::strip(raw);
  if (value.empty()) return std::nullopt;
  // The index skips one sign, and a sign with no digits after it is refused. Thus "-12" gives -12,
  // while "-", "+-3", "1_000" and "4.0" give none.
  std::size_t i = 0;
  if (value[0] == '+' || value[0] == '-') i = 1;
  if (i >= value.size()) return std::nullopt;
  for (std::size_t j = i; j < value.size(); ++j) {
    if (value[j] < '0' || value[j] > '9') return std::nullopt;
  }
  // strtoll reports overflow only through errno and leaves an old value in place on success, so
  // errno must be cleared first. Without this, an earlier ERANGE would reject good text.
  errno = 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  if (errno == ERANGE) return std::nullopt;
  return static_cast<std::int64_t>(parsed);
}

// Drops the fraction toward zero, so 7.9 gives 7 and -2.7 gives -2; NaN and the infinities give
// none.
std::optional<std::int64_t> truncate_float(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  const double truncated = std::trunc(value);
  // The bound sits just inside the signed 64-bit range, about 9.22e18, because casting a double
  // outside that range is undefined behaviour.
  if (truncated < -9.2e18 || truncated > 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

// A number of a source-rank list, booleans as 1 and 0; texts are not read.
std::optional<std::int64_t> numeric_rank(const Json& item) {
  if (item.is_boolean()) return item.get<bool>() ? 1 : 0;
  if (item.is_number_integer()) return item.get<std::int64_t>();
  if (item.is_number_float()) return truncate_float(item.get<double>());
  return std::nullopt;
}

// Reads a score as a number, a boolean or numeric text, and falls back to 0.0 for everything else.
// Text must parse to its end and be finite: " 0.75 " gives 0.75, while "0.75x" and "inf" give 0.0.
double detail_score(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    const std::string stripped = text::strip(value.get<std::string>());
    if (stripped.empty()) return 0.0;
    char* end = nullptr;
    const double parsed = std::strtod(stripped.c_str(), &end);
    if (end == nullptr || *end != '\0' || !std::isfinite(parsed)) return 0.0;
    return parsed;
  }
  return 0.0;
}

// Reads a counter from a guard's diagnostics. Booleans become 1 or 0, so flags and counts share
// this path; a missing key, null or text gives the fallback.
std::int64_t int_or(const Json& diag, const char* key, std::int64_t fallback = 0) {
  const Json& value = member(diag, key);
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
  return fallback;
}

// Only null or an absent key takes the fallback. A present false, 0 or "" is passed on as it is,
// with its own type.
Json value_or(const Json& diag, const char* key, Json fallback) {
  const Json& value = member(diag, key);
  return value.is_null() ? fallback : value;
}

// Decides whether a promotion flag is set, whether the guard stored it as a count, a boolean or a
// text. An absent key counts as unset.
bool truthy(const Json& diag, const char* key) {
  const Json& value = member(diag, key);
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

// White space is stripped before the cut, so leading blanks do not use up the length limit. A
// falsy value such as 0 or false yields "".
std::string safe_detail_string(const Json& value) {
  return text::cp_prefix(text::strip(detail::py_text(value)), DETAIL_TEXT_LIMIT);
}

// Accepts a boolean, an integer, a finite float or integer text, so 12, 12.8 and " 12 " all give
// 12. None means unreadable, which callers can tell apart from a real 0.
std::optional<std::int64_t> safe_detail_int_or_none(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) return std::nullopt;  // beyond the 64-bit signed range
  if (value.is_number_float()) return truncate_float(value.get<double>());
  if (value.is_string()) return parse_int_text(value.get<std::string>());
  return std::nullopt;
}

// The limit counts accepted numbers, not items looked at: [3, "x", 5] with limit 2 gives [3, 5].
// Order and duplicates are kept, and a value that is not an array gives an empty list.
std::vector<std::int64_t> safe_detail_ints(const Json& value, std::size_t limit) {
  std::vector<std::int64_t> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (out.size() >= limit) break;
    if (const auto parsed = safe_detail_int_or_none(item)) out.push_back(*parsed);
  }
  return out;
}

// Blank items are skipped before they count toward the limit, so they cannot crowd out real ones.
// Items that are not strings go through py_text, so a nested object becomes its JSON text and true
// becomes "True".
std::vector<std::string> safe_detail_strings(const Json& value, std::size_t limit) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const Json& item : value) {
    if (out.size() >= limit) break;
    std::string stripped = text::strip(detail::py_text(item));
    if (stripped.empty()) continue;
    out.push_back(text::cp_prefix(stripped, DETAIL_TEXT_LIMIT));
  }
  return out;
}

// Indexes each detail by its term under two keys, the casefolded cleaned term and the anchor key,
// so a lookup by either form finds it. Details without a usable term, including those that are not
// objects, are left out.
std::map<std::string, Json> llm_final_sort_feedback_anchor_meta(const std::vector<Json>& details) {
  std::map<std::string, Json> meta;
  for (const Json& detail_value : details) {
    const std::string term = text::strip(detail::py_text(member(detail_value, "term")));
    if (term.empty()) continue;
    for (const std::string& key :
         {text::casefold(detail::clean_feedback_term(term)), llm_final_sort_feedback_anchor_key(term)}) {
      // emplace does not overwrite, so when two details share a key the earlier one wins. It also
      // makes the second insert harmless when both forms of a term are equal.
      if (!key.empty()) meta.emplace(key, detail_value);
    }
  }
  return meta;
}

// Builds one record per distinct entity in input order, for use as model context. Every field goes
// through a safe_detail reader, except the entity text itself, so a malformed field becomes "",
// null or an empty list and does not cost the whole record.
std::vector<Json> llm_final_sort_feedback_entities(const std::vector<Json>& details) {
  std::vector<Json> records;
  std::set<std::string> seen;
  for (const Json& detail_value : details) {
    std::string entity = detail::py_text(member(detail_value, "term"));
    // "entity" is consulted only when "term" is falsy. A term made of white space is not empty at
    // this point, so it does not fall through and the detail is dropped below.
    if (entity.empty()) entity = detail::py_text(member(detail_value, "entity"));
    entity = text::strip(entity);
    if (entity.empty()) continue;
    std::string key = llm_final_sort_feedback_anchor_key(entity);
    // Duplicates are judged by anchor key, not by spelling, so the first spelling and its fields
    // stand for all later ones.
    if (key.empty() || seen.count(key)) continue;
    seen.insert(std::move(key));
    Json record = Json::object();
    record["entity"] = entity;
    record["kind"] = safe_detail_string(member(detail_value, "kind"));
    record["canonical_key"] = safe_detail_string(member(detail_value, "canonical_key"));
    record["source_ranks"] = safe_detail_ints(member(detail_value, "source_ranks"), 8);
    record["bridge_signal"] = safe_detail_string(member(detail_value, "bridge_signal"));
    const auto df = safe_detail_int_or_none(member(detail_value, "df"));
    // Null keeps an unknown count distinct from a count of zero.
    record["df"] = df ? Json(*df) : Json(nullptr);
    const auto probe_hits = safe_detail_int_or_none(member(detail_value, "probe_hits"));
    record["probe_hits"] = probe_hits ? Json(*probe_hits) : Json(nullptr);
    record["relation_hints"] = safe_detail_strings(member(detail_value, "relation_hints"), 6);
    records.push_back(std::move(record));
  }
  return records;
}

// Returns (best source rank, score) for an anchor, with lower ranks better. An unknown anchor
// gives (999, 0.0), and a known one without a usable rank gives 999 with its own score, so both
// sort behind ordinary ranks.
std::pair<std::int64_t, double> llm_final_sort_feedback_tail_anchor_diag(std::string_view anchor,
                                                                         const std::map<std::string, Json>& anchor_meta) {
  const auto it = anchor_meta.find(llm_final_sort_feedback_anchor_key(anchor));
  if (it == anchor_meta.end()) return {999, 0.0};
  const Json& ranks = member(it->second, "source_ranks");
  std::int64_t best = 999;
  bool any = false;
  if (ranks.is_array()) {
    for (const Json& item : ranks) {
      const auto rank = numeric_rank(item);
      // Ranks start at 1, so zero and negative numbers are ignored: [0, 7, 3] gives 3.
      if (!rank || *rank <= 0) continue;
      // The first usable rank is taken as it is and not compared with 999, so a lone rank of 1200
      // is reported as 1200 and not clipped.
      best = any ? std::min(best, *rank) : *rank;
      any = true;
    }
  }
  return {any ? best : 999, detail_score(member(it->second, "score"))};
}

// Copies the tail guard's counters into the page meta under feedback_tail_ names. Counters are
// always written, as 0 when the guard left them out, so readers see the same keys whether or not
// the guard did any work.
void record_llm_final_sort_feedback_tail_meta(Json& meta, const Json& diag) {
  meta["feedback_tail_candidates"] = int_or(diag, "candidates");
  meta["feedback_tail_rank_blocked"] = int_or(diag, "rank_blocked");
  meta["feedback_tail_score_blocked"] = int_or(diag, "score_blocked");
  meta["feedback_tail_no_anchor_candidates"] = int_or(diag, "no_anchor");
  meta["feedback_tail_covered_anchor_candidates"] = int_or(diag, "covered_anchor");
  meta["feedback_tail_covered_distinct_title_candidates"] = int_or(diag, "covered_distinct_title");
  meta["feedback_tail_missing_anchor_candidates"] = int_or(diag, "missing_anchor");
  meta["feedback_tail_original_visible_skipped"] = int_or(diag, "original_visible");
  meta["feedback_tail_protected_slot_blocked"] = int_or(diag, "protected_slot_blocked");
  // The keys below exist only after a promotion; their absence means none took place. Nothing is
  // erased here, so `meta` should not carry such keys from an earlier call.
  if (!truthy(diag, "promoted")) return;
  meta["feedback_tail_promoted_file"] = value_or(diag, "promoted_file", "");
  meta["feedback_tail_promoted_anchors"] = value_or(diag, "promoted_feedback_anchor_hits", Json::array());
  meta["feedback_tail_promoted_admission_rank"] = int_or(diag, "promoted_feedback_admission_rank");
  meta["feedback_tail_promoted_candidate_rank"] = int_or(diag, "promoted_candidate_rank");
  meta["feedback_tail_promoted_anchor_rank"] = int_or(diag, "promoted_feedback_anchor_rank");
  meta["feedback_tail_promoted_anchor_score"] = value_or(diag, "promoted_feedback_anchor_score", 0.0);
}

// Same scheme as the tail meta, for the set-sufficiency guard: counters first and unconditionally,
// then details that depend on a flag.
void record_llm_final_sort_set_sufficiency_meta(Json& meta, const Json& diag) {
  meta["set_sufficiency_guard_enabled"] = int_or(diag, "guard_enabled");
  meta["set_sufficiency_promoted"] = int_or(diag, "promoted");
  meta["set_sufficiency_would_promote"] = int_or(diag, "would_promote");
  meta["set_sufficiency_candidates"] = int_or(diag, "candidates");
  meta["set_sufficiency_rank_blocked"] = int_or(diag, "rank_blocked");
  meta["set_sufficiency_score_blocked"] = int_or(diag, "score_blocked");
  meta["set_sufficiency_no_slot"] = int_or(diag, "no_slot");
  meta["set_sufficiency_no_public_gain"] = int_or(diag, "no_public_gain");
  meta["set_sufficiency_original_visible_skipped"] = int_or(diag, "original_visible");
  meta["set_sufficiency_anchor_gain_candidates"] = int_or(diag, "anchor_gain_candidates");
  meta["set_sufficiency_duplicate_title_gain_candidates"] = int_or(diag, "duplicate_title_gain_candidates");
  // The two blocks test separate flags, so a diag may fill either, both or neither. This one
  // describes a swap that would be made, the next one a swap that was made.
  if (truthy(diag, "would_promote")) {
    meta["set_sufficiency_would_promote_file"] = value_or(diag, "would_promote_file", "");
    meta["set_sufficiency_would_promote_candidate_rank"] = int_or(diag, "would_promote_candidate_rank");
    meta["set_sufficiency_would_promote_rank"] = int_or(diag, "would_promote_rank");
    meta["set_sufficiency_would_displaced_file"] = value_or(diag, "would_displaced_file", "");
    meta["set_sufficiency_would_promote_anchor_gains"] = value_or(diag, "would_promote_anchor_gains", Json::array());
    meta["set_sufficiency_would_title_diversity_gain"] = value_or(diag, "would_title_diversity_gain", false);
  }
  if (truthy(diag, "promoted")) {
    meta["set_sufficiency_promoted_file"] = value_or(diag, "promoted_file", "");
    meta["set_sufficiency_promoted_candidate_rank"] = int_or(diag, "promoted_candidate_rank");
    meta["set_sufficiency_promoted_rank"] = int_or(diag, "promoted_rank");
    meta["set_sufficiency_displaced_file"] = value_or(diag, "displaced_file", "");
    meta["set_sufficiency_promoted_anchor_gains"] = value_or(diag, "promoted_anchor_gains", Json::array());
    // The source key has a "promoted_" prefix that the published key lacks, unlike the would_ pair
    // above, where the names match. Keep both spellings when renaming.
    meta["set_sufficiency_title_diversity_gain"] = value_or(diag, "promoted_title_diversity_gain", false);
  }
}

}  // namespace kavri::local_search::llm_final_sort
