// The merged dispatch driver and its scan runner: one bounded merged probe for all
// fixed-string plans of a request, a saturated probe's narrowed retry or full-budget
// rescan, the primary plan's replay, and the dispatch of the matches back to the plans.
#include <algorithm>
#include <filesystem>
#include <future>

#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::lexical {
namespace {

using json = nlohmann::ordered_json;
using rg_process::RgRunResult;
using rg_status::RipgrepSearchStatus;

RgRunResult empty_triple() { return RgRunResult{{}, std::make_shared<fast_search::RgContextStore>(), 0}; }

MergedDispatchResult empty_result(const std::vector<NoIndexQueryPlan>& plans, bool with_plans) {
  MergedDispatchResult result;
  if (with_plans)
    for (const NoIndexQueryPlan& plan : plans) result.plan_matches_map[plan.name];
  result.rg_ctx_map = std::make_shared<fast_search::RgContextStore>();
  return result;
}

// path is target itself or lies below it, compared by path components.
bool at_or_below(const std::filesystem::path& path, const std::filesystem::path& target) {
  auto p = path.lexically_normal();
  auto t = target.lexically_normal();
  auto [t_end, p_it] = std::mismatch(t.begin(), t.end(), p.begin(), p.end());
  if (t_end == t.end()) return true;
  // A trailing separator of the target leaves one empty component unmatched.
  return std::next(t_end) == t.end() && t_end->empty();
}

// The state of one dispatch call that the scan runner and the primary replay share.
struct DispatchCall {
  DispatchCall(const std::vector<NoIndexQueryPlan>& plans, const std::string& rg_path, const MergedDispatchOptions& o)
      : plans(plans), rg_path(rg_path), o(o) {}

  const std::vector<NoIndexQueryPlan>& plans;
  const std::string& rg_path;
  const MergedDispatchOptions& o;
  MergedKeywordSelection selection;
  PlanKeywords active_plan_keywords;
  std::optional<rg_nomination::CandidateNomination> primary_nomination;

  std::optional<RgRunResult> primary_replay;
  std::optional<std::pair<PlanMatchesMap, KwDocFreqs>> primary_dispatched;
  json primary_diagnostics = json::object();
  std::vector<std::int64_t> primary_population;
  std::string primary_replay_reason = "merged_probe_saturated";
  std::set<std::string> withheld_primary_keys;

  double scan_timeout() const { return o.status ? o.status->remaining_timeout(o.timeout_sec) : o.timeout_sec; }
  bool out_of_time(double timeout) const { return o.status && o.status->deadline_s && timeout <= 0; }

  std::int64_t primary_max_matches() const {
    return o.raw_nlp_max_matches && *o.raw_nlp_max_matches != 0 ? *o.raw_nlp_max_matches : o.nlp_max_matches;
  }

  RgRunResult run_selected_keywords(const std::vector<std::string>& keywords, std::int64_t max_match_events,
                                    std::optional<std::int64_t> max_matches_per_file = std::nullopt,
                                    std::optional<std::int64_t> scan_context_lines = std::nullopt,
                                    bool warn_on_match_event_limit = true, RipgrepSearchStatus* scan_status = nullptr,
                                    bool publish_index_dispatch = true) {
    const double timeout = scan_timeout();
    if (out_of_time(timeout)) return empty_triple();
    std::optional<json> scan_diagnostics;
    if (o.keyword_diagnostics) scan_diagnostics = json::object();
    fast_search::RipgrepSearchOptions so;
    so.max_matches_per_file = max_matches_per_file.value_or(selection.merged_max);
    so.file_type = o.file_type;
    so.path_filters = o.path_filters;
    so.include_patterns = o.include_patterns;
    so.vision_contract = o.vision_contract;
    so.timeout_sec = timeout;
    so.aux_mode = fast_search::AuxMode::cache_and_vision;
    so.context_lines = scan_context_lines.value_or(o.context_lines);
    so.max_match_events = max_match_events;
    so.warn_on_match_event_limit = warn_on_match_event_limit;
    // The raw scan keeps every fixed-string hit: each plan applies the keyword
    // contract to its own share when the matches are dispatched.
    so.filter_keyword_contract = false;
    so.status = scan_status ? scan_status : o.status;
    so.keyword_diagnostics = scan_diagnostics ? &*scan_diagnostics : nullptr;
    RgRunResult result = fast_search::ripgrep_search(keywords, rg_path, so);
    if (!result.context) result.context = std::make_shared<fast_search::RgContextStore>();

    if (publish_index_dispatch && o.keyword_diagnostics) {
      json& caller = *o.keyword_diagnostics;
      if (auto it = scan_diagnostics->find("index_dispatch"); it != scan_diagnostics->end() && it->is_object())
        caller["index_dispatch"] = *it;
      // The caller's map describes the index cost of the last published scan only.
      if (auto it = scan_diagnostics->find("index_cost"); it != scan_diagnostics->end() && it->is_object())
        caller["index_cost"] = *it;
      else
        caller.erase("index_cost");
    }
    // A private status passes up what concerns the whole request; its cut-off stays.
    if (scan_status && o.status) {
      if (scan_status->timed_out()) o.status->mark_timed_out();
      o.status->record_unreadable(scan_status->unreadable_paths());
      if (scan_status->aux_failed()) o.status->mark_aux_failed();
    }
    return result;
  }

  std::vector<std::string> primary_replay_keywords() const {
    std::vector<std::string> out;
    for (const auto& [name, keywords] : active_plan_keywords) {
      if (name != "nlp") continue;
      for (const std::string& kw : keywords)
        if (!withheld_primary_keys.count(detail::keyword_key(kw))) out.push_back(kw);
      break;
    }
    return out;
  }

  std::optional<RgRunResult> run_primary_scan() {
    const double timeout = scan_timeout();
    if (out_of_time(timeout)) return std::nullopt;
    if (o.filter_primary_replay && !o.code_mode) {
      const NoIndexQueryPlan* nlp_plan = nullptr;
      for (const NoIndexQueryPlan& plan : plans)
        if (plan.name == "nlp") {
          nlp_plan = &plan;
          break;
        }
      if (!nlp_plan) return std::nullopt;
      std::optional<rt::context::Scope> scope;
      if (primary_nomination) scope.emplace(rg_nomination::candidate_nomination_scope(*primary_nomination));
      MergedDispatchOptions nested;
      nested.nlp_max_matches = o.nlp_max_matches;
      nested.other_max_matches = o.other_max_matches;
      nested.raw_nlp_max_matches = o.raw_nlp_max_matches;
      nested.raw_other_max_matches = o.raw_other_max_matches;
      nested.file_type = o.file_type;
      nested.path_filters = o.path_filters;
      nested.include_patterns = o.include_patterns;
      nested.code_lang = o.code_lang;
      nested.context_lines = o.context_lines;
      nested.vision_contract = o.vision_contract;
      nested.timeout_sec = timeout;
      nested.code_mode = false;
      nested.keyword_diagnostics = &primary_diagnostics;
      nested.status = o.status;
      nested.matched_population = &primary_population;
      MergedDispatchResult dispatched = merged_ripgrep_dispatch({*nlp_plan}, rg_path, nested);
      std::vector<RgMatch> nlp_matches;
      if (auto* found = dispatched.plan_matches_map.find("nlp")) nlp_matches = *found;
      primary_dispatched.emplace(std::move(dispatched.plan_matches_map), std::move(dispatched.kw_doc_freqs));
      return RgRunResult{std::move(nlp_matches), dispatched.rg_ctx_map, dispatched.total_files_searched};
    }
    return run_selected_keywords(primary_replay_keywords(), RG_MAX_MATCH_EVENTS, primary_max_matches(), std::nullopt,
                                 true, nullptr, false);
  }

  // A saturated rescan brings the primary plan's replay along.
  bool replays_beside_rescan() const { return plans.size() > 1 && !primary_replay_keywords().empty(); }

  RgRunResult run_saturated_scan(const std::vector<std::string>& keywords) {
    if (!replays_beside_rescan()) return run_selected_keywords(keywords, RG_MAX_MATCH_EVENTS);
    // The replay runs beside the full-budget rescan, not after it.
    fast_search::ThreadPool pool(2, "kavri-rg-merged");
    auto merged = fast_search::submit_with_context(
        pool, [this](std::vector<std::string> kws) { return run_selected_keywords(kws, RG_MAX_MATCH_EVENTS); },
        keywords);
    auto replay = fast_search::submit_with_context(pool, [this] { return run_primary_scan(); });
    RgRunResult merged_result = merged.get();
    std::optional<RgRunResult> replay_result = replay.get();
    pool.shutdown(true);
    primary_replay = std::move(replay_result);
    return merged_result;
  }

  // Whether a saturated sample of these keywords could ever be narrowed: it takes two
  // distinct keywords, one of them not protected.
  bool retry_could_narrow(const std::vector<std::string>& keywords) const {
    std::set<std::string> keys;
    for (const std::string& kw : keywords)
      if (std::string key = detail::keyword_key(kw); !rt::text::strip(key).empty()) keys.insert(std::move(key));
    if (keys.size() < 2) return false;
    for (const std::string& kw : saturation_retry_protected_keywords(selection, o.code_mode))
      keys.erase(detail::keyword_key(kw));
    return !keys.empty();
  }

  // A saturated probe's capped sample shows which terms are broad in this tree: the
  // scan is retried once at the full budget without them, or, with none to drop,
  // rerun whole. An empty narrowed retry is no trustworthy negative: the sample
  // stands again, reported as cut off.
  void retry_saturated_probe(std::vector<std::string>& all_keywords, RgRunResult& scan) {
    json* diagnostics = o.keyword_diagnostics;
    const std::vector<std::string> protected_keywords = saturation_retry_protected_keywords(selection, o.code_mode);
    const auto universe = universe_lexical_stats(rg_path, all_keywords, scan.matches);
    const std::vector<std::string> dropped = runtime_overbroad_keywords(
        all_keywords, scan.matches, RG_SATURATION_OVERBROAD_THRESHOLD, protected_keywords, universe);
    std::set<std::string> dropped_keys;
    for (const std::string& kw : dropped) dropped_keys.insert(detail::keyword_key(kw));
    std::vector<std::string> retry_keywords;
    for (const std::string& kw : all_keywords)
      if (!dropped_keys.count(detail::keyword_key(kw))) retry_keywords.push_back(kw);

    if (dropped.empty() || retry_keywords.empty() || retry_keywords.size() >= all_keywords.size()) {
      if (rg_probe_match_event_limit() < RG_MAX_MATCH_EVENTS) scan = run_saturated_scan(all_keywords);
      return;
    }
    logger().info("merged rg saturated at {} matches; retrying without {} overbroad keyword(s)", scan.matches.size(),
                  dropped.size());
    if (diagnostics) {
      json& d = *diagnostics;
      d["searched_keywords_before_retry"] = all_keywords;
      d["searched_keywords"] = retry_keywords;
      d["searched_keyword_count_before_retry"] = all_keywords.size();
      d["searched_keyword_count"] = retry_keywords.size();
      d["rg_retry"] = json{{"reason", "max_match_events"},
                           {"threshold", RG_SATURATION_OVERBROAD_THRESHOLD},
                           {"metric", universe ? "universe_doc_ratio" : "sample_doc_ratio"},
                           {"initial_match_count", scan.matches.size()},
                           {"dropped_keywords", dropped},
                           {"retry_keyword_count", retry_keywords.size()}};
    }
    RgRunResult probe_scan = std::move(scan);
    std::vector<std::string> keywords_before_retry = std::move(all_keywords);
    all_keywords = retry_keywords;
    // The standalone replay selects its own keywords; a replay of the primary plan's
    // merged keywords leaves the broad ones out as well.
    if (!(o.filter_primary_replay && !o.code_mode))
      withheld_primary_keys.insert(dropped_keys.begin(), dropped_keys.end());
    scan = run_saturated_scan(retry_keywords);

    const bool replay_found_nothing = !primary_replay || primary_replay->matches.empty();
    if (!scan.matches.empty() || !replay_found_nothing || (o.status && o.status->timed_out())) return;
    scan = std::move(probe_scan);
    all_keywords = std::move(keywords_before_retry);
    primary_replay.reset();
    primary_dispatched.reset();
    primary_diagnostics = json::object();
    primary_population.clear();
    withheld_primary_keys.clear();
    if (o.status) {
      o.status->mark_cut_off();
      o.status->mark_truncated();
    }
    if (diagnostics) {
      json& d = *diagnostics;
      json retry = json::object();
      if (auto it = d.find("rg_retry"); it != d.end()) {
        retry = std::move(*it);
        d.erase("rg_retry");
      }
      d["rg_retry_abandoned"] = json{{"reason", "retry_matched_nothing"}, {"retry", std::move(retry)}};
      d.erase("searched_keywords_before_retry");
      d.erase("searched_keyword_count_before_retry");
      d["searched_keywords"] = all_keywords;
      d["searched_keyword_count"] = all_keywords.size();
    }
  }
};

}  // namespace

MergedDispatchResult merged_ripgrep_dispatch(const std::vector<NoIndexQueryPlan>& plans, const std::string& rg_path,
                                             const MergedDispatchOptions& o) {
  json* diagnostics = o.keyword_diagnostics;
  // Regex plans take a regex scan of their own and none of the stages below.
  if (any_regex_plan(plans)) return merged_regex_ripgrep_dispatch(plans, rg_path, o);
  if (plans.empty()) {
    if (diagnostics) (*diagnostics)["disabled_reason"] = "no_plans";
    return empty_result(plans, false);
  }

  // Grow the request's nomination by the plans' new query texts; later dispatches of
  // the request and their workers read the grown scope.
  std::optional<rg_nomination::CandidateNomination> nomination;
  if (auto current = rg_nomination::current_candidate_nomination()) {
    rg_nomination::NominationPlanTexts plan_texts;
    for (const NoIndexQueryPlan& plan : plans) {
      std::string text = plan.query_text.empty() ? current->query : plan.query_text;
      auto it = std::find_if(plan_texts.begin(), plan_texts.end(), [&](const auto& e) { return e.first == plan.name; });
      if (it != plan_texts.end())
        it->second = std::move(text);
      else
        plan_texts.emplace_back(plan.name, std::move(text));
    }
    std::vector<std::string> new_texts;
    for (const auto& [name, text] : plan_texts) {
      if (text == current->query || current->ranking(text) != nullptr) continue;
      if (std::find(new_texts.begin(), new_texts.end(), text) == new_texts.end()) new_texts.push_back(text);
    }
    rg_nomination::NominationRankings rankings;
    if (!new_texts.empty() && current->source) rankings = current->source->nominate(new_texts);
    nomination = current->extended(rankings, plan_texts);
    rg_nomination::CANDIDATE_NOMINATION.assign(*nomination);
  }

  const std::string lang = rt::text::lower(rt::text::strip(o.code_lang.value_or("")));
  const bool js_ts_reselection = o.code_mode && CODE_DF_RESELECT_LANGS().count(lang) != 0;

  DispatchCall call(plans, rg_path, o);
  call.selection =
      select_merged_dispatch_keywords(plans, o.nlp_max_matches, o.other_max_matches, o.raw_nlp_max_matches,
                                      o.raw_other_max_matches, o.code_mode, o.file_type, js_ts_reselection);
  if (diagnostics) {
    for (const auto& [key, value] : call.selection.meta.items()) (*diagnostics)[key] = value;
    (*diagnostics)["context_lines"] = o.context_lines;
  }
  std::vector<std::string> all_keywords = call.selection.keywords;
  call.active_plan_keywords = call.selection.plan_keywords;

  // Would the merged scan cost the primary plan recall it has on its own?
  const NoIndexQueryPlan* primary_plan = nullptr;
  for (const NoIndexQueryPlan& plan : plans)
    if (plan.name == "nlp") {
      primary_plan = &plan;
      break;
    }
  bool primary_scope_grew = false;
  bool primary_keywords_trimmed = false;
  if (o.filter_primary_replay && !o.code_mode && plans.size() > 1 && primary_plan) {
    if (nomination) {
      std::error_code ec;
      std::filesystem::path target = std::filesystem::weakly_canonical(std::filesystem::absolute(rg_path), ec);
      if (ec) target = std::filesystem::absolute(rg_path);
      if (nomination->covers(target.string())) {
        call.primary_nomination =
            nomination->for_query(primary_plan->query_text.empty() ? nomination->query : primary_plan->query_text);
        std::set<std::string> primary_paths(call.primary_nomination->paths.begin(),
                                            call.primary_nomination->paths.end());
        primary_scope_grew = std::any_of(nomination->paths.begin(), nomination->paths.end(), [&](const std::string& p) {
          return !primary_paths.count(p) && at_or_below(p, target);
        });
      }
    }
    MergedKeywordSelection standalone =
        select_merged_dispatch_keywords({*primary_plan}, o.nlp_max_matches, o.other_max_matches, o.raw_nlp_max_matches,
                                        o.raw_other_max_matches, o.code_mode, o.file_type);
    std::set<std::string> merged_primary;
    if (const auto* kws = detail::plan_keywords_of(call.selection, "nlp"))
      for (const std::string& kw : *kws) merged_primary.insert(rt::text::lower(kw));
    primary_keywords_trimmed =
        std::any_of(standalone.keywords.begin(), standalone.keywords.end(),
                    [&](const std::string& kw) { return !merged_primary.count(rt::text::lower(kw)); });
  }

  if (all_keywords.empty()) {
    if (diagnostics) (*diagnostics)["disabled_reason"] = "no_keywords";
    return empty_result(plans, true);
  }

  // The first scan is a probe at one fifth of the match-event budget. Code searches
  // in JavaScript and TypeScript with many keywords probe in lanes by keyword origin
  // instead and are cut to the keywords the probes judge worth a final scan.
  const std::int64_t probe_match_event_limit = rg_probe_match_event_limit();
  const bool needs_js_ts_df_probe = js_ts_reselection && all_keywords.size() > CODE_DF_RESELECT_MAX_KEYWORDS;
  RgRunResult scan;
  if (needs_js_ts_df_probe) {
    detail::CodeProbeLaneInputs lanes;
    lanes.plans = &plans;
    lanes.selection = &call.selection;
    lanes.nlp_max_matches = o.nlp_max_matches;
    lanes.other_max_matches = o.other_max_matches;
    lanes.raw_nlp_max_matches = o.raw_nlp_max_matches;
    lanes.raw_other_max_matches = o.raw_other_max_matches;
    lanes.probe_match_event_limit = probe_match_event_limit;
    lanes.status = o.status;
    lanes.keyword_diagnostics = diagnostics;
    lanes.run = [&call](const std::vector<std::string>& keywords, const detail::SelectedKeywordScan& s) {
      return call.run_selected_keywords(keywords, s.max_match_events, s.max_matches_per_file, s.context_lines,
                                        s.warn_on_match_event_limit, s.status, s.publish_index_dispatch);
    };
    detail::CodeProbeLaneResult lane = detail::code_probe_lane_dispatch(lanes);
    all_keywords = std::move(lane.keywords);
    call.active_plan_keywords = std::move(lane.active_plan_keywords);
    scan = std::move(lane.scan);
    // A saturated final scan could have cost the user's keywords recall.
    if (lane.replay_primary) {
      call.primary_replay = call.run_primary_scan();
      if (call.primary_replay) call.primary_replay_reason = "df_reselect_final_saturated";
    }
  } else if (!call.replays_beside_rescan() && !call.retry_could_narrow(all_keywords)) {
    // Without a replay to start beside the rescan and without a keyword that a
    // retry could drop, the probe decides nothing but whether the full-budget scan
    // of the same keywords follows, and that scan's result is the probe's whenever
    // the probe ran to its end: a scan that stops short of every cap reads the same
    // events under a larger one. So the one full-budget scan stands for both, read
    // once, and its own caps and completion facts are the request's, as those of
    // the rescan were.
    scan = call.run_selected_keywords(all_keywords, RG_MAX_MATCH_EVENTS);
  } else {
    RipgrepSearchStatus probe_status(
        RipgrepSearchStatus::Options{o.status ? o.status->deadline_s : std::nullopt, RG_MAX_MATCH_EVENTS});
    scan = call.run_selected_keywords(all_keywords, probe_match_event_limit, std::nullopt, std::nullopt, false,
                                      &probe_status);
    const bool probe_saturated =
        probe_status.cut_off() || static_cast<std::int64_t>(scan.matches.size()) >= probe_match_event_limit;

    // A saturated probe is not trusted: with time left, it is retried without its
    // overbroad keywords or rerun at the full budget, beside the primary replay.
    if (probe_saturated) {
      const bool time_left = !(o.status && o.status->deadline_s && o.status->remaining_timeout(o.timeout_sec) <= 0);
      if (time_left) call.retry_saturated_probe(all_keywords, scan);
    }
  }

  if (!call.primary_replay && (primary_scope_grew || primary_keywords_trimmed)) {
    call.primary_replay = call.run_primary_scan();
    call.primary_replay_reason = primary_scope_grew ? "nomination_scope" : "merged_keyword_budget";
  }

  // The dispatch rows describe the keywords finally searched.
  if (diagnostics) {
    if (auto it = diagnostics->find("dispatch_keywords"); it != diagnostics->end() && it->is_array()) {
      OrderedMap<json> rows_by_key;
      for (const json& row : *it) {
        if (!row.is_object()) continue;
        std::string keyword;
        if (auto k = row.find("keyword"); k != row.end())
          keyword = k->is_string() ? k->get<std::string>() : k->dump(-1, ' ', false, json::error_handler_t::replace);
        rows_by_key[detail::keyword_key(keyword)] = row;
      }
      json rebuilt = json::array();
      std::int64_t position = 0;
      for (const std::string& kw : all_keywords) {
        ++position;
        if (const json* row = rows_by_key.find(detail::keyword_key(kw))) {
          json copy = *row;
          copy["dispatch_rank"] = position;
          rebuilt.push_back(std::move(copy));
        }
      }
      (*diagnostics)["dispatch_keywords"] = std::move(rebuilt);
    }
  }

  const auto scan_match_count = static_cast<std::int64_t>(scan.matches.size());
  MergedDispatchResult result;
  {
    DispatchToPlansOptions dispatch_options;
    dispatch_options.plan_keywords = &call.active_plan_keywords;
    dispatch_options.keyword_diagnostics = diagnostics;
    dispatch_options.sample_file_count = scan.files_searched;
    // The merged matches are read again below only by the replay's statistics and
    // by a source index's universe statistics; without either they are handed over.
    const auto current = rg_nomination::current_candidate_nomination();
    const bool matches_read_later = call.primary_replay || (current && current->source);
    auto [plan_matches_map, kw_doc_freqs] =
        matches_read_later ? dispatch_rg_matches_to_plans(plans, all_keywords, scan.matches, dispatch_options)
                           : dispatch_rg_matches_to_plans(plans, all_keywords, std::move(scan.matches), dispatch_options);
    result.plan_matches_map = std::move(plan_matches_map);
    result.kw_doc_freqs = std::move(kw_doc_freqs);
  }
  result.rg_ctx_map = scan.context;
  result.total_files_searched = scan.files_searched;

  // The replay's matches replace the merged scan's share of the primary plan.
  if (call.primary_replay) {
    const RgRunResult& replay = *call.primary_replay;
    std::vector<std::string> primary_keywords = call.primary_replay_keywords();
    PlanMatchesMap primary_map;
    KwDocFreqs primary_doc_freqs;
    if (!call.primary_dispatched) {
      PlanKeywords replay_keywords{{"nlp", primary_keywords}};
      DispatchToPlansOptions replay_options;
      replay_options.plan_keywords = &replay_keywords;
      std::tie(primary_map, primary_doc_freqs) =
          dispatch_rg_matches_to_plans({*primary_plan}, primary_keywords, replay.matches, replay_options);
    } else {
      primary_map = call.primary_dispatched->first;
      primary_doc_freqs = call.primary_dispatched->second;
      primary_keywords = fast_search::normalize_rg_keywords(primary_plan->keywords);
    }
    const std::vector<RgMatch>* nlp_matches = primary_map.find("nlp");
    result.plan_matches_map["nlp"] = nlp_matches ? *nlp_matches : std::vector<RgMatch>{};
    if (!call.primary_dispatched) {
      for (const std::string& kw : primary_keywords) {
        const std::string key = rt::text::strip(detail::keyword_key(kw));
        const std::int64_t* count = primary_doc_freqs.find(key);
        result.kw_doc_freqs[key] = count ? *count : 0;
      }
    } else {
      if (o.plan_lexical_stats) {
        PlanLexicalStats stats;
        for (const auto& [key, count] : primary_doc_freqs) stats.doc_freqs[key] = count;
        if (!call.primary_population.empty()) {
          stats.total_docs = call.primary_population.front();
        } else {
          std::set<std::string> paths;
          if (nlp_matches)
            for (const RgMatch& m : *nlp_matches) paths.insert(m.path);
          stats.total_docs = static_cast<std::int64_t>(paths.size());
        }
        (*o.plan_lexical_stats)["nlp"] = std::move(stats);
      }
      for (const auto& [key, count] : primary_doc_freqs) {
        std::int64_t& present = result.kw_doc_freqs[key];
        present = std::max(present, count);
      }
    }
    for (auto& [path, lines] : replay.context->items()) {
      fast_search::LineTable& table = result.rg_ctx_map->setdefault(path);
      for (auto& [line_number, text] : lines) table[line_number] = text;
    }
    result.total_files_searched = std::max(result.total_files_searched, replay.files_searched);
    if (diagnostics) {
      json record{{"reason", call.primary_replay_reason},
                  {"keyword_count", primary_keywords.size()},
                  {"match_count", replay.matches.size()}};
      if (call.primary_dispatched) record["dispatch"] = call.primary_diagnostics;
      (*diagnostics)["primary_nlp_replay"] = std::move(record);
    }
  }

  // With a source index behind the nomination, the universe answers the statistics.
  std::vector<std::string> stats_keywords = all_keywords;
  std::vector<RgMatch> replay_stats_matches;  // the merged matches and the replay's
  if (call.primary_replay) {
    for (const std::string& kw : call.primary_replay_keywords()) stats_keywords.push_back(kw);
    replay_stats_matches = scan.matches;
    replay_stats_matches.insert(replay_stats_matches.end(), call.primary_replay->matches.begin(),
                                call.primary_replay->matches.end());
  }
  if (auto universe =
          universe_lexical_stats(rg_path, stats_keywords, call.primary_replay ? replay_stats_matches : scan.matches)) {
    for (auto& [key, count] : result.kw_doc_freqs)
      if (auto it = universe->doc_freqs.find(key); it != universe->doc_freqs.end()) count = it->second;
    result.total_files_searched = universe->universe;
    if (o.matched_population) o.matched_population->push_back(universe->population);
    if (diagnostics)
      (*diagnostics)["lexical_population"] = json{{"source", "candidate_nomination_index"},
                                                  {"population", universe->population},
                                                  {"universe", universe->universe}};
  }

  if (diagnostics) {
    record_keyword_match_diagnostics(*diagnostics, all_keywords, result.kw_doc_freqs, scan_match_count);
    record_dispatch_autocut_shadow(*diagnostics, o.code_mode);
  }
  return result;
}

}  // namespace kavri::local_search::lexical
