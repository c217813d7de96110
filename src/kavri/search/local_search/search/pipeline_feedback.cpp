// The ultra feedback round's budget, its exits and the declared-unit judge of the
// page it returns, the first-round window sort and the second fusion's options.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/search/pipeline.h"
#include "kavri/search/local_search/stage_runtime.h"
#include "kavri/core/perf.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::search {

using Json = nlohmann::ordered_json;

namespace detail {

// Reads deadline_s as a point on the clock's own time line, not as a wait from now: 105.0 means
// 105 seconds after that clock's epoch. Callers add time-outs to rg_status::monotonic_now(), so
// both must count from the same epoch. An absent value gives a deadline that never falls due. The
// value must be finite and within the clock's range, as the cast has no defined result otherwise.
rt::deadline::Deadline monotonic_deadline(std::optional<double> deadline_s) {
  if (!deadline_s) return rt::deadline::Deadline::none();
  const auto since_epoch =
      std::chrono::duration_cast<rt::deadline::Deadline::clock::duration>(std::chrono::duration<double>(*deadline_s));
  return rt::deadline::Deadline::at(rt::deadline::Deadline::clock::time_point(since_epoch));
}

}  // namespace detail

// Shapes extra_meta_ so that later writes through meta() land in a JSON object. A well-formed
// object keeps its other keys and any earlier ultra_feedback entries; a null or other non-object
// value is replaced by an empty object.
UltraRound::UltraRound(UltraRoundState state, Json& extra_meta, UltraRoundServices services)
    : state_(std::move(state)), extra_meta_(extra_meta), services_(std::move(services)) {
  if (!extra_meta_.is_object()) extra_meta_ = Json::object();
  if (!extra_meta_.contains("ultra_feedback") || !extra_meta_["ultra_feedback"].is_object()) {
    extra_meta_["ultra_feedback"] = Json::object();
  }
  Json& round = meta();
  round["enabled"] = true;
  // Without a budget deadline the checkpoints never end the round, so only the time-outs of the
  // single stages bound it.
  round["budget_scope"] = state_.ultra_budget_deadline_s ? "request_wide" : "stage_timeouts_only";
}

// Returns the seconds left and overwrites the recorded figure on each call. With a deadline of
// 105.0 it gives 2.5 at 102.5 and 0.0 at 107.0, never a negative number. An unbounded round
// returns infinity, so callers can take a plain minimum, but records null because JSON has no
// infinity.
double UltraRound::record_budget_remaining() {
  if (!state_.ultra_budget_deadline_s) {
    meta()["budget_remaining_s"] = nullptr;
    return std::numeric_limits<double>::infinity();
  }
  const double remaining = std::max(0.0, *state_.ultra_budget_deadline_s - rg_status::monotonic_now());
  meta()["budget_remaining_s"] = remaining;
  return remaining;
}

// Passes the page through unchanged unless this round publishes it and its first top_k rows are
// all judged_by_header. With 12 rows and a top_k of 10, the last two rows have no say. The exits
// and finish() call this before any per-file cap, so the cap applies to the judged rows.
Rows UltraRound::judge_declared_page(const Rows& current_results) {
  // Clamping before the conversion to an unsigned size keeps a negative top_k from turning into a
  // huge count.
  const std::size_t head = std::min<std::size_t>(current_results.size(), std::max<std::int64_t>(0, state_.top_k));
  // The explicit empty check is needed because all_of is true over no rows, which would send an
  // empty page to the judge.
  const bool declared =
      !current_results.empty() && std::all_of(current_results.begin(), current_results.begin() + head,
                                              [](const SearchResult& row) { return row.judged_by_header; });
  if (!state_.publishes_page || !declared) return current_results;
  if (!services_.declared_unit_judge) {
    meta()["declared_unit_judge"] = Json{{"enabled", false}, {"reason", "unavailable"}};
    return current_results;
  }
  perf::trace stage("declared_unit_judge");
  // The judge is called on this thread and not through stage_runtime, so the deadline handed over
  // here is the only time limit it learns of.
  const UltraRoundServices::DeclaredJudgeCall call{state_.query,
                                                   state_.clients,
                                                   state_.top_k,
                                                   state_.ultra_budget_deadline_s,
                                                   state_.document_headers,
                                                   state_.query_root};
  auto [judged, diagnostics] = services_.declared_unit_judge(current_results, call);
  meta()["declared_unit_judge"] = std::move(diagnostics);
  return std::move(judged);
}

// Works on a copy, so degrade_reason reaches the trace without being added to extra_meta_. Call it
// last on an exit path: anything written to meta() afterwards is absent from the published
// snapshot.
void UltraRound::publish() const {
  Json noindex = extra_meta_;
  if (state_.degrade_reasons) noindex["degrade_reason"] = *state_.degrade_reasons;
  perf::add_trace_fields(Json{{"noindex", std::move(noindex)}});
}

// Ends the round with the rows at hand: judge, cap, then publish. The remaining budget is set to
// 0.0 rather than measured, because this exit is also taken when a stage yields no value while the
// clock still has time left.
Rows UltraRound::return_budget_exhausted(const Rows& current_results) {
  meta()["skip_reason"] = "budget_exhausted";
  meta()["budget_remaining_s"] = 0.0;
  Rows rows = judge_declared_page(current_results);
  // Only the first top_k rows are offered to the cap, so a dropped row is not replaced from
  // further down. With 14 rows, a top_k of 10 and 7 rows kept, the result has 7 rows and the
  // recorded drop is 3. A configured cap below 1 counts as 1. Without a cap, rows past top_k stay.
  if (state_.result_per_file_cap) {
    const std::size_t visible_count = std::min<std::size_t>(rows.size(), std::max<std::int64_t>(0, state_.top_k));
    const Rows visible(rows.begin(), rows.begin() + visible_count);
    Rows capped = cap_per_file(visible, std::max<std::int64_t>(1, *state_.result_per_file_cap), state_.top_k);
    meta()["result_per_file_cap_dropped"] = static_cast<std::int64_t>(visible.size() - capped.size());
    rows = std::move(capped);
  }
  publish();
  return rows;
}

// Unlike return_budget_exhausted(), this leaves the last measured budget in place and applies no
// per-file cap.
Rows UltraRound::skip_feedback(const std::string& reason, const Rows& first_round_page) {
  meta()["skip_reason"] = reason;
  Rows rows = judge_declared_page(first_round_page);
  publish();
  return rows;
}

// Reorders the first round's rows under the request deadline, not the ultra budget. There is
// nothing to gain when the window is no wider than the visible page, so a window of 10 with a
// top_k of 10 returns the input as it is, while 30 with two or more rows is sorted. A failed sort
// also returns the input order.
Rows UltraRound::first_round_window_sort(const Rows& first_round_results, std::int64_t first_round_window) {
  if (first_round_window <= state_.top_k || first_round_results.size() <= 1 ||
      state_.config.search.query_expansion_target == "skill") {
    return first_round_results;
  }
  // The worker may outlive this call: it sorts its own copies.
  auto window_input = std::make_shared<rerank::SearchResultRefs>();
  for (const auto& row : first_round_results) window_input->push_back(std::make_shared<SearchResult>(row));
  rerank::FinalRerankOptions sort_options;
  sort_options.intent = state_.intent;
  // The reranker and the stage runner get the same instant: one knows its limit, the other stops
  // waiting at it.
  if (state_.request_deadline_s) sort_options.deadline_s = detail::monotonic_deadline(state_.request_deadline_s);
  sort_options.visible_top_k = static_cast<std::size_t>(std::max<std::int64_t>(0, state_.top_k));

  stage_runtime::RunOptions run_options;
  run_options.cache_accounting = state_.clients ? state_.clients->cache_accounting : nullptr;
  run_options.incomplete_reason = "ultra_first_round_window_timeout";
  perf::trace stage("ultra_first_round_window_sort");
  auto outcome = stage_runtime::run_noindex_client_stage_before_deadline(
      state_.clients,
      [query = state_.query, window_input, sort_options](const std::shared_ptr<clients::Clients>& stage_clients) {
        return rerank::final_rerank_results(query, *window_input, stage_clients.get(), sort_options);
      },
      detail::monotonic_deadline(state_.request_deadline_s), run_options);
  // A stage that ends without a value is handled and reported just like one that ran out of time.
  if (outcome.timed_out || !outcome.value) {
    meta()["first_round_window"] =
        Json{{"enabled", true}, {"input_count", window_input->size()}, {"reason", "deadline_exceeded"}};
    return first_round_results;
  }
  Rows sorted;
  // Null references are skipped, so the sorted page can be shorter than the input.
  for (const auto& ref : outcome.value->first) {
    if (ref) sorted.push_back(*ref);
  }
  meta()["first_round_window"] = std::move(outcome.value->second);
  return sorted;
}

// Starts from the first round's options, so a new option carries over unless it is overridden or
// cleared here.
MergeAndFuseOptions UltraRound::second_pass_fuse_options(const MergeAndFuseOptions& first,
                                                         const std::vector<std::string>& second_pass_query_phrases,
                                                         const FileCountMap* feedback_file_ranks,
                                                         std::int64_t pool_rerank_cap) const {
  MergeAndFuseOptions options = first;
  // No phrases become an absent option, not an empty list, and the first round's phrases are never
  // kept.
  options.query_phrases = second_pass_query_phrases.empty()
                              ? std::nullopt
                              : std::optional<std::vector<std::string>>(second_pass_query_phrases);
  options.feedback_file_ranks = feedback_file_ranks;
  options.rerank_cap = pool_rerank_cap;
  options.mode = "ultra";
  // The first round's deadline is replaced even when there is no ultra budget; the option is then
  // absent.
  options.deadline_s = state_.ultra_budget_deadline_s
                           ? std::optional<rt::deadline::Deadline>(
                                 detail::monotonic_deadline(state_.ultra_budget_deadline_s))
                           : std::nullopt;
  options.capture_round = 1;
  options.query_embedding.reset();
  options.independent_group_names.reset();
  // These pointers must not survive the copy: second_pass_fuse() hands its callback the stage's
  // own clients, cache and metadata, and a late worker must not reach the first round's objects.
  options.clients = nullptr;
  options.rerank_cache = nullptr;
  options.fusion_meta = nullptr;
  return options;
}

namespace {

// What the feedback finalize's worker owns: it may outlive the round.
struct FeedbackFinalizeState {
  std::string query;
  std::string mode;
  config::Config config;
  // For the seed pass this holds the seed window, which is not the page size in state_.top_k.
  std::int64_t top_k = 10;
  std::optional<std::string> intent;
  bool code_mode = false;
  std::filesystem::path query_root;
  // The request deadline for the seed pass, the ultra budget for the feedback pass.
  std::optional<double> deadline_s;
  std::string capture_plan;
  std::optional<std::int64_t> declared_unit_visible;
  FeedbackFinalizeInputs inputs;
  std::vector<std::string> localizer_files;
  std::vector<std::string> localizer_strong_files;
  // The worker changes this copy; the caller's list is updated only after a finished stage.
  std::vector<std::string> degrade_reasons;
  Json extra_meta = Json::object();
  std::shared_ptr<rerank::RerankCache> rerank_cache = std::make_shared<rerank::RerankCache>();
};

}  // namespace

// Shared by the seed and feedback passes: copies the round's state, runs the stage on the copy and
// merges the results back. Without a source, on a time-out or without a value it returns nullopt
// and leaves degrade_reasons, extra_meta_ and the rerank cache untouched.
std::optional<Rows> UltraRound::run_round_finalize(const FeedbackFinalizeInputs& inputs,
                                                   std::vector<std::string>& degrade_reasons, std::int64_t top_k,
                                                   std::optional<double> deadline_s,
                                                   const std::string& capture_plan,
                                                   const std::string& incomplete_reason) {
  if (!inputs.source) return std::nullopt;  // nothing to finalize from: no page
  auto stage_state = std::make_shared<FeedbackFinalizeState>();
  FeedbackFinalizeState& s = *stage_state;
  s.query = state_.query;
  s.mode = state_.mode;
  s.config = state_.config;
  s.top_k = top_k;
  s.intent = state_.intent;
  s.code_mode = state_.code_mode;
  s.query_root = state_.query_root;
  s.deadline_s = deadline_s;
  s.capture_plan = capture_plan;
  s.declared_unit_visible = finalize_declared_unit_visible(state_.publishes_page, state_.mode, state_.top_k);
  s.inputs = inputs;
  // kernel_finalize stands in when the inputs bring no stage, so the worker has something to call.
  if (!s.inputs.stage) s.inputs.stage = kernel_finalize;
  s.localizer_files = inputs.code_localizer_state.first;
  s.localizer_strong_files = localizer_strong_files(inputs.code_localizer_state.second);
  s.degrade_reasons = degrade_reasons;
  s.extra_meta = extra_meta_;
  if (capture_plan != "ultra_feedback") s.extra_meta["code_localizer"] = inputs.code_localizer_state.second;
  // Scores are copied instead of sharing the cache, so an abandoned worker keeps writing only to
  // its own.
  if (state_.rerank_cache) {
    for (const auto& [key, score] : state_.rerank_cache->snapshot()) s.rerank_cache->put(key, score);
  }

  stage_runtime::RunOptions options;
  options.cache_accounting = state_.clients ? state_.clients->cache_accounting : nullptr;
  options.incomplete_reason = incomplete_reason;
  auto finalized = stage_runtime::run_noindex_client_stage_before_deadline(
      state_.clients,
      [stage_state](const std::shared_ptr<clients::Clients>& stage_clients) -> Rows {
        FeedbackFinalizeState& st = *stage_state;
        // The seed pass is a first-round finalize; only the feedback round's own
        // finalize is capture round 1, leaves a code page's rescues out and runs
        // without the first round's relation weights, recency arm and declared-unit
        // judge.
        const bool feedback_round = st.capture_plan == "ultra_feedback";
        // The arguments are positional. In code mode the feedback pass ends with nullopt, nullopt,
        // true, null, false, 1. A seed pass ends with both optionals as stored, then false, the
        // recency context if there is one, true and 0.
        const FinalizeCall call{st.query,
                                st.inputs.ultra_fused,
                                st.config,
                                st.mode,
                                st.top_k,
                                st.inputs.file_type,
                                st.inputs.combined_candidates,
                                st.inputs.combined_all_candidates,
                                st.intent,
                                st.inputs.weak_evidence_terms,
                                st.inputs.reasoning_top2_files,
                                st.code_mode,
                                st.query_root,
                                st.deadline_s,
                                st.localizer_files,
                                st.localizer_strong_files,
                                st.inputs.use_rerank,
                                *st.inputs.source,
                                st.capture_plan,
                                st.degrade_reasons,
                                st.extra_meta,
                                *st.rerank_cache,
                                feedback_round ? std::nullopt : st.declared_unit_visible,
                                feedback_round ? std::nullopt : st.inputs.relation_keyword_weights,
                                st.capture_plan != "seed",
                                feedback_round || !st.inputs.recency_context ? nullptr : &*st.inputs.recency_context,
                                !(feedback_round && st.code_mode),
                                feedback_round ? 1 : 0};
        return st.inputs.stage(call, stage_clients);
      },
      detail::monotonic_deadline(deadline_s), options);
  if (finalized.timed_out || !finalized.value) return std::nullopt;
  // Reading the worker's copy is allowed only past the check above, when the stage has finished
  // with it.
  degrade_reasons = s.degrade_reasons;
  // The stage held a snapshot of ultra_feedback from before it started, so that key is skipped in
  // the merge and the live entry wins. Other keys from the stage overwrite theirs.
  Json round = meta();
  for (const auto& [key, value] : s.extra_meta.items()) {
    if (key != "ultra_feedback") extra_meta_[key] = value;
  }
  extra_meta_["ultra_feedback"] = std::move(round);
  if (state_.rerank_cache) {
    for (const auto& [key, score] : s.rerank_cache->snapshot()) state_.rerank_cache->put(key, score);
  }
  return std::move(*finalized.value);
}

// On failure the reason is added before return_budget_exhausted(), which publishes the trace. The
// true flag marks a page that has already been judged, capped and published.
FeedbackFinalizeOutcome UltraRound::finalize_feedback(const FeedbackFinalizeInputs& inputs,
                                                      std::vector<std::string>& degrade_reasons,
                                                      const Rows& first_round_results) {
  std::optional<Rows> page = run_round_finalize(inputs, degrade_reasons, state_.top_k, state_.ultra_budget_deadline_s,
                                                "ultra_feedback", "ultra_finalize_timeout");
  if (!page) {
    degrade_reasons.push_back("finalize_deadline_exceeded");
    return {return_budget_exhausted(first_round_results), true};
  }
  return {std::move(*page), false};
}

// Runs before a first-round page exists, so the fallback is a prefix taken from the fused rows. It
// is bounded by the request deadline and sized by seed_window, though the fallback uses top_k.
RoundStageOutcome UltraRound::seed_finalize(const FeedbackFinalizeInputs& inputs, std::int64_t seed_window,
                                            std::vector<std::string>& degrade_reasons) {
  std::optional<Rows> page;
  {
    perf::trace stage("ultra_feedback_seed_finalize");
    page = run_round_finalize(inputs, degrade_reasons, seed_window, state_.request_deadline_s, "seed",
                              "initial_finalize_timeout");
  }
  if (!page) {
    degrade_reasons.push_back("finalize_deadline_exceeded");
    const Rows prefix =
        deadline_safe_noindex_prefix(inputs.ultra_fused, state_.query, state_.top_k, state_.clients.get());
    return {return_budget_exhausted(prefix), true};
  }
  return {std::move(*page), false};
}

// An absent result means carry on; a page means the round is over and the page is already
// published. Exactly 0.0 seconds left counts as over.
std::optional<Rows> UltraRound::budget_checkpoint(const Rows& results) {
  if (record_budget_remaining() > 0.0) return std::nullopt;
  return return_budget_exhausted(results);
}

// Has three ways out: no fusion in time ends with first_round_results as budget exhausted, an
// empty fusion ends with first_round_page as skipped, and otherwise the fused rows go on with the
// flag false.
RoundStageOutcome UltraRound::second_pass_fuse(const SecondFusion& fuse, std::vector<std::string>& degrade_reasons,
                                               const Rows& first_round_results, const Rows& first_round_page) {
  // The worker owns its copies: a late fusion writes only into them.
  auto stage_cache = std::make_shared<rerank::RerankCache>();
  if (state_.rerank_cache) {
    for (const auto& [key, score] : state_.rerank_cache->snapshot()) stage_cache->put(key, score);
  }
  // Starts empty, so the merge below touches only keys the fusion itself wrote.
  auto stage_meta = std::make_shared<Json>(Json::object());
  stage_runtime::RunOptions options;
  options.cache_accounting = state_.clients ? state_.clients->cache_accounting : nullptr;
  options.incomplete_reason = "ultra_fuse_timeout";
  std::optional<Rows> fused;
  {
    perf::trace stage("ultra_feedback_merge_and_fuse");
    auto outcome = stage_runtime::run_noindex_client_stage_before_deadline(
        state_.clients,
        [fuse, stage_cache, stage_meta](const std::shared_ptr<clients::Clients>& stage_clients) {
          return fuse(stage_clients, *stage_cache, *stage_meta);
        },
        detail::monotonic_deadline(state_.ultra_budget_deadline_s), options);
    if (!outcome.timed_out) fused = std::move(outcome.value);
  }
  if (!fused) {
    degrade_reasons.push_back("rerank_deadline_exceeded");
    return {return_budget_exhausted(first_round_results), true};
  }
  // Merging comes before the empty check, so scores and diagnostics are kept even when the fusion
  // found no rows.
  if (state_.rerank_cache) {
    for (const auto& [key, score] : stage_cache->snapshot()) state_.rerank_cache->put(key, score);
  }
  for (const auto& [key, value] : stage_meta->items()) {
    if (key != "ultra_feedback") extra_meta_[key] = value;
  }
  if (fused->empty()) return {skip_feedback("second_pass_fusion_empty", first_round_page), true};
  return {std::move(*fused), false};
}

}  // namespace kavri::local_search::search
