// The final-sort stage: gates, window and prompt, decision judge or selector
// model, acceptance and fill, and the one finishing step of every exit.
#include <algorithm>
#include <exception>
#include <tuple>
#include <string>

#include "kavri/llm/clients/clients.h"
#include "kavri/config/ask_route.h"
#include "kavri/config/settings.h"
#include "kavri/store/llm_cache.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/llm_final_sort/detail.h"
#include "kavri/search/local_search/llm_final_sort/llm_final_sort.h"
#include "kavri/core/request_env.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/json_text.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::llm_final_sort {

// Adapts the judge library to the seam's signature: references become the pointer and options
// object it expects, and the pair of ordered rows and diagnostics passes through unchanged.
DocDecisionJudge doc_decision_judge_seam() {
  return [](const Rows& rows, const std::string& query, clients::Clients& clients,
            const rt::deadline::Deadline& deadline, std::int64_t window_size) {
    doc_decision_judge::DocDecisionJudgeOptions options;
    options.deadline_s = deadline;
    // The lower bound must come before the cast, since a negative size turned unsigned would
    // become huge; -1 becomes 0 here.
    options.window_size = static_cast<std::size_t>(std::max<std::int64_t>(window_size, 0));
    return doc_decision_judge::apply_doc_decision_judge(rows, query, &clients, options);
  };
}

namespace {

using detail::head;

// The function-local static is built on first use and then shared, so it does not depend on the
// initialisation order of other files.
const rt::log::Logger& stage_logger() {
  static const rt::log::Logger logger = rt::log::get_logger("kavri.local_search");
  return logger;
}

// Keeps row order and repeated paths, so position i in the list is rank i + 1; no rows give an
// empty array, not null.
Json file_list(const Rows& rows) {
  Json files = Json::array();
  for (const SearchResult& row : rows) files.push_back(row.file_path);
  return files;
}

// Strings come back without JSON quotes, which lets the judge's reason be compared with plain
// literals; null becomes empty and other values become JSON text with non-ASCII characters kept.
std::string text_form(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  rt::json_text::DumpOptions options;
  options.ensure_ascii = false;
  return rt::json_text::dumps(value, options);
}

// The decision judge's order of the whole window mapped back to window ids, or none
// when the judge gave no usable order (the chat model is asked instead).
std::optional<std::vector<std::string>> decision_judge_selected_ids(const std::string& query, const Rows& candidates,
                                                                    const IdMap& result_by_id,
                                                                    clients::Clients& clients, std::int64_t top_k,
                                                                    const rt::deadline::Deadline& deadline,
                                                                    const DocDecisionJudge& judge, Json& meta) {
  // The missing judge is noted in the metadata in the same slot that real diagnostics would take,
  // and the empty result sends the caller on to the selector model.
  if (!judge) {
    meta["decision_judge"] = Json{{"reason", "judge_unavailable"}, {"model", ""}};
    return std::nullopt;
  }
  // The window size passed is the full candidate count, so the judge is asked about every row;
  // top_k is applied only when ids are collected below.
  auto [ordered, diagnostics] =
      judge(candidates, query, clients, deadline, static_cast<std::int64_t>(candidates.size()));
  // Stored before the verdict is examined, so a declined judgement still leaves its diagnostics
  // behind.
  meta["decision_judge"] = diagnostics;
  const std::string reason =
      diagnostics.is_object() && diagnostics.contains("reason") ? text_form(diagnostics["reason"]) : "";
  // An unchanged order counts as a real verdict and is used like a reordering; with other reasons,
  // a missing one included, the order is ignored.
  if (reason != "order_unchanged" && reason != "reordered") return std::nullopt;
  // The judge returns rows without prompt ids, so the id map is inverted by result key. Where two
  // ids share a key, emplace keeps the first one met.
  std::unordered_map<Key, std::string, KeyHash> id_by_key;
  for (const auto& [id, row] : result_by_id) id_by_key.emplace(shared::noindex_result_key(row), id);
  std::vector<std::string> ids;
  for (const SearchResult& row : ordered) {
    // The limit counts ids found, not rows visited. With top_k 3 and an unknown second row, the
    // ids of rows one, three and four are taken.
    if (static_cast<std::int64_t>(ids.size()) >= top_k) break;
    const auto it = id_by_key.find(shared::noindex_result_key(row));
    if (it != id_by_key.end()) ids.push_back(it->second);
  }
  // Route and model are written only past this point, so a judge without usable ids leaves the
  // caller's "baseline_llm" route in place.
  if (ids.empty()) return std::nullopt;
  meta["llm_route"] = "decision_judge";
  meta["llm_model"] = diagnostics.is_object() && diagnostics.contains("model") ? text_form(diagnostics["model"]) : "";
  return ids;
}

// An unset variable means on, so presence is tested first; only a variable that is present has its
// value read as a flag.
bool membership_guard_switch() {
  if (!request_env::request_env_get(LLM_FINAL_SORT_MEMBERSHIP_GUARD_ENV)) return true;
  return shared::env_flag_enabled(LLM_FINAL_SORT_MEMBERSHIP_GUARD_ENV);
}

}  // namespace

// Works through a row of gates, each of which sets a reason in meta and leaves with the fallback
// page, then obtains ids from the judge or the model and builds the page from them. The lambdas
// share meta by reference and finish copies it into the result, so whatever a caller should see
// must be written before finish runs. Ordinary selector errors end in a fallback page, while
// interrupts and exit requests propagate.
std::pair<Rows, Json> apply_llm_final_sort(const std::string& query, const Rows& candidates_in,
                                           clients::Clients& clients, const FinalSortOptions& options) {
  const std::int64_t top_k = options.top_k;
  const bool code_profile = options.ranking_profile == PROFILE_CODE_LOCALIZATION;
  // A copy, because the code profile replaces the window below while the caller's rows must stay
  // as they are.
  Rows candidates = candidates_in;
  // An empty fallback page from the caller is treated like an absent one: the first top_k
  // candidates take its place.
  Rows fallback = head(options.fallback_results && !options.fallback_results->empty() ? *options.fallback_results
                                                                                         : candidates,
                       top_k);
  // In this profile the window and the fallback page become the same rows, so the model can
  // reorder the visible files but cannot bring in a new one.
  if (code_profile) {
    fallback = llm_code_final_sort_candidates(fallback, top_k);
    candidates = fallback;
  }
  // Built after the code profile has settled the fallback page; the terminal check, the prompt
  // payload and the guard chain rely on these keys matching it.
  KeySet fallback_keys;
  for (const SearchResult& row : fallback) fallback_keys.insert(shared::noindex_result_key(row));
  // A named local, not a temporary, because the reference bound below is used until the function
  // ends.
  const AdmissionRanks no_ranks;
  const AdmissionRanks& feedback_admission_ranks =
      options.feedback_admission_ranks ? *options.feedback_admission_ranks : no_ranks;

  Json meta = Json::object();
  meta["enabled"] = true;
  meta["candidate_count"] = candidates.size();
  meta["candidate_files"] = file_list(candidates);
  meta["fallback_files"] = file_list(fallback);
  meta["ranking_view"] = "llm_candidate_window/v1";
  meta["ranking_revision"] = llm_final_sort_ranking_revision(candidates);
  meta["ranking_profile"] = options.ranking_profile;
  // All counters start at zero so that an early exit reports the same set of keys as a full run.
  for (const char* counter : {"selected", "fallback_fill", "head_guard_restored", "visible_guard_restored",
                              "relation_tail_promoted", "tail_coverage_promoted", "feedback_tail_promoted",
                              "visible_feedback_tail_promoted", "feedback_top5_promoted",
                              "relation_entity_tail_promoted", "set_sufficiency_promoted"}) {
    meta[counter] = 0;
  }
  // A default for the early exits; the actual switch is read after a selection has been accepted
  // and then replaces it.
  meta["selected_membership_guard_enabled"] = true;
  meta["selected_membership_restored"] = 0;
  meta["llm_route"] = "baseline_llm";
  meta["cache_hit"] = 0;
  // A placeholder that each exit below overwrites before it calls finish.
  meta["reason"] = "not_attempted";

  // Every exit: the page cut to top_k and, with the terminal check on, accepted
  // whole by the terminal tail gate or replaced whole by the fallback page.
  auto finish = [&](const Rows& page) -> std::pair<Rows, Json> {
    Rows candidate_page = head(page, top_k);
    if (!options.enforce_terminal_quality) return {std::move(candidate_page), meta};
    // Rows are split by whether the fallback page already had them, so the metadata can tell a
    // rejected newcomer from a rejected row that was visible before.
    KeySet new_keys;
    KeySet legacy_keys;
    for (const SearchResult& row : candidate_page) {
      Key key = shared::noindex_result_key(row);
      (fallback_keys.count(key) ? legacy_keys : new_keys).insert(std::move(key));
    }
    auto [validated, dropped] = kernel::terminal_tail_page(query, candidate_page, top_k,
                                                           options.terminal_quality_allow_raw_evidence_with_low_rerank);
    KeySet validated_keys;
    for (const SearchResult& row : validated) validated_keys.insert(shared::noindex_result_key(row));
    std::int64_t rejected_new = 0;
    std::int64_t rejected_legacy = 0;
    // Rejection is found by comparing keys, not by trusting the dropped count. If the page is A,
    // B, X with X new and the gate returns A, B, one new member is rejected.
    for (const Key& key : new_keys) rejected_new += validated_keys.count(key) ? 0 : 1;
    for (const Key& key : legacy_keys) rejected_legacy += validated_keys.count(key) ? 0 : 1;
    const bool restored = rejected_new > 0 || rejected_legacy > 0;
    meta["terminal_quality"] = Json{{"enabled", true},
                                    {"dropped", dropped},
                                    {"new_members", new_keys.size()},
                                    {"rejected_new_members", rejected_new},
                                    {"rejected_legacy_members", rejected_legacy},
                                    {"restored_fallback", restored}};
    // A single missing key is enough to discard the whole page, so a shortened page is never
    // returned from here.
    if (restored) return {fallback, meta};
    return {std::move(validated), meta};
  };
  // Does nothing unless tracing is switched on. It has to run before finish, which copies meta
  // into the returned pair.
  auto trace_anchor_coverage = [&](const Rows& pool, const Rows& page) {
    if (!llm_anchor_coverage_trace_enabled()) return;
    meta["anchor_coverage"] =
        llm_final_sort_anchor_coverage(query, pool, fallback, page, top_k, options.feedback_anchors);
  };

  // With fewer than two rows there is no order to decide, and with no slots there is no page to
  // fill. In the code profile the count is that of the narrowed window.
  if (top_k <= 0 || candidates.size() < 2) {
    meta["reason"] = "too_few_candidates";
    trace_anchor_coverage(candidates, fallback);
    return finish(fallback);
  }
  // Tested before settings are derived and the prompt is built, so an expired request spends
  // nothing on either.
  if (options.deadline.expired()) {
    meta["reason"] = "budget_exhausted";
    return finish(fallback);
  }
  const config::Settings* settings = clients.settings.get();
  // The optional owns the derived view, and selector_settings points into it, so it must live as
  // long as that pointer is used. Null settings leave both empty and end at the availability gate
  // below.
  std::optional<config::Settings> ask_view;
  if (settings != nullptr) ask_view = config::for_ask_llm(*settings);
  const config::Settings* selector_settings = ask_view ? &*ask_view : nullptr;
  // Applies to the document profile only, and comes before the availability gate, so this reason
  // is reported even when no model is configured.
  if (!code_profile && declared_units_judged_elsewhere(settings, selector_settings, candidates)) {
    meta["reason"] = "declared_units";
    return finish(fallback);
  }
  if (selector_settings == nullptr || !selector_settings->has_llm()) {
    meta["reason"] = "llm_unavailable";
    trace_anchor_coverage(candidates, fallback);
    return finish(fallback);
  }

  // The document profile may show the model another order than the candidates came in; the code
  // profile keeps the visible file order and says so in the same metadata keys.
  Rows prompt_candidates;
  Json prompt_order_meta;
  if (code_profile) {
    prompt_candidates = candidates;
    prompt_order_meta = Json{{"candidate_order_policy", "visible_file_order"}, {"frontloaded_feedback_candidates", 0}};
  } else {
    std::tie(prompt_candidates, prompt_order_meta) = llm_final_sort_prompt_candidates(candidates);
  }
  const KeySet selector_only_keys = options.selector_only_keys ? *options.selector_only_keys : KeySet{};
  // The model is shown the whole prompt window, but filling and the fallback rescue draw on this
  // reduced list, which leaves out rows reserved for the selector's own choice.
  Rows guard_candidates;
  for (const SearchResult& row : prompt_candidates) {
    if (!selector_only_keys.count(shared::noindex_result_key(row))) guard_candidates.push_back(row);
  }
  for (const auto& [name, value] : prompt_order_meta.items()) meta[name] = value;
  // Replaces the list written at the start, so the recorded files follow the order the model is
  // shown.
  meta["candidate_files"] = file_list(prompt_candidates);

  std::string prompt;
  // Links the ids used in the prompt to their rows. Validation, the judge's mapping and acceptance
  // all depend on it matching the prompt built alongside it.
  IdMap result_by_id;
  std::string system_prompt;
  if (code_profile) {
    std::tie(prompt, result_by_id) = llm_code_final_sort_payload(query, prompt_candidates, top_k);
    system_prompt = std::string(LLM_CODE_FINAL_SORT_SYSTEM_PROMPT);
  } else {
    PayloadOptions payload;
    payload.top_k = top_k;
    payload.feedback_admission_ranks = feedback_admission_ranks;
    payload.feedback_anchors = options.feedback_anchors;
    payload.feedback_anchor_details = options.feedback_anchor_details;
    // Derived from the details themselves, so the entity section is requested only when there is
    // something to put in it.
    payload.include_feedback_entities = !options.feedback_anchor_details.empty();
    payload.evidence_states = options.evidence_states;
    if (options.state_candidate_meta) payload.state_candidate_meta = *options.state_candidate_meta;
    payload.visible_result_keys = fallback_keys;
    std::unordered_map<Key, std::int64_t, KeyHash> ranks;
    // Ranks start at one: the first fallback row gets 1, the fifth gets 5.
    for (std::size_t i = 0; i < fallback.size(); ++i) {
      ranks[shared::noindex_result_key(fallback[i])] = static_cast<std::int64_t>(i + 1);
    }
    payload.visible_result_ranks = std::move(ranks);
    std::tie(prompt, result_by_id) = llm_final_sort_payload(query, prompt_candidates, payload);
    system_prompt = std::string(LLM_FINAL_SORT_SYSTEM_PROMPT);
    // The suffix is added only when evidence states exist, so other requests keep the base system
    // prompt unchanged.
    if (!options.evidence_states.empty()) system_prompt += LLM_FINAL_SORT_EVIDENCE_STATE_SYSTEM_SUFFIX;
  }

  // The page without a usable selection: the fallback page, in the document
  // profile after its deterministic rescue and the diversity cap.
  auto fallback_page = [&]() -> std::pair<Rows, Json> {
    // The window already equals the fallback page here, so there is nothing to rescue from outside
    // it and the order stands.
    if (code_profile) {
      meta["ordered_files"] = file_list(fallback);
      return finish(fallback);
    }
    // Works on the list without selector-only rows, since no selection exists that could have
    // admitted one.
    Rows guarded = apply_llm_final_sort_fallback_feedback_guard(
        query, fallback, guard_candidates, top_k, meta, feedback_admission_ranks, options.feedback_anchors,
        options.feedback_anchor_details, options.seams);
    // Capping comes after the rescue so that rescued rows are subject to it as well; the fallback
    // page serves as the reference.
    auto [capped, dropped] = cap_llm_final_sort_page_diversity(guarded, fallback, top_k);
    meta["page_diversity_dropped"] = dropped;
    meta["ordered_files"] = file_list(capped);
    trace_anchor_coverage(guard_candidates, capped);
    return finish(capped);
  };

  std::vector<std::string> selected_ids;
  bool judged = false;
  // The judge is tried only for documents, when it is configured, and when no separate final-sort
  // model is set; such an override goes straight to the selector model.
  if (!code_profile && settings != nullptr && settings->has_decision_judge() &&
      !llm_final_sort_override_settings(selector_settings)) {
    if (auto judged_ids = decision_judge_selected_ids(query, prompt_candidates, result_by_id, clients, top_k,
                                                      options.deadline, options.seams.decision_judge, meta)) {
      // Copied into meta before the move on the next line empties the list.
      meta["selected_ids"] = *judged_ids;
      selected_ids = std::move(*judged_ids);
      judged = true;
    }
  }

  if (!judged) {
    // Declared outside the try block so that the handlers can close the clients too. It stays null
    // when no override applies or when building the clients fails, hence the check before each
    // close.
    std::shared_ptr<clients::Clients> override_clients;
    llm_selector::LLMSelectorExecution execution;
    try {
      auto [override_settings, override_route] = late_selector_route(settings, selector_settings);
      // Gives the code profile its own route label, so the metadata tells the two profiles apart
      // on the same override.
      if (code_profile && override_route == "final_sort_ask_llm") override_route = "code_final_sort_ask_llm";
      clients::Clients* final_sort_clients = &clients;
      const config::Settings* final_sort_settings = settings;
      if (override_settings) {
        // The settings pointer taken below belongs to these clients, so it is valid only while
        // override_clients holds them.
        override_clients = clients::Clients::from_settings(*override_settings);
        final_sort_clients = override_clients.get();
        final_sort_settings = override_clients->settings.get();
        meta["llm_route"] = override_route;
      }
      meta["llm_model"] = final_sort_settings != nullptr ? final_sort_settings->llm_model : "";
      const std::optional<Json> sampling_kwargs = llm_selector::llm_selector_sampling_kwargs(final_sort_settings);
      // The label depends only on whether sampling arguments were produced; none or an empty
      // object counts as default.
      meta["sampling_policy"] = sampling_kwargs && !sampling_kwargs->empty() ? "qwen3_deterministic" : "default";

      llm_selector::ExecuteOptions selector;
      selector.top_k = top_k;
      selector.system_prompt = system_prompt;
      selector.cache_namespace = std::string(LLM_FINAL_SORT_CACHE_NAMESPACE);
      // Both profiles share one cache namespace, so the version string is what separates their
      // entries.
      selector.cache_version =
          std::string(code_profile ? LLM_CODE_FINAL_SORT_CACHE_VERSION : LLM_FINAL_SORT_CACHE_VERSION);
      // The ids of this prompt form the permitted set. Acceptance later looks ids up with at,
      // which throws for one that is not in the map.
      for (const auto& entry : result_by_id) selector.parse_policy.valid_ids.insert(entry.first);
      // The model cannot be asked for more ids than it was shown: top_k 10 with 6 rows expects 6,
      // top_k 3 with 6 rows expects 3.
      selector.parse_policy.expected_count =
          std::min<std::int64_t>(std::max<std::int64_t>(0, top_k), static_cast<std::int64_t>(result_by_id.size()));
      selector.parse_policy.output_keys = {"ranked_result_ids", "useful_result_ids", "result_ids", "ids",
                                           "top_result_ids"};
      selector.generate =
          llm_selector::selector_generator(*final_sort_clients, system_prompt, LLM_FINAL_SORT_MAX_TOKENS);
      selector.cache_factory = [] { return llm_cache::get_llm_cache(); };
      // Usage is booked on the caller's clients even when an override makes the call, because the
      // override clients are closed at the end of this stage.
      selector.accounting_clients = &clients;
      selector.timeout_s = options.timeout_s;
      selector.deadline = options.deadline;
      // Publishing is held back here and done explicitly further down, once the selection is known
      // to be non-empty.
      selector.publish_cache = false;
      execution = llm_selector::execute_llm_selector(query, prompt, final_sort_clients, selector);
      selected_ids = execution.selected_ids;
    } catch (const rt::KeyboardInterrupt&) {
      // This handler stands ahead of the general one so that an interrupt leaves the stage instead
      // of turning into a fallback page.
      if (override_clients) override_clients->close();
      throw;
    } catch (const rt::SystemExit&) {
      if (override_clients) override_clients->close();
      throw;
    } catch (const std::exception& error) {
      // A failure here costs only the reordering: it is logged and named in meta, and the request
      // still gets its page.
      if (override_clients) override_clients->close();
      stage_logger().warning("LLM final sort failed: {}", error.what());
      meta["reason"] = "llm_error";
      return fallback_page();
    }
    if (override_clients) override_clients->close();

    meta["cache_hit"] = execution.cache_hit ? 1 : 0;
    meta["selected_ids"] = selected_ids;
    meta["selection_attempts"] = execution.selection_attempts;
    if (execution.raw) meta["raw_preview"] = llm_selector::llm_selector_raw_preview(execution.raw);
    if (execution.finish_reason) meta["finish_reason"] = *execution.finish_reason;
    // Details of rejected answers appear only when a retry took place, so their absence means that
    // none was counted.
    if (execution.invalid_selection_retries != 0) {
      meta["invalid_selection_retries"] = execution.invalid_selection_retries;
      meta["invalid_selection_reason"] = execution.invalid_selection_reason;
      meta["invalid_selection_raw_preview"] = execution.invalid_selection_raw_preview;
      if (execution.invalid_selection_finish_reason) {
        meta["invalid_selection_finish_reason"] = *execution.invalid_selection_finish_reason;
      }
    }
    // Checked after the metadata is filled, so the attempts and the raw preview remain available
    // for an answer that yielded no ids.
    if (selected_ids.empty()) {
      meta["reason"] = "empty_or_invalid_selection";
      return fallback_page();
    }
    // Reached only with a non-empty selection, so an unusable answer is not stored for later
    // requests to repeat.
    execution.publish_cache();
  }

  // Acceptance: the chosen rows in answer order, each key once, then the fallback
  // page and the other window rows; a selector-only row only when chosen.
  Rows ordered;
  // Shared by the selection and fill loops, so a row placed by the selector is not added again
  // from a pool.
  KeySet seen_keys;
  for (const std::string& id : selected_ids) {
    if (static_cast<std::int64_t>(ordered.size()) >= top_k) break;
    const SearchResult& row = result_by_id.at(id);
    // Different ids can lead to the same result key; the later one is skipped without using up a
    // slot.
    if (!seen_keys.insert(shared::noindex_result_key(row)).second) continue;
    ordered.push_back(row);
  }
  // The fallback page comes first, so visible rows fill gaps before other window rows. With top_k
  // 4, choices C, A and fallback A, B, C, D, the page becomes C, A, B, D.
  for (const Rows* pool : {&fallback, &guard_candidates}) {
    for (const SearchResult& row : *pool) {
      if (static_cast<std::int64_t>(ordered.size()) >= top_k) break;
      if (!seen_keys.insert(shared::noindex_result_key(row)).second) continue;
      ordered.push_back(row);
    }
  }
  // Taken from all selected ids, not from the cut page, so a chosen row past top_k still counts as
  // chosen in the guards.
  KeySet selected_keys;
  Rows selected_candidates;
  for (const std::string& id : selected_ids) {
    const SearchResult& row = result_by_id.at(id);
    selected_keys.insert(shared::noindex_result_key(row));
    selected_candidates.push_back(row);
  }
  const bool membership_guard_enabled = membership_guard_switch();
  meta["selected_membership_guard_enabled"] = membership_guard_enabled;
  Rows membership_candidates;
  KeySet membership_keys;
  if (membership_guard_enabled) {
    for (const SearchResult& row : selected_candidates) {
      // The limit counts rows kept, not rows visited: a row skipped below for having a feedback
      // admission rank does not use up a place. With the guard off, list and key set stay empty.
      if (static_cast<std::int64_t>(membership_candidates.size()) >= LLM_FINAL_SORT_SELECTED_MEMBERSHIP_HEAD) break;
      Key key = shared::noindex_result_key(row);
      if (feedback_admission_ranks.count(key)) continue;
      membership_candidates.push_back(row);
      membership_keys.insert(std::move(key));
    }
  }

  auto provenance = [&](const Rows& page) {
    Json entries = Json::array();
    std::int64_t filled = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
      // Origin is decided by key, so a chosen row is reported as chosen whichever pool supplied
      // it.
      const bool chosen = selected_keys.count(shared::noindex_result_key(page[i])) > 0;
      if (!chosen) ++filled;
      entries.push_back(Json{{"rank", static_cast<std::int64_t>(i + 1)},
                             {"file", page[i].file_path},
                             {"origin", chosen ? "selector_chosen" : "fallback_filled"}});
    }
    return std::make_pair(entries, filled);
  };

  if (code_profile) {
    auto [entries, filled] = provenance(ordered);
    (void)filled;
    meta["selected"] = selected_ids.size();
    // Five rows from three ids count as two filled; the lower bound gives zero when there are more
    // ids than rows.
    meta["fallback_fill"] =
        std::max<std::int64_t>(0, static_cast<std::int64_t>(ordered.size()) - static_cast<std::int64_t>(selected_ids.size()));
    meta["selection_provenance"] = std::move(entries);
    meta["ordered_files"] = file_list(head(ordered, top_k));
    meta["reason"] = "selected";
    return finish(ordered);
  }

  // Document profile: the guard chain repairs the selection, puts approved members
  // back and caps the page to the fallback page's file diversity.
  GuardChainInput input;
  input.query = query;
  input.top_k = top_k;
  // The input borrows pointers to locals of this function, so it must not be kept beyond the call
  // below.
  input.fallback = &fallback;
  input.fallback_keys = &fallback_keys;
  input.feedback_admission_ranks = &feedback_admission_ranks;
  input.feedback_anchors = &options.feedback_anchors;
  input.feedback_anchor_details = &options.feedback_anchor_details;
  input.selector_only_keys = &selector_only_keys;
  input.protect_visible_top = options.protect_visible_top;
  input.prompt_candidates = &prompt_candidates;
  input.guard_candidates = &guard_candidates;
  input.selected_ids = &selected_ids;
  input.selected_keys = &selected_keys;
  input.selected_candidates = &selected_candidates;
  input.membership_guard_enabled = membership_guard_enabled;
  input.membership_candidates = &membership_candidates;
  input.membership_keys = &membership_keys;
  ordered = run_llm_final_sort_guard_chain(ordered, input, options.seams, meta);
  // Measured against the full prompt window, selector-only rows included, because a selection
  // could have drawn on them.
  trace_anchor_coverage(prompt_candidates, ordered);
  meta["ordered_files"] = file_list(head(ordered, top_k));
  meta["reason"] = "selected";
  return finish(ordered);
}

}  // namespace kavri::local_search::llm_final_sort
