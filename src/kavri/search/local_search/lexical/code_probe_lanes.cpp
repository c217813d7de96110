// Large JavaScript and TypeScript code searches: bounded probes of the merged
// keywords in lanes by origin, and the choice of the at most 20 keywords of the
// final scan from the files in which the probes saw each keyword.
//
// One probe of every keyword judges badly: broad generated keywords fill its cap in
// file-system order and hide whether the user's own keywords occur at all. So the
// user's keywords, the other primary plans' keywords and the generated ones are
// probed apart, each under a cap and a completion record of its own, and a probe
// that still saturates is split by plan, then keyword by keyword.
#include <algorithm>
#include <future>
#include <set>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;
using rg_process::RgRunResult;
using rg_status::RipgrepSearchStatus;
using Strings = std::vector<std::string>;

std::set<std::string> keys_of(const Strings* keywords) {
  std::set<std::string> keys;
  if (keywords)
    for (const std::string& kw : *keywords) keys.insert(detail::keyword_key(kw));
  return keys;
}

json string_list(const Strings& values) { return json(values); }

// One probe: its label records the path of splits that led to it.
struct ProbeSpec {
  std::string label;
  Strings keywords;
  std::int64_t max_matches_per_file = 0;
  std::vector<const NoIndexQueryPlan*> replay_plans;
};

struct ProbeRecord {
  ProbeSpec spec;
  RgRunResult result;
  bool cut_off = false;
};

class ProbeLanes {
 public:
  explicit ProbeLanes(const detail::CodeProbeLaneInputs& in) : in_(in) {}

  std::int64_t plan_limit(const std::string& name) const {
    if (name == "nlp")
      return in_.raw_nlp_max_matches && *in_.raw_nlp_max_matches != 0 ? *in_.raw_nlp_max_matches
                                                                      : in_.nlp_max_matches;
    return in_.raw_other_max_matches && *in_.raw_other_max_matches != 0 ? *in_.raw_other_max_matches
                                                                        : in_.other_max_matches;
  }

  std::vector<ProbeSpec> initial_specs() const {
    const MergedKeywordSelection& selection = *in_.selection;
    const std::set<std::string> nlp_keys = keys_of(detail::plan_keywords_of(selection, "nlp"));
    std::set<std::string> explicit_keys;
    for (const auto& [name, keywords] : selection.plan_keywords)
      if (name != "nlp" && is_primary_keyword_plan(name))
        for (const std::string& kw : keywords) explicit_keys.insert(detail::keyword_key(kw));

    // A keyword that several plans share lands in the lane of its highest origin.
    Strings nlp, explicit_lane, generated;
    for (const std::string& kw : selection.keywords) {
      const std::string key = detail::keyword_key(kw);
      (nlp_keys.count(key) ? nlp : explicit_keys.count(key) ? explicit_lane : generated).push_back(kw);
    }
    std::vector<const NoIndexQueryPlan*> nlp_plans, explicit_plans, generated_plans;
    for (const NoIndexQueryPlan& plan : *in_.plans) {
      if (plan.name == "nlp")
        nlp_plans.push_back(&plan);
      else if (is_primary_keyword_plan(plan.name))
        explicit_plans.push_back(&plan);
      else
        generated_plans.push_back(&plan);
    }

    std::vector<ProbeSpec> specs;
    auto add = [&](const char* lane, Strings& keywords, std::vector<const NoIndexQueryPlan*>& plans) {
      if (keywords.empty()) return;
      std::int64_t limit = 0;
      for (const NoIndexQueryPlan* plan : plans) limit += plan_limit(plan->name);
      // A lane without plans still needs a per-file limit above 0.
      if (limit == 0) limit = selection.merged_max;
      specs.push_back(ProbeSpec{lane, std::move(keywords), limit, std::move(plans)});
    };
    add("nlp", nlp, nlp_plans);
    add("explicit", explicit_lane, explicit_plans);
    add("generated", generated, generated_plans);
    return specs;
  }

  // Runs one batch of probes in parallel, each under a private completion record.
  std::vector<ProbeRecord> run_batch(std::vector<ProbeSpec> specs) const {
    std::vector<std::unique_ptr<RipgrepSearchStatus>> statuses;
    for (std::size_t i = 0; i < specs.size(); ++i)
      statuses.push_back(std::make_unique<RipgrepSearchStatus>(
          RipgrepSearchStatus::Options{std::nullopt, RG_MAX_MATCH_EVENTS}));
    std::vector<ProbeRecord> records;
    {
      // Declared before the futures: on a failure the pool still waits for every
      // probe it started before the failure leaves this stage.
      fast_search::ThreadPool pool(std::min<std::size_t>(4, specs.size()), "kavri-rg-lanes");
      std::vector<std::future<RgRunResult>> futures;
      for (std::size_t i = 0; i < specs.size(); ++i) {
        detail::SelectedKeywordScan scan;
        scan.max_match_events = in_.probe_match_event_limit;
        scan.max_matches_per_file = specs[i].max_matches_per_file;
        scan.context_lines = 0;
        scan.warn_on_match_event_limit = false;
        scan.status = statuses[i].get();
        scan.publish_index_dispatch = false;
        futures.push_back(fast_search::submit_with_context(
            pool, [this](const Strings& keywords, const detail::SelectedKeywordScan& s) { return in_.run(keywords, s); },
            specs[i].keywords, scan));
      }
      for (std::size_t i = 0; i < specs.size(); ++i) {
        RgRunResult result = futures[i].get();
        const bool cut_off =
            statuses[i]->cut_off() || static_cast<std::int64_t>(result.matches.size()) >= in_.probe_match_event_limit;
        records.push_back(ProbeRecord{std::move(specs[i]), std::move(result), cut_off});
      }
    }
    return records;
  }

  // The specs that replace a saturated probe: one per plan of a shared lane (and one
  // for the keywords no plan claimed), or one per keyword.
  std::vector<ProbeSpec> split(const ProbeSpec& spec) const {
    std::vector<ProbeSpec> out;
    if (spec.replay_plans.size() > 1) {
      std::set<std::string> assigned;
      for (const NoIndexQueryPlan* plan : spec.replay_plans) {
        const std::set<std::string> plan_keys = keys_of(detail::plan_keywords_of(*in_.selection, plan->name));
        Strings keywords;
        for (const std::string& kw : spec.keywords) {
          const std::string key = detail::keyword_key(kw);
          if (plan_keys.count(key) && !assigned.count(key)) keywords.push_back(kw);
        }
        if (keywords.empty()) continue;
        for (const std::string& kw : keywords) assigned.insert(detail::keyword_key(kw));
        out.push_back(ProbeSpec{spec.label + ":" + plan->name, std::move(keywords), plan_limit(plan->name), {plan}});
      }
      Strings remaining;
      for (const std::string& kw : spec.keywords)
        if (!assigned.count(detail::keyword_key(kw))) remaining.push_back(kw);
      if (!remaining.empty())
        out.push_back(ProbeSpec{spec.label + ":remaining", std::move(remaining), in_.selection->merged_max, {}});
      return out;
    }
    const bool primary = !spec.replay_plans.empty() && spec.replay_plans.front()->name == "nlp";
    const std::int64_t limit = plan_limit(primary ? "nlp" : "");
    for (std::size_t n = 0; n < spec.keywords.size(); ++n)
      out.push_back(ProbeSpec{spec.label + ":keyword_" + std::to_string(n + 1), {spec.keywords[n]}, limit,
                              spec.replay_plans});
    return out;
  }

  // Every probe either stays below its cap or holds a single keyword; the accepted
  // probes in the order of acceptance.
  std::vector<ProbeRecord> sample() const {
    std::vector<ProbeRecord> accepted;
    std::vector<ProbeSpec> pending = initial_specs();
    while (!pending.empty()) {
      std::vector<ProbeSpec> next;
      for (ProbeRecord& record : run_batch(std::move(pending))) {
        if (!record.cut_off || record.spec.keywords.size() <= 1) {
          accepted.push_back(std::move(record));
          continue;
        }
        for (ProbeSpec& spec : split(record.spec)) next.push_back(std::move(spec));
      }
      pending = std::move(next);
    }
    return accepted;
  }

 private:
  const detail::CodeProbeLaneInputs& in_;
};

}  // namespace

std::pair<std::vector<std::string>, KeywordDiagnostics> reselect_code_dispatch_keywords(
    const MergedKeywordSelection& selection, const std::vector<RgMatch>& matches, std::int64_t total_files_searched,
    bool probe_saturated) {
  const std::size_t target = CODE_DF_RESELECT_MAX_KEYWORDS;
  const Strings keywords = fast_search::normalize_rg_keywords(selection.keywords);
  Strings ordered_keys;
  for (const std::string& kw : keywords) ordered_keys.push_back(rt::text::lower(kw));

  // Per key, the distinct files whose probe lines it matches; each line folded once.
  std::vector<rg_contract::LineKey> line_keys;
  for (const std::string& key : ordered_keys) line_keys.emplace_back(key);
  std::vector<std::set<std::string>> probe_files(ordered_keys.size());
  std::set<std::string> observed_files;
  std::string folded;
  for (const RgMatch& match : matches) {
    observed_files.insert(match.path);
    rg_contract::fold_into(match.content, folded);
    for (std::size_t i = 0; i < line_keys.size(); ++i)
      if (line_keys[i].matches(folded)) probe_files[i].insert(match.path);
  }
  const std::int64_t denominator = std::max(total_files_searched, static_cast<std::int64_t>(observed_files.size()));

  std::set<std::string> protected_keys;
  for (const std::string& kw : saturation_retry_protected_keywords(selection, true)) {
    const std::string normalized = rg_contract::normalize_rg_keyword(kw);
    if (!rt::text::strip(normalized).empty()) protected_keys.insert(rt::text::lower(normalized));
  }

  std::vector<bool> broad(ordered_keys.size(), false);
  std::vector<std::size_t> protected_order, useful_order, unseen_order;
  for (std::size_t i = 0; i < ordered_keys.size(); ++i) {
    const bool is_protected = protected_keys.count(ordered_keys[i]) != 0;
    broad[i] = !is_protected && denominator > 0 &&
               static_cast<double>(probe_files[i].size()) / static_cast<double>(denominator) >=
                   RG_SATURATION_OVERBROAD_THRESHOLD;
    if (is_protected)
      protected_order.push_back(i);
    else if (!broad[i])
      (probe_files[i].empty() ? unseen_order : useful_order).push_back(i);
  }

  // Protected keys first, then the useful ones; a saturated probe keeps a few slots
  // for unseen keys, whose rare hits file order may have hidden behind broad ones.
  std::vector<std::size_t> selected(protected_order.begin(),
                                    protected_order.begin() + std::min(target, protected_order.size()));
  std::size_t unseen_reserve = 0;
  if (probe_saturated && selected.size() < target)
    unseen_reserve = std::min({CODE_DF_RESELECT_UNSEEN_RESERVE, unseen_order.size(), target - selected.size()});
  const std::size_t useful_capacity = target - selected.size() - unseen_reserve;
  selected.insert(selected.end(), useful_order.begin(),
                  useful_order.begin() + std::min(useful_capacity, useful_order.size()));
  const std::vector<std::size_t> retained_unseen(unseen_order.begin(), unseen_order.begin() + unseen_reserve);
  selected.insert(selected.end(), retained_unseen.begin(), retained_unseen.end());
  if (selected.empty() && !ordered_keys.empty()) {
    // Nothing else qualifies: the key seen in the fewest files, the earliest on a tie.
    std::size_t best = 0;
    for (std::size_t i = 1; i < ordered_keys.size(); ++i)
      if (probe_files[i].size() < probe_files[best].size()) best = i;
    selected.push_back(best);
  }

  std::vector<bool> in_selected(ordered_keys.size(), false);
  for (std::size_t i : selected) in_selected[i] = true;
  Strings final_keywords;
  for (std::size_t i : selected) final_keywords.push_back(keywords[i]);
  auto listed = [&](const std::vector<std::size_t>& order, bool chosen) {
    Strings out;
    for (std::size_t i : order)
      if (in_selected[i] == chosen) out.push_back(keywords[i]);
    return out;
  };
  Strings dropped_high_df;
  for (std::size_t i = 0; i < ordered_keys.size(); ++i)
    if (broad[i] && !in_selected[i]) dropped_high_df.push_back(keywords[i]);
  Strings retained;
  for (std::size_t i : retained_unseen) retained.push_back(keywords[i]);

  json meta = json::object();
  meta["target_keyword_count"] = target;
  meta["probe_keyword_count"] = keywords.size();
  meta["probe_match_count"] = matches.size();
  meta["probe_saturated"] = probe_saturated;
  meta["probe_file_count"] = denominator;
  meta["protected_keywords"] = string_list(listed(protected_order, true));
  meta["retained_unseen"] = string_list(retained);
  meta["dropped_zero_hit"] = string_list(listed(unseen_order, false));
  meta["dropped_high_df"] = string_list(dropped_high_df);
  meta["dropped_by_target_cap"] = string_list(listed(useful_order, false));
  meta["selected_keywords"] = string_list(final_keywords);
  return {std::move(final_keywords), std::move(meta)};
}

namespace detail {

CodeProbeLaneResult code_probe_lane_dispatch(const CodeProbeLaneInputs& in) {
  const MergedKeywordSelection& selection = *in.selection;
  CodeProbeLaneResult out;

  // The probe sample: every accepted probe's matches, a line found by two lanes
  // twice. Its context lines are never read: the final scan replaces the sample.
  std::vector<RgMatch> sample;
  std::int64_t sample_files = 0;
  json lane_rows = json::array();
  for (ProbeRecord& record : ProbeLanes(in).sample()) {
    sample_files = std::max(sample_files, record.result.files_searched);
    out.probe_saturated = out.probe_saturated || record.cut_off;
    lane_rows.push_back(json{{"lane", record.spec.label},
                             {"keyword_count", record.spec.keywords.size()},
                             {"match_count", record.result.matches.size()},
                             {"saturated", record.cut_off}});
    std::move(record.result.matches.begin(), record.result.matches.end(), std::back_inserter(sample));
  }
  if (in.keyword_diagnostics) (*in.keyword_diagnostics)["df_probe_lane_scans"] = std::move(lane_rows);

  auto [final_keywords, df_meta] =
      reselect_code_dispatch_keywords(selection, sample, sample_files, out.probe_saturated);
  sample.clear();
  const std::set<std::string> selected_keys = keys_of(&final_keywords);
  for (const auto& [name, keywords] : selection.plan_keywords) {
    Strings kept;
    for (const std::string& kw : keywords)
      if (selected_keys.count(keyword_key(kw))) kept.push_back(kw);
    out.active_plan_keywords.emplace_back(name, std::move(kept));
  }
  if (in.keyword_diagnostics) {
    json& d = *in.keyword_diagnostics;
    d["searched_keywords_before_df_reselect"] = string_list(selection.keywords);
    d["searched_keyword_count_before_df_reselect"] = selection.keywords.size();
    d["searched_keywords"] = string_list(final_keywords);
    d["searched_keyword_count"] = final_keywords.size();
    d["df_reselect"] = std::move(df_meta);
  }

  // The final scan at the full budget, under the request's own completion record.
  SelectedKeywordScan final_scan;
  final_scan.max_match_events = RG_MAX_MATCH_EVENTS;
  out.scan = in.run(final_keywords, final_scan);
  out.keywords = std::move(final_keywords);

  const Strings* primary = nullptr;
  for (const auto& [name, keywords] : out.active_plan_keywords)
    if (name == "nlp") {
      primary = &keywords;
      break;
    }
  const bool final_saturated = (in.status && in.status->truncated()) ||
                               static_cast<std::int64_t>(out.scan.matches.size()) >= RG_MAX_MATCH_EVENTS;
  out.replay_primary = final_saturated && in.plans->size() > 1 && primary && !primary->empty();
  return out;
}

}  // namespace detail
}  // namespace kavri::local_search::lexical
