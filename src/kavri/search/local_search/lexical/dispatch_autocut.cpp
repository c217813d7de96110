// The dispatch autocut shadow: would dropping the generated compounds that one
// hypothetical-document or expansion route asked for, before the merged scan, have
// acquired the same files? Measured from the scan's own match diagnostics, recorded,
// never applied.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;

// Sorts the dispatched keywords into protected ones and candidates for removal, then looks up how
// each candidate fared in the scan. Both inputs come from the same diagnostics object: the
// dispatch rows say which plans asked for a keyword, and the match rows, joined by lowercase key,
// say what it found. Classification comes first, next the guard that leaves every plan at least
// one keyword, and only then the counting, because the guard turns candidates into protected rows.
// The diagnostics must therefore be filled by the scan before this runs.
constexpr std::int64_t NO_PLAN_RANK = 1000000;

// Returns a pointer into the diagnostics, or null if they are not an object, the key is absent or
// its value is not an array. The pointer is good only while the diagnostics stay unchanged.
const json* list_entry(const json& diagnostics, const char* key) {
  if (!diagnostics.is_object()) return nullptr;
  auto it = diagnostics.find(key);
  return it != diagnostics.end() && it->is_array() ? &*it : nullptr;
}

// The row's keyword normalized (case kept), or none when it is not usable.
std::optional<std::string> usable_keyword(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("keyword");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  std::string keyword = rg_contract::normalize_rg_keyword(it->get_ref<const std::string&>());
  if (keyword.empty()) return std::nullopt;
  return keyword;
}

// Only a real JSON true counts; a missing field, the number 1 or the string "true" reads as false.
bool is_true(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-integer field counts as 0 and a negative one is raised to 0, so -3 cannot lower
// a total.
std::int64_t count_field(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_number_integer()) return 0;
  return std::max<std::int64_t>(0, it->get<std::int64_t>());
}

// Counts the pattern's successive matches, which need not equal the number of words separated by
// spaces.
std::size_t token_count(const std::string& keyword) {
  static const rt::re::Pattern token_re = rt::re::compile(PHRASE_FANOUT_TOKEN_RE);
  std::size_t n = 0;
  for (const rt::re::Match& m : token_re.finditer(keyword)) {
    (void)m;
    ++n;
  }
  return n;
}

// Outside ASCII, an uppercase letter, a digit, or anything but letters and spaces.
bool entity_or_source_form(const std::string& keyword) {
  return std::any_of(keyword.begin(), keyword.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return true;
    if (c >= 'a' && c <= 'z') return false;
    return !(c == ' ' || (c >= '\t' && c <= '\r'));
  });
}

// The first rule that applies names the reason, so each row is counted under one reason even if
// several fit. No value means the row is a candidate for removal.
std::optional<std::string> protection_reason(const DispatchShadowRow& row, const json& source) {
  for (const std::string& name : row.plan_names)
    if (DISPATCH_AUTOCUT_BRIDGE_PLANS().count(name)) return "bridge";
  if (auto it = source.find("protected_role");
      it != source.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    return "raw_literal";
  // Too few tokens to be a compound, so the keyword stays whatever route asked for it.
  if (token_count(row.keyword) < DISPATCH_AUTOCUT_MIN_COMPOUND_TOKENS) return "rare_short_anchor";
  // This needs the keyword with its case kept, since the lowercase key would hide capitals: "cache
  // layer" passes on to the next rule, while "Cache layer" and "cache-layer" are protected here.
  if (entity_or_source_form(row.keyword)) return "entity_or_source_form";
  // A row without any named plan is also caught here, under the same reason. Past this line there
  // is exactly one name, which front() below relies on.
  if (row.plan_names.size() != 1) return "multi_plan_consensus";
  const std::string& route = row.plan_names.front();
  if (route != "hyde" && !rt::text::startswith(route, "expand_")) return "unsupported_route";
  return std::nullopt;
}

// The route guard's order for target_plan: the row's smallest integer rank there.
std::int64_t plan_rank(const DispatchShadowRow& row, const std::string& target_plan) {
  // Starts from a rank meant to lose against ordinary ones. Entries for the plan with ranks 4 and
  // 2 give 2; if none has an integer rank, the result stays 1000000.
  std::int64_t best = NO_PLAN_RANK;
  for (const json& entry : row.plans) {
    auto name = entry.find("name");
    auto rank = entry.find("rank");
    if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>() != target_plan) continue;
    if (rank == entry.end() || !rank->is_number_integer()) continue;
    best = std::min(best, rank->get<std::int64_t>());
  }
  return best;
}

}  // namespace

// Reads and writes the same object. Both branches write the same set of fields, so a reader of the
// record need not know which mode produced it.
void record_dispatch_autocut_shadow(KeywordDiagnostics& keyword_diagnostics, bool code_mode) {
  // Holds pointers to the rows rather than copies, so the diagnostics must not be modified until
  // the record is stored at the end.
  std::vector<const json*> dispatch_rows;
  if (const json* rows = list_entry(keyword_diagnostics, "dispatch_keywords"))
    for (const json& row : *rows)
      if (row.is_object()) dispatch_rows.push_back(&row);
  std::unordered_map<std::string, const json*> match_by_key;
  std::int64_t observed_zero_hit_count = 0;
  if (const json* rows = list_entry(keyword_diagnostics, "keyword_match_diagnostics")) {
    // Rows are first collapsed by key and counted afterwards: two rows for "Foo bar" and "foo bar"
    // count once, and the later row decides whether it is a zero hit.
    OrderedMap<const json*> by_key;
    for (const json& row : *rows)
      if (auto keyword = usable_keyword(row)) by_key[rt::text::lower(*keyword)] = &row;
    for (const auto& [key, row] : by_key) {
      match_by_key.emplace(key, row);
      if (is_true(*row, "zero_hit")) ++observed_zero_hit_count;
    }
  }
  // A key without a match row gives false: not observed is not the same as observed without a hit.
  auto zero_hit = [&](const std::string& key) {
    auto it = match_by_key.find(key);
    return it != match_by_key.end() && is_true(*it->second, "zero_hit");
  };

  json record = json::object();
  record["policy"] = std::string(DISPATCH_AUTOCUT_SHADOW_POLICY);
  record["applied"] = false;

  if (code_mode) {
    // Code searches cut nothing: every keyword is some file's anchor.
    std::int64_t usable = 0, protected_zero_hits = 0;
    // Every usable row is counted as protected, and the match rows only tell how many of those
    // found nothing.
    for (const json* row : dispatch_rows) {
      auto keyword = usable_keyword(*row);
      if (!keyword) continue;
      ++usable;
      if (zero_hit(rt::text::lower(*keyword))) ++protected_zero_hits;
    }
    record["enabled"] = false;
    record["dispatch_keyword_count"] = usable;
    record["observed_zero_hit_count"] = observed_zero_hit_count;
    for (const char* key : {"candidate_keyword_count", "candidate_zero_hit_count", "candidate_with_matches_count",
                            "candidate_unobserved_count", "candidate_marginal_files_total",
                            "candidate_exclusive_files_total"})
      record[key] = 0;
    record["protected_keyword_count"] = usable;
    record["protected_zero_hit_count"] = protected_zero_hits;
    // With no usable keyword the object stays empty instead of listing a reason with the count 0.
    record["protection_counts"] = usable ? json{{"code_mode", usable}} : json::object();
    record["counterfactual_rg_equivalent"] = false;
    record["candidates"] = json::array();
    keyword_diagnostics["dispatch_autocut_shadow"] = std::move(record);
    return;
  }

  std::vector<DispatchShadowRow> classified;
  for (const json* source : dispatch_rows) {
    auto keyword = usable_keyword(*source);
    if (!keyword) continue;
    DispatchShadowRow row;
    row.keyword = *keyword;
    row.key = rt::text::lower(*keyword);
    if (auto plans = source->find("plans"); plans != source->end() && plans->is_array())
      for (const json& entry : *plans) {
        if (!entry.is_object()) continue;
        // An entry without a string name is still kept here but adds nothing to plan_names, so the
        // two lists can differ in length.
        row.plans.push_back(entry);
        if (auto name = entry.find("name"); name != entry.end() && name->is_string())
          row.plan_names.push_back(name->get<std::string>());
      }
    row.reason = protection_reason(row, *source);
    classified.push_back(std::move(row));
  }

  // The route guard: a plan that would lose every keyword keeps its best-ranked one.
  std::set<std::string> retained_plans, candidate_plans;
  // A plan can land in both sets. Only a plan found solely among the candidates would lose
  // everything, and the loop below acts on those alone.
  for (const DispatchShadowRow& row : classified)
    (row.reason ? retained_plans : candidate_plans).insert(row.plan_names.begin(), row.plan_names.end());
  for (const std::string& plan : candidate_plans) {
    // The set need not be updated as the guard works: a candidate row names exactly one plan, so
    // protecting it cannot rescue another plan.
    if (retained_plans.count(plan)) continue;
    DispatchShadowRow* best = nullptr;
    std::int64_t best_rank = 0;
    for (DispatchShadowRow& row : classified) {
      if (row.reason || std::find(row.plan_names.begin(), row.plan_names.end(), plan) == row.plan_names.end())
        continue;
      const std::int64_t rank = plan_rank(row, plan);
      // The strict comparison keeps the earliest row on equal ranks. If a plan has two candidates
      // of rank 3 and 1, the second becomes protected and the first remains a candidate. The
      // pointer stays valid because classified no longer grows.
      if (!best || rank < best_rank) {
        best = &row;
        best_rank = rank;
      }
    }
    if (best) best->reason = "route_guard";
  }

  // Each candidate ends up in exactly one of three counts: zero hits, with matches or unobserved.
  // A single one in either of the last two makes counterfactual_rg_equivalent false, while a
  // search without candidates yields true.
  std::int64_t candidate_count = 0, candidate_zero_hits = 0, candidate_with_matches = 0, candidate_unobserved = 0;
  std::int64_t marginal_total = 0, exclusive_total = 0, protected_count = 0, protected_zero_hits = 0;
  std::map<std::string, std::int64_t> protection_counts;
  json candidates = json::array();
  for (const DispatchShadowRow& row : classified) {
    if (row.reason) {
      ++protected_count;
      ++protection_counts[*row.reason];
      if (zero_hit(row.key)) ++protected_zero_hits;
      continue;
    }
    ++candidate_count;
    // Only the list of names is capped; candidate_count goes on past the limit.
    if (candidates.size() < KEYWORD_PLAN_TRACE_LIMIT) candidates.push_back(row.keyword);
    auto it = match_by_key.find(row.key);
    // Without a match row there is no evidence either way, so the candidate adds nothing to the
    // file totals.
    if (it == match_by_key.end()) {
      ++candidate_unobserved;
      continue;
    }
    // The conditional selects the counter itself, and the increment applies to whichever was
    // selected.
    ++(is_true(*it->second, "zero_hit") ? candidate_zero_hits : candidate_with_matches);
    marginal_total += count_field(*it->second, "marginal_files");
    exclusive_total += count_field(*it->second, "exclusive_files");
  }

  record["enabled"] = true;
  // Equals the sum of protected and candidate keywords. Dispatch rows that repeat a keyword are
  // counted separately here, unlike the zero hits observed above, which are counted per key.
  record["dispatch_keyword_count"] = classified.size();
  record["observed_zero_hit_count"] = observed_zero_hit_count;
  record["candidate_keyword_count"] = candidate_count;
  record["candidate_zero_hit_count"] = candidate_zero_hits;
  record["candidate_with_matches_count"] = candidate_with_matches;
  record["candidate_unobserved_count"] = candidate_unobserved;
  record["candidate_marginal_files_total"] = marginal_total;
  record["candidate_exclusive_files_total"] = exclusive_total;
  record["protected_keyword_count"] = protected_count;
  record["protected_zero_hit_count"] = protected_zero_hits;
  json counts = json::object();
  // The map yields the reasons in sorted order, so the output does not depend on the order of the
  // rows.
  for (const auto& [reason, n] : protection_counts) counts[reason] = n;
  record["protection_counts"] = std::move(counts);
  // Every candidate was searched by this very scan and matched no file.
  record["counterfactual_rg_equivalent"] = candidate_unobserved == 0 && candidate_with_matches == 0;
  record["candidates"] = std::move(candidates);
  // Stored last because an ordered_json object keeps its members in a vector: adding a key can
  // move them and leave the row pointers dangling. None is used after this.
  keyword_diagnostics["dispatch_autocut_shadow"] = std::move(record);
}

}  // namespace kavri::local_search::lexical
