// The late stages of an ultra request whose feedback round ran: the late selector
// wrapper, the legacy final sort, the evidence-state lane beside it, discovery,
// the state selector and reasoning-chain completion.

#include <algorithm>
#include <limits>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "kavri/core/perf.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

namespace {

// Built on first use, which C++ makes thread-safe; the evidence-state lane may log from its own
// thread.
const rt::log::Logger& log() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search");
  return logger;
}

// Gives exits that seat nothing the same delta fields as a real one, so readers need no special
// case.
Json empty_delta() { return Json{{"admitted", 0}, {"admitted_files", Json::array()}, {"displaced_files", Json::array()}}; }

Json unavailable() { return Json{{"enabled", false}, {"reason", "unavailable"}}; }

Json state_json(const EvidenceState& state) { return evidence_state::evidence_state_json(state); }

// The configured late-selector time-out: a value that is not finite or is below
// 0.1 s is not a time-out anyone asked for and reads as the 30 s default.
double configured_final_sort_timeout(const config::Config& config) {
  return feedback_stage::search_config_float(config, "noindex_llm_final_sort_timeout_s", 30.0, 0.1);
}

// Rows that share a key collapse into one entry, so the set can be smaller than the page.
shared::NoIndexResultKeySet keys_of(const Rows& rows) {
  shared::NoIndexResultKeySet keys;
  for (const auto& row : rows) keys.insert(shared::noindex_result_key(row));
  return keys;
}

// True for an empty page as well, so the caller has to test for that first.
bool all_header_judged(const Rows& page, std::int64_t top_k) {
  const std::size_t head = std::min<std::size_t>(page.size(), std::max<std::int64_t>(0, top_k));
  return std::all_of(page.begin(), page.begin() + head, [](const SearchResult& row) { return row.judged_by_header; });
}

}  // namespace

// Runs one selector on a worker and returns nullopt when no time is left or the deadline passes;
// callers then keep their page. The deadline is the earlier of now plus timeout_s and the ultra
// budget: at 100.0 with 30 seconds and a budget ending at 112.0, it is 112.0. The selector still
// receives timeout_s as given, so callers limit it by record_budget_remaining() beforehand.
SelectorOutcome UltraRound::run_late_selector(double timeout_s, const SelectorFunction& run,
                                              const std::string& incomplete_reason,
                                              const std::optional<std::string>& trace_name) {
  // Written as a negated comparison so that NaN is turned away along with zero and negative
  // values.
  if (!(timeout_s > 0.0)) return std::nullopt;
  double selector_deadline = rg_status::monotonic_now() + timeout_s;
  if (state_.ultra_budget_deadline_s) selector_deadline = std::min(selector_deadline, *state_.ultra_budget_deadline_s);
  // Held in an optional so that the trace spans the whole run when a name is given and is not
  // opened at all otherwise.
  std::optional<perf::trace> scope;
  if (trace_name && !trace_name->empty()) scope.emplace(*trace_name);
  stage_runtime::RunOptions options;
  options.cache_accounting = state_.clients ? state_.clients->cache_accounting : nullptr;
  options.incomplete_reason = incomplete_reason;
  options.cache_component = "llm_final_sort";
  auto outcome = stage_runtime::run_noindex_client_stage_before_deadline(
      state_.clients,
      [run, timeout_s, selector_deadline](const std::shared_ptr<clients::Clients>& stage_clients) {
        return run(stage_clients, timeout_s, selector_deadline);
      },
      detail::monotonic_deadline(selector_deadline), options);
  if (outcome.timed_out) return std::nullopt;
  return std::move(outcome.value);
}

// Takes the smallest of the configured time-out, the code-mode cap where it applies and the budget
// left, which it also records. Outside code mode, 30 configured and 12.5 left give 12.5.
double UltraRound::final_sort_timeout() {
  double timeout = configured_final_sort_timeout(state_.config);
  if (state_.code_mode) timeout = std::min(timeout, llm_final_sort::LLM_CODE_FINAL_SORT_TIMEOUT_CAP_S);
  return std::min(timeout, record_budget_remaining());
}

// A sizing callback takes precedence over the fixed window. It is told 0 context tokens when there
// are no clients or settings. Nothing is recorded when no window results.
std::optional<std::int64_t> UltraRound::discovery_window(std::int64_t pool_size, bool small_store) {
  std::optional<std::int64_t> window = services_.discovery_window;
  if (services_.discovery_window_size) {
    const std::int64_t context_window_tokens =
        state_.clients && state_.clients->settings ? state_.clients->settings->llm_context_window_tokens : 0;
    window = services_.discovery_window_size(pool_size, context_window_tokens, small_store, state_.code_mode);
  }
  if (window) meta()["llm_discovery_window"] = *window;
  return window;
}

// Puts feedback rows whose key the first round lacks ahead of the first round's own top rows. Both
// parts have their own limit, so many novel rows cannot crowd out the first-round ones.
Rows UltraRound::evidence_state_grounding_rows(const Rows& first_round_results,
                                               const Rows& feedback_admission_results) {
  const shared::NoIndexResultKeySet first_round = keys_of(first_round_results);
  Rows rows;
  for (const auto& row : feedback_admission_results) {
    if (rows.size() >= EVIDENCE_STATE_NOVEL_GROUNDING_ROWS) break;
    if (!first_round.contains(shared::noindex_result_key(row))) rows.push_back(row);
  }
  const std::size_t head = std::min(first_round_results.size(), EVIDENCE_STATE_FIRST_ROUND_GROUNDING_ROWS);
  rows.insert(rows.end(), first_round_results.begin(), first_round_results.begin() + head);
  return rows;
}

// Runs beside the legacy final sort, during which the calling thread writes to meta(). The lane
// therefore must not write there; its diagnostics travel in the outcome and are recorded after the
// join.
EvidenceStateOutcome UltraRound::run_evidence_state_lane(const Rows& first_round_results,
                                                         const Rows& feedback_admission_results) {
  const Rows grounding = evidence_state_grounding_rows(first_round_results, feedback_admission_results);
  if (!services_.evidence_state_beam) return empty_evidence_state_outcome("lane_unavailable");
  try {
    perf::trace stage("ultra_evidence_state");
    return services_.evidence_state_beam(state_.query, grounding, state_);
  } catch (const rg_nomination::NominationUnavailable&) {
    throw;
  } catch (const rt::KeyboardInterrupt&) {
    throw;
  } catch (const std::exception& error) {
    log().warning("Ultra evidence-state lane failed: {}: {}", rt::exception_type_name(error), error.what());
    return empty_evidence_state_outcome("unexpected_error");
  }
}

// Lists the page's rows first and the novel admissions after them. Keys of the novel rows are kept
// apart so that run_late_stages() can later tell which of the selector's picks were not offered by
// the page.
StateSelectorInputs UltraRound::state_selector_inputs(const Rows& current_page,
                                                      const std::vector<EvidenceStateAdmission>& novel,
                                                      const std::vector<EvidenceState>& states) {
  StateSelectorInputs inputs;
  inputs.candidates = current_page;
  for (const auto& admission : novel) {
    inputs.candidates.push_back(admission.result);
    const shared::NoIndexResultKey key = shared::noindex_result_key(admission.result);
    inputs.selector_only_keys.insert(key);
    // Falls back to the first listed state when the admission names no chain state, and to null
    // when it lists none.
    std::optional<std::string> chain_state = admission.chain_state_id;
    if (!chain_state && !admission.state_ids.empty()) chain_state = admission.state_ids.front();
    inputs.candidate_meta.emplace_back(
        key, Json{{"state_ids", admission.state_ids},
                  {"chain_rank", admission.chain_rank},
                  {"chain_score", admission.chain_score},
                  {"chain_state_id", chain_state ? Json(*chain_state) : Json(nullptr)}});
  }
  if (!novel.empty()) {
    for (const auto& state : states) inputs.evidence_states.push_back(state_json(state));
  }
  return inputs;
}

// Passes one page through the legacy sort, discovery, the state selector and chain completion in
// turn. A stage that runs out of time leaves the page as the previous one made it. The normal
// return is neither judged, capped nor published, which finish() does; the early budget exit has
// done all three.
Rows UltraRound::run_late_stages(LateStagesInput input) {
  Rows page = std::move(input.current_page);
  const double sort_timeout = final_sort_timeout();
  // Checked before the lane starts, so this exit has no thread to join.
  if (!(sort_timeout > 0.0)) {
    meta()["llm_final_sort"] = Json{{"enabled", true}, {"candidate_count", 0}, {"reason", "budget_exhausted"}};
    return return_budget_exhausted(page);
  }

  // The selectors run on workers that may outlive this call: each owns copies.
  auto final_sort = services_.final_sort;
  const std::string query = state_.query;
  const std::int64_t top_k = state_.top_k;
  const bool code_mode = state_.code_mode;

  const bool lane_enabled = !code_mode && state_.config.search.noindex_ultra_evidence_state_enabled;
  std::optional<EvidenceStateOutcome> lane;
  std::vector<EvidenceStateAdmission> novel;
  {
    perf::trace stage("ultra_state_and_final_sort");
    std::function<EvidenceStateOutcome()> join;
    // The rows are copied into the closure, but the round itself is captured by pointer, so every
    // way out of this block must join first.
    if (lane_enabled) {
      join = stage_runtime::start_joined_stage(
          [this, first = input.first_round_results, feedback = input.feedback_admission_results] {
            return run_evidence_state_lane(first, feedback);
          });
    }
    SelectorOutcome legacy;
    try {
      const Rows window = input.legacy_window;
      const Json feedback = input.feedback;
      const FeedbackAdmissionRanks ranks = input.feedback_admission_ranks;
      // If no final sort is supplied, the worker returns this copy and the page stays as it was.
      const Rows fallback = page;
      // The budget is read again because starting the lane and copying the inputs took time since
      // sort_timeout was computed.
      legacy = run_late_selector(
          std::min(sort_timeout, record_budget_remaining()),
          [final_sort, query, window, feedback, ranks, fallback, top_k, code_mode](
              const std::shared_ptr<clients::Clients>& stage_clients, double timeout_s, double deadline_s) {
            if (!final_sort) return SelectorResult{fallback, unavailable()};
            UltraRoundServices::FinalSortCall call{fallback, top_k, timeout_s, deadline_s};
            call.enforce_terminal_quality = true;
            call.allow_raw_evidence_with_low_rerank = !code_mode;
            call.ranking_profile = code_mode ? "code_localization" : "multihop_document";
            // These pointers refer to the closure's own copies, which live for the whole call even
            // if this function has moved on.
            call.feedback = &feedback;
            call.admission_ranks = &ranks;
            return final_sort(query, window, stage_clients, call);
          },
          "legacy_final_sort_timeout", std::string("ultra_feedback_llm_final_sort"));
    } catch (...) {
      if (join) join();  // the lane reads this round: never leave it running
      throw;
    }
    if (legacy) {
      page = std::move(legacy->first);
      meta()["llm_final_sort"] = std::move(legacy->second);
    } else {
      meta()["llm_final_sort"] = Json{
          {"enabled", true}, {"candidate_count", input.legacy_window.size()}, {"reason", "budget_exhausted"}};
    }
    if (join) {
      lane = join();
      meta()["evidence_state"] = lane->meta;
      // An admission already in the legacy window had its chance in the sort above, so only the
      // others go to the state selector.
      const shared::NoIndexResultKeySet window_keys = keys_of(input.legacy_window);
      for (const auto& admission : lane->admissions) {
        if (!window_keys.contains(shared::noindex_result_key(admission.result))) novel.push_back(admission);
      }
    }
  }

  // Discovery seats rows the legacy window never saw.
  const std::optional<std::int64_t> window = input.discovery_window ? input.discovery_window : services_.discovery_window;
  if (!code_mode && window && services_.discovery_candidates && services_.discovery) {
    // Discovery may fill only what the page leaves free in the window: 40 with a page of 10 gives
    // 30, and 8 with a page of 10 gives 0, not a negative limit.
    const std::int64_t limit = std::max<std::int64_t>(0, *window - static_cast<std::int64_t>(page.size()));
    const Rows candidates = services_.discovery_candidates(input.ultra_fused, page, input.legacy_window, limit);
    // The lane's budget is read, and so recorded, whether or not it has candidates.
    const double discovery_timeout = std::min(sort_timeout, record_budget_remaining());
    if (candidates.empty()) {
      meta()["llm_discovery"] =
          Json{{"enabled", true}, {"candidate_count", 0}, {"seats", 0}, {"reason", "no_candidates"}};
    } else {
      auto discovery = services_.discovery;
      const Rows current = page;
      SelectorOutcome seated = run_late_selector(
          discovery_timeout,
          [discovery, query, current, candidates, top_k, code_mode](
              const std::shared_ptr<clients::Clients>& stage_clients, double timeout_s, double deadline_s) {
            UltraRoundServices::FinalSortCall call{current, top_k, timeout_s, deadline_s};
            call.allow_raw_evidence_with_low_rerank = !code_mode;
            return discovery(query, current, candidates, stage_clients, call);
          },
          "llm_discovery_timeout", std::string("ultra_feedback_llm_discovery"));
      if (seated) {
        page = std::move(seated->first);
        meta()["llm_discovery"] = std::move(seated->second);
      } else {
        meta()["llm_discovery"] = Json{
            {"enabled", true}, {"candidate_count", candidates.size()}, {"seats", 0}, {"reason", "budget_exhausted"}};
      }
    }
  }

  // The state selector over the page and the lane's novel admissions.
  if (lane) {
    // No novel admission means the selector has nothing to add, so the call is saved and the page
    // stays.
    if (novel.empty()) {
      meta()["evidence_state_selector"] =
          Json{{"enabled", true}, {"candidate_count", 0}, {"reason", "no_novel_candidates"}, {"delta", empty_delta()}};
    } else {
      // Shared with the worker and read again here after the run. Being const, it can be read from
      // both threads, and shared ownership keeps it alive for a worker that finishes late.
      auto inputs = std::make_shared<const StateSelectorInputs>(state_selector_inputs(page, novel, lane->states));
      // Starts again from the configured time-out, so time spent by earlier stages counts only
      // through the budget. The code-mode cap plays no part, since the lane runs only outside code
      // mode.
      const double timeout =
          std::min(configured_final_sort_timeout(state_.config), record_budget_remaining());
      const Rows fallback = page;
      SelectorOutcome selected = run_late_selector(
          timeout,
          [final_sort, query, inputs, fallback, top_k](const std::shared_ptr<clients::Clients>& stage_clients,
                                                       double timeout_s, double deadline_s) {
            if (!final_sort) return SelectorResult{fallback, unavailable()};
            UltraRoundServices::FinalSortCall call{fallback, top_k, timeout_s, deadline_s};
            call.state_inputs = inputs.get();
            return final_sort(query, inputs->candidates, stage_clients, call);
          },
          "evidence_state_selector_timeout");
      if (selected) {
        // Collects just the picks that came from the lane. Page rows the selector returned are
        // left out, so they do not count as admissions.
        shared::NoIndexResultKeySet chosen_keys;
        for (const auto& row : selected->first) {
          const shared::NoIndexResultKey key = shared::noindex_result_key(row);
          if (inputs->selector_only_keys.contains(key)) chosen_keys.insert(key);
        }
        Json diagnostics = std::move(selected->second);
        // The delta reads each chosen state's position on the selector's page.
        auto [next, delta] = services_.apply_state_selector_delta
                                 ? services_.apply_state_selector_delta(page, selected->first, chosen_keys)
                                 : llm_final_sort::apply_state_selector_delta_with_terminal_quality(
                                       query, page, selected->first, chosen_keys, top_k, code_mode);
        page = std::move(next);
        // Assigning by string key throws on a JSON array or scalar, so any other type is replaced
        // first.
        if (!diagnostics.is_object()) diagnostics = Json::object();
        diagnostics["delta"] = std::move(delta);
        // Follows the final row order, and a file with several rows appears once for each.
        Json files = Json::array();
        for (const auto& row : page) files.push_back(row.file_path);
        diagnostics["ordered_files_after_delta"] = std::move(files);
        meta()["evidence_state_selector"] = std::move(diagnostics);
      } else {
        meta()["evidence_state_selector"] = Json{{"enabled", true},
                                                 {"candidate_count", inputs->candidates.size()},
                                                 {"reason", "budget_exhausted"},
                                                 {"delta", empty_delta()}};
      }
    }
  }

  // Reasoning-chain completion, unless the page is one of declared units.
  if (!code_mode && state_.config.search.query_expansion_target != "skill" &&
      !(!page.empty() && all_header_judged(page, top_k))) {
    // Completion is called directly on this thread instead of through run_late_selector(), and
    // takes its limits from state_.
    if (services_.complete_reasoning_chain) {
      auto [completed, diagnostics] = services_.complete_reasoning_chain(query, page, state_);
      page = std::move(completed);
      meta()["chain_completion"] = std::move(diagnostics);
    } else {
      meta()["chain_completion"] = unavailable();
    }
  }
  return page;
}

// The regular exit, with a fixed order: the judge may change the rows the cap then counts, the
// budget is measured after the judge so its time is included, and publishing comes last so the
// trace holds all of it.
Rows UltraRound::finish(const Rows& page) {
  Rows rows = judge_declared_page(page);
  // Trims as the budget exit does: setting a cap also cuts the page to at most top_k rows.
  if (state_.result_per_file_cap) {
    const std::size_t visible_count = std::min<std::size_t>(rows.size(), std::max<std::int64_t>(0, state_.top_k));
    const Rows visible(rows.begin(), rows.begin() + visible_count);
    Rows capped = cap_per_file(visible, std::max<std::int64_t>(1, *state_.result_per_file_cap), state_.top_k);
    meta()["result_per_file_cap_dropped"] = static_cast<std::int64_t>(visible.size() - capped.size());
    rows = std::move(capped);
  }
  record_budget_remaining();
  publish();
  return rows;
}

}  // namespace kavri::local_search::search
