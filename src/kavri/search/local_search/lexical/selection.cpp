// Merged keyword selection: which keyword atoms the one merged scan searches.
#include <algorithm>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/re.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;

// Reduces the keywords of several query plans to one ranked, deduplicated list of at most 50 for a
// single scan, with a JSON account of what was dropped and why. Each plan's keywords are
// normalized, filtered and scored, then score floors decide which keys are eligible. Eligible keys
// are fused across plans by reciprocal rank and cut at the cap. The lowercased key is the identity
// that ties all the tables together, while output uses the first spelling seen. Fielded literals
// bypass the filters for generic words and field names, and the floors too.
constexpr std::size_t RG_MAX_KEYWORDS = 50;
constexpr double DEFAULT_SCORE = 0.1;
// Damps the lead of top ranks, so agreement between plans counts. Rank 20 in two plans gives 2/40
// = 0.05, which beats rank 1 in a single plan at 1/21, about 0.048.
constexpr double RRF_K = 20.0;
constexpr std::size_t TRACE_DROPPED_LIMIT = 50;
constexpr std::size_t TRACE_PLAN_LIMIT = KEYWORD_PLAN_TRACE_LIMIT;

using Ranked = std::vector<std::pair<std::string, double>>;

// The keywords one reason dropped: per plan, and once per key across plans.
struct DropRecord {
  OrderedMap<std::vector<std::string>> by_plan;
  std::set<std::string> seen;
  std::vector<std::string> ordered;

  // The per-plan list takes every call, so the caller must already have removed repeats within a
  // plan. A key dropped by two plans therefore appears under both but only once in the ordered
  // list, in the spelling of the first.
  void add(const std::string& plan, const std::string& key, const std::string& normalized) {
    by_plan[plan].push_back(normalized);
    if (seen.insert(key).second) ordered.push_back(normalized);
  }
};

// Empty input yields an empty array rather than null, so readers of the trace can iterate without
// a check.
json head(const std::vector<std::string>& items, std::size_t limit) {
  json out = json::array();
  for (std::size_t i = 0; i < items.size() && i < limit; ++i) out.push_back(items[i]);
  return out;
}

// The pattern is compiled once, on the first call, and reused for every later keyword.
std::size_t phrase_token_count(const std::string& text) {
  static const rt::re::Pattern token_re = rt::re::compile(PHRASE_FANOUT_TOKEN_RE);
  std::size_t count = 0;
  for (const rt::re::Match& m : token_re.finditer(text)) {
    (void)m;
    ++count;
  }
  return count;
}

}  // namespace

// The passes depend on their order: all plans must be filtered and scored before eligibility is
// settled, since one plan can qualify a key for the others, and ranks are only counted once
// eligibility is final. With no usable keyword the result has an empty keyword list but still a
// full set of counters.
MergedKeywordSelection select_merged_dispatch_keywords(const std::vector<NoIndexQueryPlan>& plans,
                                                       std::int64_t nlp_max_matches, std::int64_t other_max_matches,
                                                       std::optional<std::int64_t> raw_nlp_max_matches,
                                                       std::optional<std::int64_t> raw_other_max_matches,
                                                       bool code_mode, const std::optional<std::string>& file_type,
                                                       bool drop_phrase_fanout) {
  const double score_floor_base = code_mode ? 0.05 : 0.01;
  // Floor for scored keywords of non-primary plans. Outside code mode it is 0.65; in code mode it
  // falls to the base 0.05 for a code file type and rises to 0.75 otherwise.
  double expansion_score_floor = 0.65;
  if (code_mode) expansion_score_floor = is_code_dispatch_file_type(file_type) ? score_floor_base : 0.75;
  FieldedQueryContext fielded = fielded_query_context(plans);
  const auto& literals = fielded.literals;

  // Stays empty when no plan is named nlp. No phrase can then be found in it, so in document mode
  // every phrase with enough tokens counts as fanout.
  std::string user_query_text;
  for (const NoIndexQueryPlan& plan : plans) {
    if (plan.name == "nlp") {
      user_query_text = rt::text::casefold(rg_contract::normalize_rg_keyword(plan.query_text));
      break;
    }
  }
  std::string phrase_fanout_policy = drop_phrase_fanout ? "code_phrase_scoring_only_v1"
                                     : code_mode        ? "disabled"
                                                        : "document_sentence_scoring_only_v1";

  OrderedMap<std::string> kw_original;
  OrderedMap<double> kw_best_score;
  std::set<std::string> kw_eligible;
  OrderedMap<Ranked> plan_authoritative_order;
  OrderedMap<Ranked> plan_ranked;
  DropRecord dropped_overgeneric, dropped_phrase_fanout, dropped_field_qualifier;

  for (const NoIndexQueryPlan& plan : plans) {
    // A plan without scores reads as an empty map: its keywords all take the 0.1 default and are
    // held to the base floor only.
    static const std::map<std::string, double> no_scores;
    const std::map<std::string, double>& scores = plan.kw_scores ? *plan.kw_scores : no_scores;
    const bool primary = is_primary_keyword_plan(plan.name);
    Ranked ranked;
    std::set<std::string> seen_in_plan;
    for (const std::string& kw : plan.keywords) {
      std::string normalized = rg_contract::normalize_rg_keyword(kw);
      std::string key = rt::text::lower(normalized);
      // Keys repeat when spellings differ only in case; the first one in a plan wins. The key is
      // marked as seen before the filters, so a later variant of a dropped keyword is not
      // reconsidered.
      if (key.empty() || !seen_in_plan.insert(key).second) continue;
      // Long phrases that the user did not type word for word are unlikely to match a line. The
      // comparison is casefolded on both sides, so capitals in the query do not matter.
      const bool sentence_phrase_fanout = !code_mode &&
                                          phrase_token_count(normalized) >= DOCUMENT_PHRASE_FANOUT_MIN_TOKENS &&
                                          user_query_text.find(rt::text::casefold(normalized)) == std::string::npos;
      const bool literal = literals.contains(key);
      // This test comes first and has no exception for literals, unlike the two below. A literal
      // dropped here still returns through the primary plan later on.
      if (plan.name == "phrases" && (drop_phrase_fanout || sentence_phrase_fanout)) {
        dropped_phrase_fanout.add(plan.name, key, normalized);
        continue;
      }
      // A word used as a field name in the query says where to look, not what to find, so it is
      // dropped unless it is also a literal value.
      if (fielded.fields.count(key) != 0 && !literal) {
        dropped_field_qualifier.add(plan.name, key, normalized);
        continue;
      }
      // Overgeneric words are dropped from every plan, but the generated-noise list applies only
      // to non-primary plans. A word on that second list alone survives when the primary plan
      // supplies it.
      if ((is_overgeneric_rg_keyword(key) || (!primary && GENERATED_RG_FANOUT_NOISE_KEYWORDS().count(key) != 0)) &&
          !literal) {
        dropped_overgeneric.add(plan.name, key, normalized);
        continue;
      }
      // Shared by all plans, so the first plan to keep a key fixes the spelling that is searched
      // and reported.
      if (!kw_original.contains(key)) kw_original[key] = normalized;
      std::string raw_key = rt::text::strip(rt::text::lower(kw));
      double s = DEFAULT_SCORE;
      // Score maps may be keyed by any of these spellings. The first hit wins in this order, even
      // if a later spelling has a higher score.
      const std::string* candidates[] = {&key, &normalized, &raw_key, &kw};
      for (const std::string* candidate : candidates) {
        if (auto it = scores.find(*candidate); it != scores.end()) {
          s = it->second;
          break;
        }
      }
      ranked.emplace_back(key, s);
      if (const double* best = kw_best_score.find(key); !best || s > *best) kw_best_score[key] = s;
      const double score_floor =
          primary ? score_floor_base : (!scores.empty() ? expansion_score_floor : score_floor_base);
      // Eligibility is global: clearing the floor in one plan is enough. A key scored 0.4 by an
      // expansion plan (floor 0.65) still counts there if the primary plan gave it 0.1.
      if (literal || s >= score_floor) kw_eligible.insert(key);
    }
    // Must be copied before the sort, because the plan's own order is compared with the score
    // order further down.
    plan_authoritative_order[plan.name] = ranked;
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    plan_ranked[plan.name] = std::move(ranked);
  }

  // The primary plan leads with the fielded literals it did not rank itself.
  std::string primary_plan;
  for (const NoIndexQueryPlan& plan : plans)
    if (plan.name == "nlp") primary_plan = "nlp";
  if (primary_plan.empty() && !plans.empty()) primary_plan = plans.front().name;
  if (!primary_plan.empty()) {
    Ranked& primary_ranked = plan_ranked[primary_plan];
    std::set<std::string> primary_keys;
    for (const auto& [key, score] : primary_ranked) primary_keys.insert(key);
    std::vector<const std::pair<std::string, std::string>*> literal_items;
    for (const auto& item : literals) literal_items.push_back(&item);
    // Walking backwards while inserting at the front keeps the literals in their own order: for a,
    // b it inserts b, then a, giving a, b. A literal the primary plan already ranked keeps its
    // place there, but its best score is still raised to at least 1.0.
    for (auto it = literal_items.rbegin(); it != literal_items.rend(); ++it) {
      const auto& [key, literal] = **it;
      if (!kw_original.contains(key)) kw_original[key] = literal;
      const double* best = kw_best_score.find(key);
      kw_best_score[key] = std::max(best ? *best : 0.0, 1.0);
      kw_eligible.insert(key);
      if (primary_keys.insert(key).second) primary_ranked.insert(primary_ranked.begin(), {key, 1.0});
    }
  }

  // Keywords that all fell under their floors still yield one search atom.
  std::set<std::string> eligible = kw_eligible;
  // The comparison is strict, so on equal scores the first entry in the map's order is kept. With
  // no scored keyword at all, the eligible set stays empty.
  if (eligible.empty() && !kw_best_score.empty()) {
    const auto* top = &*kw_best_score.begin();
    for (const auto& item : kw_best_score)
      if (item.second > top->second) top = &item;
    eligible.insert(top->first);
  }
  // Dereferences the lookup unchecked, so it may only be given keys that passed the filters or
  // came from the literals; both are registered in kw_original.
  auto written = [&](const std::string& key) -> const std::string& { return *kw_original.find(key); };
  auto score_desc = [](const auto& a, const auto& b) { return a.second > b.second; };

  json score_order_disagreements = json::array();
  std::size_t disagreement_count = 0;
  for (const NoIndexQueryPlan& plan : plans) {
    Ranked plan_order;
    if (const Ranked* order = plan_authoritative_order.find(plan.name))
      for (const auto& pair : *order)
        if (eligible.count(pair.first)) plan_order.push_back(pair);
    Ranked score_order = plan_order;
    // Stability matters: equal scores keep the plan's order and so do not count as disagreement.
    // An order of a 0.3, b 0.9 does disagree, since sorting gives b, a.
    std::stable_sort(score_order.begin(), score_order.end(), score_desc);
    bool same = std::equal(plan_order.begin(), plan_order.end(), score_order.begin(),
                           [](const auto& a, const auto& b) { return a.first == b.first; });
    if (same) continue;
    ++disagreement_count;
    // The count above has already been raised, so it stays exact while the detailed rows stop at
    // the limit.
    if (score_order_disagreements.size() >= TRACE_PLAN_LIMIT) continue;
    auto forms = [&](const Ranked& pairs) {
      json out = json::array();
      for (std::size_t i = 0; i < pairs.size() && i < TRACE_PLAN_LIMIT; ++i) out.push_back(written(pairs[i].first));
      return out;
    };
    score_order_disagreements.push_back(
        json{{"name", plan.name}, {"plan_order", forms(plan_order)}, {"score_order", forms(score_order)}});
  }

  // Reciprocal rank fusion of the plans' eligible keywords.
  OrderedMap<double> kw_rrf;
  OrderedMap<std::vector<json>> kw_plan_rows;
  for (const NoIndexQueryPlan& plan : plans) {
    const Ranked* ranked = plan_ranked.find(plan.name);
    if (!ranked) continue;
    std::int64_t rank = 0;
    for (const auto& [key, score] : *ranked) {
      // Skipped keys use up no rank: if the second of three keys is ineligible, the third gets
      // rank 2 and adds 1/22.
      if (!eligible.count(key)) continue;
      ++rank;
      kw_rrf[key] += 1.0 / (RRF_K + static_cast<double>(rank));
      kw_plan_rows[key].push_back(json{{"name", plan.name}, {"rank", rank}, {"score", score}});
    }
  }

  std::vector<std::pair<std::string, double>> sorted_keys(kw_rrf.begin(), kw_rrf.end());
  std::stable_sort(sorted_keys.begin(), sorted_keys.end(), score_desc);
  // With 60 fused keys, 50 are searched and 10 are reported as dropped by the cap.
  const std::size_t n_keep = std::min(sorted_keys.size(), RG_MAX_KEYWORDS);
  std::vector<std::string> selected_keys, dropped_by_cap_keys;
  for (std::size_t i = 0; i < sorted_keys.size(); ++i)
    (i < n_keep ? selected_keys : dropped_by_cap_keys).push_back(sorted_keys[i].first);
  std::set<std::string> selected_set(selected_keys.begin(), selected_keys.end());
  std::set<std::string> cap_set(dropped_by_cap_keys.begin(), dropped_by_cap_keys.end());
  std::vector<std::pair<std::string, double>> floor_pairs;
  for (const auto& item : kw_best_score)
    if (!eligible.count(item.first)) floor_pairs.push_back(item);
  // Ties are broken by key, so the reported order does not depend on the map's order.
  std::sort(floor_pairs.begin(), floor_pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<std::string> dropped_by_floor_keys;
  for (const auto& item : floor_pairs) dropped_by_floor_keys.push_back(item.first);
  std::set<std::string> floor_set(dropped_by_floor_keys.begin(), dropped_by_floor_keys.end());
  if (n_keep < sorted_keys.size())
    logger().debug("Keyword RRF cap: {}→{} (floor={:.2f}, cap={})", sorted_keys.size(), n_keep, score_floor_base,
                   RG_MAX_KEYWORDS);

  // A raw limit of zero is treated like a missing one and falls back to the default limit.
  const std::int64_t effective_nlp_max =
      raw_nlp_max_matches && *raw_nlp_max_matches != 0 ? *raw_nlp_max_matches : nlp_max_matches;
  const std::int64_t effective_other_max =
      raw_other_max_matches && *raw_other_max_matches != 0 ? *raw_other_max_matches : other_max_matches;
  // One scan serves all plans, so their allowances add up: 100 for nlp and 50 for each of two
  // others gives 200.
  std::int64_t merged_max = 0;
  for (const NoIndexQueryPlan& plan : plans) merged_max += plan.name == "nlp" ? effective_nlp_max : effective_other_max;

  MergedKeywordSelection selection;
  json plan_meta = json::array();
  for (const NoIndexQueryPlan& plan : plans) {
    std::vector<std::string> plan_keys;
    if (const Ranked* ranked = plan_ranked.find(plan.name))
      for (const auto& pair : *ranked) plan_keys.push_back(pair.first);
    std::vector<std::string> plan_selected, plan_floor, plan_cap;
    // Each ranked key falls in exactly one of the three sets: ineligible keys are in the floor
    // set, and eligible ones are either selected or cut by the cap.
    for (const std::string& key : plan_keys) {
      if (selected_set.count(key)) plan_selected.push_back(written(key));
      if (floor_set.count(key)) plan_floor.push_back(written(key));
      if (cap_set.count(key)) plan_cap.push_back(written(key));
    }
    json row{{"name", plan.name},
             {"keyword_count", plan_keys.size()},
             {"searched_keywords", head(plan_selected, TRACE_PLAN_LIMIT)},
             {"dropped_by_floor", head(plan_floor, TRACE_PLAN_LIMIT)},
             {"dropped_by_cap", head(plan_cap, TRACE_PLAN_LIMIT)}};
    for (auto [name, record] : {std::pair{"dropped_overgeneric", &dropped_overgeneric},
                                std::pair{"dropped_phrase_fanout", &dropped_phrase_fanout},
                                std::pair{"dropped_field_qualifier", &dropped_field_qualifier}})
      if (const auto* lost = record->by_plan.find(plan.name); lost && !lost->empty())
        row[name] = head(*lost, TRACE_PLAN_LIMIT);
    plan_meta.push_back(std::move(row));
    bool replaced = false;
    // Plan names stay unique in the result: a repeated name overwrites the earlier entry. The list
    // is moved only after this loop, when no entry took it.
    for (auto& [name, keywords] : selection.plan_keywords)
      if (name == plan.name) {
        keywords = plan_selected;
        replaced = true;
      }
    if (!replaced) selection.plan_keywords.emplace_back(plan.name, std::move(plan_selected));
  }

  json dispatch_keywords = json::array();
  json searched = json::array();
  for (std::size_t i = 0; i < selected_keys.size(); ++i) {
    const std::string& key = selected_keys[i];
    selection.keywords.push_back(written(key));
    searched.push_back(written(key));
    // The lookup cannot miss, because every selected key came from kw_rrf, which is filled
    // together with these rows.
    const std::vector<json>& rows = *kw_plan_rows.find(key);
    // Stays null for keywords that only expansion plans contributed. The literal role takes
    // precedence when a literal was also ranked by a primary plan.
    json role = nullptr;
    if (literals.contains(key)) {
      role = "fielded_literal";
    } else if (std::any_of(rows.begin(), rows.end(),
                           [](const json& r) { return is_primary_keyword_plan(r["name"].get<std::string>()); })) {
      role = "primary";
    }
    dispatch_keywords.push_back(json{{"keyword", written(key)},
                                     {"dispatch_rank", i + 1},
                                     {"rrf_score", *kw_rrf.find(key)},
                                     {"protected_role", role},
                                     {"plans", json(rows)}});
  }
  // Lists are cut at 50 entries, while the matching count fields carry the full totals.
  auto forms_of = [&](const std::vector<std::string>& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) out.push_back(written(key));
    return head(out, TRACE_DROPPED_LIMIT);
  };

  json meta = json::object();
  meta["score_floor"] = score_floor_base;
  meta["expansion_score_floor"] = expansion_score_floor;
  meta["rrf_k"] = static_cast<std::int64_t>(RRF_K);
  meta["cap"] = RG_MAX_KEYWORDS;
  meta["input_keyword_count"] = kw_best_score.size();
  meta["eligible_keyword_count"] = eligible.size();
  meta["searched_keyword_count"] = selected_keys.size();
  meta["dropped_by_floor_count"] = dropped_by_floor_keys.size();
  meta["dropped_by_cap_count"] = dropped_by_cap_keys.size();
  meta["searched_keywords"] = std::move(searched);
  meta["dispatch_keywords"] = std::move(dispatch_keywords);
  meta["dropped_by_floor"] = forms_of(dropped_by_floor_keys);
  meta["dropped_by_cap"] = forms_of(dropped_by_cap_keys);
  meta["score_order_disagreement_count"] = disagreement_count;
  meta["score_order_disagreements"] = std::move(score_order_disagreements);
  meta["plan_order_policy"] = "semantic_score";
  meta["primary_nlp_score_floor_policy"] = "absolute";
  meta["phrase_fanout_policy"] = phrase_fanout_policy;
  meta["plans"] = std::move(plan_meta);
  // The drop fields are present only when something was dropped, so readers must accept their
  // absence. The count covers distinct keys across plans, not drops per plan.
  if (!dropped_overgeneric.ordered.empty()) {
    meta["dropped_overgeneric_count"] = dropped_overgeneric.ordered.size();
    meta["dropped_overgeneric"] = head(dropped_overgeneric.ordered, TRACE_DROPPED_LIMIT);
  }
  if (!dropped_phrase_fanout.ordered.empty()) {
    meta["dropped_phrase_fanout_count"] = dropped_phrase_fanout.ordered.size();
    meta["dropped_phrase_fanout"] = head(dropped_phrase_fanout.ordered, TRACE_DROPPED_LIMIT);
  }
  if (!literals.empty()) {
    std::vector<std::string> values;
    for (const auto& item : literals) values.push_back(item.second);
    // saturation_retry_protected_keywords reads this field back by name and expects an array of
    // strings, so it is more than trace output.
    meta["fielded_query_literals"] = head(values, TRACE_DROPPED_LIMIT);
  }
  if (!dropped_field_qualifier.ordered.empty()) {
    meta["dropped_field_qualifier_count"] = dropped_field_qualifier.ordered.size();
    meta["dropped_field_qualifier"] = head(dropped_field_qualifier.ordered, TRACE_DROPPED_LIMIT);
  }
  selection.merged_max = merged_max;
  selection.meta = std::move(meta);
  return selection;
}

}  // namespace kavri::local_search::lexical
