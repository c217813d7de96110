// S5 of the kernel: the finalize head over the shared finalize pipeline, the final
// page (autocut, source hook, cap, weak-tail gate, cap) and the late gate that
// every later change of page membership must cross.
#include <algorithm>

#include "kavri/rank/finalize.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/core/perf.h"
#include "kavri/rank/result_filter.h"

namespace kavri::local_search::kernel {

namespace {

using Rows = std::vector<SearchResult>;

// The first n rows (none for n <= 0) of a list the caller hands over.
Rows first(Rows rows, std::int64_t n) {
  // The clamp comes before the cast, so a negative n becomes 0 instead of a huge unsigned count,
  // and an n beyond the list keeps the whole list.
  const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(n, 0, static_cast<std::int64_t>(rows.size())));
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(count), rows.end());
  return rows;
}

std::int64_t length(const Rows& rows) { return static_cast<std::int64_t>(rows.size()); }

// Runs a source hook over rows (it reads them through a const reference) and
// admits its output only when it reorders or drops rows of its input.
Rows checked_hook(const ResultsHook& hook, const Rows& rows, const std::string& error_message) {
  // The counts are taken before the hook runs and stand in for the allowed list, which is why the
  // check below gets an empty one. The hook may change scores, which are no part of the identity,
  // but an edited content field fails the check. Cleaning comes last because the hook may have
  // written non-finite scores.
  const EvidenceCounts allowed = detail::evidence_counts(rows);
  Rows out = hook(rows);
  detail::validate_evidence_subset({}, out, error_message, &allowed);
  return detail::sanitize_ranked_results(std::move(out));
}

}  // namespace

nlohmann::ordered_json PageCounters::to_json() const {
  nlohmann::ordered_json out = {{"min_results", min_results},
                                {"dropped", dropped},
                                {"autocut_dropped", autocut_dropped},
                                {"post_autocut_dropped", post_autocut_dropped},
                                {"cap_dropped", cap_dropped}};
  // The key appears only when the tail gate ran, so a reader can tell a gate that dropped 0 rows
  // from no gate at all.
  if (tail_quality_dropped) out["tail_quality_dropped"] = *tail_quality_dropped;
  return out;
}

nlohmann::ordered_json LateGateQuality::to_json() const {
  return {{"enabled", enabled}, {"dropped", dropped}, {"restored_fallback", restored_fallback}};
}

std::vector<SearchResult> finalize_selected(const std::string& query, const std::vector<SearchResult>& fused,
                                            const FinalizePolicy& policy, const FinalizeSelectedOptions& options) {
  perf::trace scope(options.trace_name);
  finalize::FinalizeOptions pipeline;
  // The pipeline is asked for at least rerank_cap rows: top_k 10 with rerank_cap 50 asks for 50.
  // The result can therefore be longer than the caller's top_k, and cutting it to a page is left
  // to final_page.
  pipeline.top_k = std::max(options.top_k, options.rerank_cap);
  pipeline.rerank_cap = options.rerank_cap;
  pipeline.use_rerank = options.use_rerank;
  pipeline.final_rerank_pool = policy.final_rerank_pool;
  pipeline.clients = options.clients;
  pipeline.rerank_cache = options.rerank_cache;
  pipeline.file_type = options.file_type;
  pipeline.intent = options.intent;
  pipeline.model_w = policy.model_w;
  pipeline.prerank_w = policy.prerank_w;
  pipeline.rrf_w = policy.rrf_w;
  pipeline.prerank_uses_source_score = policy.prerank_uses_source_score;
  pipeline.trace_key = options.trace_key;
  pipeline.deadline_s = options.deadline_s;
  // Without a policy value the pipeline keeps its own default threshold.
  if (policy.rerank_min_score) pipeline.rerank_min_score = *policy.rerank_min_score;

  // Scores are cleaned on both sides of the pipeline: going in, so that no NaN reaches its
  // comparisons, and coming out, so that the hook and the caller see finite values.
  Rows result = detail::sanitize_ranked_results(
      finalize::finalize_results(query, detail::sanitize_ranked_results(fused), pipeline));
  if (policy.post_finalize)
    result = checked_hook(policy.post_finalize, result,
                          "FinalizePolicy.post_finalize introduced a result outside the finalized candidate set or "
                          "duplicated an existing result");
  return result;
}

// Narrows the ranked list step by step and notes the length after each, so the counters can be
// told apart. With 20 rows, 12 after autocut, 11 after the hook, top_k 10 and 2 rows dropped by
// the gate, the counters read 8, 1, 1 and 2, and dropped is 12.
std::pair<std::vector<SearchResult>, PageCounters> final_page(const std::vector<SearchResult>& top, std::int64_t top_k,
                                                              const FinalPagePolicy& policy) {
  Rows rows = detail::sanitize_ranked_results(top);
  const std::int64_t before = length(rows);
  PageCounters counters;
  counters.min_results = policy.autocut_floor(top_k);

  rows = result_filter::autocut_filter(rows, policy.autocut_epsilon, counters.min_results);
  const std::int64_t autocut_len = length(rows);
  // The hook is checked against the list autocut left, not against top, so it cannot bring back a
  // row that autocut removed.
  if (policy.post_autocut)
    rows = checked_hook(policy.post_autocut, rows,
                        "FinalPagePolicy.post_autocut reintroduced rows removed by autocut or duplicated existing rows");
  const std::int64_t post_autocut_len = length(rows);
  rows = first(std::move(rows), top_k);
  // Measured before the tail gate, so that rows the gate drops are not counted as cut by the cap.
  const std::int64_t base_page_len = length(rows);
  if (policy.tail_quality_query) {
    std::int64_t gate_dropped = 0;
    std::tie(rows, gate_dropped) = terminal_tail_page(*policy.tail_quality_query, rows, top_k,
                                                      policy.tail_quality_allow_raw_evidence_with_low_rerank);
    counters.tail_quality_dropped = gate_dropped;
  }
  rows = first(std::move(rows), top_k);

  // Taken end to end, so it includes the gate's drops, which have a counter of their own only when
  // a tail query is set.
  counters.dropped = before - length(rows);
  counters.autocut_dropped = before - autocut_len;
  counters.post_autocut_dropped = autocut_len - post_autocut_len;
  counters.cap_dropped = std::max<std::int64_t>(0, post_autocut_len - base_page_len);
  return {std::move(rows), counters};
}

std::pair<std::vector<SearchResult>, std::int64_t> terminal_tail_page(const std::string& query,
                                                                      const std::vector<SearchResult>& top,
                                                                      std::int64_t top_k,
                                                                      bool allow_raw_evidence_with_low_rerank) {
  const Rows rows = detail::sanitize_ranked_results(top);
  const std::int64_t limit = std::max<std::int64_t>(0, top_k);
  result_filter::TailQualityOptions gate;
  gate.allow_raw_evidence_with_low_rerank = allow_raw_evidence_with_low_rerank;
  // The filter sees only the rows that fit the page, so a row below the limit does not move up to
  // replace a dropped one.
  Rows page = first(result_filter::tail_quality_filter(query, first(rows, limit), gate), limit);
  // Drops are counted against the capped input: 15 rows with top_k 10 and 8 left give 2, not 7.
  const std::int64_t dropped = std::min(length(rows), limit) - length(page);
  return {std::move(page), dropped};
}

// Runs the tail gate over a changed page and accepts it whole or not at all. One dropped row, or a
// length other than the expected one, brings back the fallback page, which is cleaned and capped
// but not gated here.
std::pair<std::vector<SearchResult>, LateGateQuality> validate_late_selected_page(
    const std::string& query, const std::vector<SearchResult>& fallback, const std::vector<SearchResult>& selected,
    std::int64_t top_k, bool allow_raw_evidence_with_low_rerank, std::optional<std::int64_t> publish_count) {
  Rows fallback_page = first(detail::sanitize_ranked_results(fallback), top_k);
  Rows selected_page = first(detail::sanitize_ranked_results(selected), top_k);
  // Without a publish count the new page must be as long as the fallback page: 4 selected rows
  // against 5 fallback rows restore the fallback even when the gate drops none.
  std::int64_t expected = length(fallback_page);
  if (publish_count) {
    // Only the published prefix is gated, so a row the count cuts off cannot veto.
    selected_page = first(std::move(selected_page), *publish_count);
    // The length of the cut page is used rather than the count itself, so a publish count larger
    // than the selection does not force the fallback.
    expected = length(selected_page);
  }
  auto [validated, dropped] = terminal_tail_page(query, selected_page, top_k, allow_raw_evidence_with_low_rerank);
  LateGateQuality quality;
  quality.dropped = dropped;
  quality.restored_fallback = dropped > 0 || length(validated) != expected;
  return {quality.restored_fallback ? std::move(fallback_page) : std::move(validated), quality};
}

}  // namespace kavri::local_search::kernel
