/*
 * Decides how many candidates the final rerank should see and reorders that window with the rerank
 * model, optionally followed by a decision judge. final_rerank_candidate_window settles the intent
 * and which client bundle to use, then hands the work to window_pass, which runs one or two model
 * passes and returns rows with a metadata record. Ordinary exceptions end there as a warning and
 * the unchanged input order, while interrupts and exit requests pass through. Bundles built or
 * forked here are also closed here.
 */
#include <algorithm>
#include <chrono>
#include <exception>

#include "kavri/llm/clients/clients.h"
#include "kavri/search/local_search/doc_decision_judge.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/core/retrieval_limits.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"
#include "kavri/search/multi_root.h"

namespace kavri::search {

namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.search");
  return log;
}

bool has_final_model(const config::Settings& settings) {
  return settings.has_rerank() && !rt::text::strip(settings.effective_final_rerank_model()).empty();
}

}  // namespace

namespace detail {
// The number is a point in time, in seconds on the Deadline clock's own epoch, not a remaining
// duration. No value means no deadline.
rt::deadline::Deadline deadline_at(std::optional<double> deadline_s) {
  if (!deadline_s) return rt::deadline::Deadline::none();
  using clock = rt::deadline::Deadline::clock;
  return rt::deadline::Deadline::at(
      clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(*deadline_s))));
}
}  // namespace detail

// The order of the checks matters: any mode but normal keeps top_k, and code mode is settled
// before the rerank model is looked at. Otherwise a usable model widens the window to top_k times
// the multiplier, capped at MAX_TOP_K, and without one there is nothing to widen for.
std::int64_t final_rerank_candidate_limit(std::int64_t top_k, std::string_view mode, bool code_mode,
                                          const config::Settings& settings) {
  if (mode != "normal") return top_k;
  // The code page's bounded promotions protect the top 10 rows and rescue down to
  // the 20th: a shallower page would be a different ranking.
  if (code_mode) return std::max<std::int64_t>(top_k, std::int64_t{std::min(retrieval_limits::MAX_TOP_K, retrieval_limits::NOINDEX_CODE_PAGE_WINDOW)});
  if (has_final_model(settings)) return std::min<std::int64_t>(retrieval_limits::MAX_TOP_K, top_k * FINAL_RERANK_WINDOW_MULTIPLIER);
  return top_k;
}

// An intent carried by the rows wins over the request's, but only if the rows that carry one
// agree. Intents "a", none, "a" give "a"; "a" and "b" fall back to the caller's intent, as does a
// window where no row has one.
std::optional<std::string> window_rerank_intent(const std::vector<SearchResult>& results,
                                                const std::optional<std::string>& intent) {
  std::optional<std::string> found;
  for (const SearchResult& row : results) {
    if (!row.rerank_intent || row.rerank_intent->empty()) continue;
    if (!found) {
      found = row.rerank_intent;
    } else if (*found != *row.rerank_intent) {
      return intent;
    }
  }
  return found ? found : intent;
}

namespace {

// Each row is copied into its own shared object, so reordering the references leaves the caller's
// vector as it was. window_pass relies on this when it starts a second pass from the same results.
rerank::SearchResultRefs to_refs(const std::vector<SearchResult>& rows) {
  rerank::SearchResultRefs refs;
  refs.reserve(rows.size());
  for (const SearchResult& row : rows) refs.push_back(std::make_shared<SearchResult>(row));
  return refs;
}

std::vector<SearchResult> from_refs(const rerank::SearchResultRefs& refs) {
  std::vector<SearchResult> rows;
  rows.reserve(refs.size());
  for (const auto& ref : refs) rows.push_back(*ref);
  return rows;
}

// Runs either a light pass followed by the judge, or the full pass. If the judge gives no usable
// verdict, the full pass still runs, so one call can cost two rerank passes plus the judge.
std::pair<std::vector<SearchResult>, Json> window_pass(const std::string& query,
                                                       const std::vector<SearchResult>& results,
                                                       clients::Clients& clients,
                                                       const std::optional<std::string>& intent,
                                                       std::optional<double> deadline_s, std::int64_t visible_top_k) {
  rerank::FinalRerankOptions options;
  options.intent = intent;
  if (deadline_s) options.deadline_s = detail::deadline_at(deadline_s);
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge unsigned
  // number.
  options.visible_top_k = static_cast<std::size_t>(std::max<std::int64_t>(visible_top_k, 0));

  bool judge = clients.settings && clients.settings->has_decision_judge();
  if (judge) {
    // The judge is skipped when each visible row is already marked judged_by_header. all_of is
    // true for an empty range, so an empty window or a visible count of 0 skips it too.
    const std::size_t head = std::min<std::size_t>(results.size(), *options.visible_top_k);
    judge = !std::all_of(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(head),
                         [](const SearchResult& row) { return row.judged_by_header; });
  }
  Json judge_meta;
  if (judge) {
    // The judge reads the whole window itself: one listwise pass is enough first.
    rerank::FinalRerankOptions first = options;
    first.chain_conditioned = false;
    auto [ordered, meta] = rerank::final_rerank_results(query, to_refs(results), &clients, first);
    local_search::doc_decision_judge::DocDecisionJudgeOptions judge_options;
    judge_options.deadline_s = detail::deadline_at(deadline_s);
    auto [judged, diag] =
        local_search::doc_decision_judge::apply_doc_decision_judge(from_refs(ordered), query, &clients, judge_options);
    // A diagnosis that is not an object, or has no string reason, reads as an empty reason and so
    // counts as no verdict.
    const std::string reason = diag.is_object() && diag.contains("reason") && diag["reason"].is_string()
                                   ? diag["reason"].get<std::string>()
                                   : std::string();
    // These two reasons are the ones that accept the judge's rows. The diagnosis is stored inside
    // the first pass's metadata, so the caller gets a single record.
    if (reason == "order_unchanged" || reason == "reordered") {
      meta["doc_decision_judge"] = std::move(diag);
      return {std::move(judged), std::move(meta)};
    }
    judge_meta = std::move(diag);
  }
  // This starts again from the original results with the unmodified options; the order of a first
  // pass whose judging was not accepted is dropped.
  auto [ordered, meta] = rerank::final_rerank_results(query, to_refs(results), &clients, options);
  // The judge's diagnosis is kept even though its order was not used, so the record shows why the
  // full pass ran.
  if (judge) meta["doc_decision_judge"] = std::move(judge_meta);
  return {from_refs(ordered), std::move(meta)};
}

}  // namespace

std::pair<std::vector<SearchResult>, Json> final_rerank_candidate_window(
    const std::string& query, const std::vector<SearchResult>& results, const config::Settings& settings,
    clients::Clients* clients, const std::optional<std::string>& intent, std::optional<double> deadline_s,
    std::int64_t visible_top_k) {
  const std::optional<std::string> rerank_intent = window_rerank_intent(results, intent);
  try {
    std::shared_ptr<clients::Clients> owned;
    // There are three cases: no bundle given builds one from the settings, a bundle with a
    // deadline is forked for this stage, and a bundle without a deadline is borrowed as it is.
    if (clients == nullptr) {
      owned = clients::Clients::from_settings(settings);
    } else if (deadline_s) {
      owned = clients->fork_for_stage();
    }
    // A borrowed bundle belongs to the caller, so this path does not close it.
    if (!owned) return window_pass(query, results, *clients, rerank_intent, deadline_s, visible_top_k);
    // The owned bundle is closed whether the pass succeeded or failed.
    std::pair<std::vector<SearchResult>, Json> out;
    try {
      out = window_pass(query, results, *owned, rerank_intent, deadline_s, visible_top_k);
    } catch (...) {
      try {
        owned->close();
      } catch (const rt::Error&) {  // the pass's own failure is the one to report
      }
      throw;
    }
    owned->close();
    return out;
  } catch (const rt::KeyboardInterrupt&) {
    // These handlers stand before the general one so that an interrupt or exit request is passed
    // on instead of being recorded as a client error.
    throw;
  } catch (const rt::SystemExit&) {
    throw;
  } catch (const std::exception&) {
    logger().warning("Final rerank client setup failed{}", rt::log::exception_text());
    Json record = Json::object();
    record["enabled"] = true;
    record["model"] = settings.effective_final_rerank_model();
    record["input_count"] = results.size();
    record["reason"] = "client_error";
    // The caller still gets every row, in the order received, and can tell from the reason
    // "client_error" that no reranking took effect.
    return {results, std::move(record)};
  }
}

}  // namespace kavri::search
