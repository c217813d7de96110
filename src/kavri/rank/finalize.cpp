/*
 * Turns a fused candidate list into the final ranked results. finalize_results filters by file
 * suffix, cuts the list to the rerank cap, asks the rerank model for scores, optionally lets a
 * second model replace them, and blends the signals into one score. When reranking is off or
 * fails, a blend of the retrieval scores takes its place. The weak-evidence filter then runs on
 * the blended list before the cut to top_k, and a JSON record of the stages is published on both
 * ways out. The helpers work on copies, so the rows from before a failed rerank are still there
 * for the fallback.
 */
#include "kavri/rank/finalize.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "kavri/rank/fusion.h"
#include "kavri/core/perf.h"
#include "kavri/rank/result_filter.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/log.h"
#include "kavri/rt/text.h"

namespace kavri::finalize {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.finalize");
  return log;
}

// A factor applied after blending, so it scales the whole score and not one signal. Rows without
// memory evidence keep their score through the neutral 1.0.
double authority_weight(const SearchResult& r) { return r.memory_evidence ? r.memory_evidence->ranking_weight : 1.0; }

// Each row is copied into a new shared object, so whatever the reranker writes through the
// references leaves the input list as it was.
rerank::SearchResultRefs to_refs(const std::vector<SearchResult>& rows) {
  rerank::SearchResultRefs refs;
  refs.reserve(rows.size());
  for (const auto& r : rows) refs.push_back(std::make_shared<SearchResult>(r));
  return refs;
}

std::vector<SearchResult> from_refs(const rerank::SearchResultRefs& refs) {
  std::vector<SearchResult> rows;
  rows.reserve(refs.size());
  for (const auto& r : refs) rows.push_back(*r);
  return rows;
}

// Null clients and absent settings both read as "", which callers treat as a model that is not
// configured.
std::string settings_text(const clients::Clients* clients, std::string config::Settings::*field) {
  if (clients == nullptr || !clients->settings) return "";
  return (*clients->settings).*field;
}

}  // namespace

namespace detail {

std::vector<double> minmax_normalize(const std::vector<double>& values) {
  if (values.empty()) return {};
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double mn = *lo;
  const double mx = *hi;
  const double rng = mx - mn;
  std::vector<double> out;
  out.reserve(values.size());
  // The lowest value maps to 0 and the highest to 1: {0.02, 0.03, 0.04} gives 0, 0.5 and 1. When
  // all values are equal there is no range to divide by, so they all become 1 if positive and 0
  // otherwise; a single positive row thus gets 1.
  for (const double v : values) out.push_back(rng <= 0 ? (mx > 0.0 ? 1.0 : 0.0) : (v - mn) / rng);
  return out;
}

std::vector<SearchResult> three_signal_blend(const std::vector<SearchResult>& results, double model_w,
                                             double prerank_w, double rrf_w, const BlendOptions& options) {
  if (results.empty()) return {};
  const double total_w = model_w + prerank_w + rrf_w;
  // Scales the weights to a sum of 1, so 6, 3 and 1 become 0.6, 0.3 and 0.1. A total of zero or
  // less is left alone to avoid the division.
  if (total_w > 0) {
    model_w /= total_w;
    prerank_w /= total_w;
    rrf_w /= total_w;
  }
  std::vector<double> rrf;
  rrf.reserve(results.size());
  for (const auto& r : results) rrf.push_back(r.rrf_score);
  const std::vector<double> rrf_norm = minmax_normalize(rrf);
  // With no other axis the published score is the judge's own number.
  const std::optional<std::string> axis_model =
      (prerank_w > 0 || rrf_w > 0) ? options.rerank_model : std::optional<std::string>();

  std::vector<SearchResult> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    // The raw score is used here without min-max scaling, unlike the RRF score, which is spread
    // over the range of this list.
    const double prerank = options.prerank_uses_source_score ? std::max(r.fts_score, r.source_score) : r.fts_score;
    const double rest = prerank * prerank_w + rrf_norm[i] * rrf_w;
    double score = 0.0;
    // A row without a model score is judged on the remaining signals, rescaled to their own
    // weight, rather than as if the model had given it 0. With weights 0.6, 0.3 and 0.1, a prerank
    // of 0.5 and an RRF of 1, rest is 0.25 and the score 0.25 / 0.4 = 0.625. If the model holds
    // all the weight, such a row scores 0.
    if (!r.rerank_norm) {
      const double remaining_w = prerank_w + rrf_w;
      score = remaining_w > 0 ? rest / remaining_w : 0.0;
    } else {
      const double model_axis = axis_model ? rerank::evidence_axis(*r.rerank_norm, *axis_model) : *r.rerank_norm;
      score = model_axis * model_w + rest;
    }
    out.push_back(models::copy_search_result(r, [&](SearchResult& c) { c.score = score * authority_weight(r); }));
  }
  // The copies carry new scores but still stand in input order, so the sort has to come after the
  // loop.
  fusion::stable_sort_results(out);
  return out;
}

double fallback_quality_signal(const SearchResult& r) {
  // The trailing 0.0 is a floor: a row whose three scores are all negative counts as 0.
  return std::max({r.source_score, r.fts_score, r.vec_score, 0.0});
}

// Both signals are min-max scaled over this list, so the scores compare rows within one call and
// not across calls. With qualities 0.8 and 0.4 and RRF scores 0.03 and 0.01, the first row gets
// the sum of both weights and the second gets 0, before the authority factor.
std::vector<SearchResult> fallback_prerank_blend(const std::vector<SearchResult>& results) {
  if (results.empty()) return {};
  std::vector<double> quality;
  std::vector<double> rrf;
  for (const auto& r : results) {
    quality.push_back(fallback_quality_signal(r));
    rrf.push_back(r.rrf_score);
  }
  const auto prerank_norm = minmax_normalize(quality);
  const auto rrf_norm = minmax_normalize(rrf);
  std::vector<SearchResult> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const double score =
        (prerank_norm[i] * FALLBACK_PRERANK_W + rrf_norm[i] * FALLBACK_RRF_W) * authority_weight(results[i]);
    out.push_back(models::copy_search_result(results[i], [&](SearchResult& c) { c.score = score; }));
  }
  fusion::stable_sort_results(out);
  return out;
}

std::pair<std::vector<SearchResult>, bool> cascade_rerank(const std::string& query,
                                                          const std::vector<SearchResult>& results,
                                                          clients::Clients* clients, std::size_t top_k,
                                                          rerank::RerankCache* rerank_cache,
                                                          const std::optional<std::string>& intent) {
  // An empty list reports success without a remote call, so the caller does not take it for a
  // failed rerank.
  if (results.empty()) return {{}, true};
  auto [rows, ok] = rerank::remote_rerank(query, to_refs(results), clients, top_k, rerank_cache, intent);
  return {from_refs(rows), ok};
}

// Replaces the rerank_norm of the leading rows with scores from the final model. It is all or
// nothing: the answer is gathered and checked in full before a row is copied, and each early exit
// returns the input rows with the reason in the record.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> refine_fusion_axis_with_final_model(
    const std::string& query, const std::vector<SearchResult>& results, clients::Clients* clients, std::int64_t pool,
    const std::optional<std::string>& intent, const std::optional<rt::deadline::Deadline>& deadline_s) {
  const std::string name = rt::text::strip(settings_text(clients, &config::Settings::final_rerank_model));
  nlohmann::ordered_json record = {
      {"enabled", !name.empty()}, {"model", name}, {"input_count", results.size()}};
  // Captures the record by reference, so fields set before the exit, such as scored_count, are
  // part of what is returned.
  auto early = [&](const char* reason) {
    record["reason"] = reason;
    return std::make_pair(results, record);
  };
  // This exit also covers null clients, whose name reads as empty, so the pointer can be
  // dereferenced further down.
  if (name.empty()) return early("model_unavailable");
  if (name == rt::text::strip(settings_text(clients, &config::Settings::rerank_model))) return early("same_as_primary");
  if (!rerank::rerank_scores_cacheable(name)) return early("listwise_model");
  // A negative pool counts as 0, and the pool never exceeds the list: 30 rows with a pool of 20
  // send the first 20.
  const std::size_t pool_size = std::min(results.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, pool)));
  record["scored_count"] = pool_size;
  // A single row has nothing to be reordered against, so the remote call is saved.
  if (pool_size < 2) return early("insufficient_candidates");

  std::vector<std::string> documents;
  documents.reserve(pool_size);
  for (std::size_t i = 0; i < pool_size; ++i) documents.push_back(models::format_rerank_content(results[i]));

  std::vector<std::optional<double>> axis;
  try {
    const auto answer = clients->final_rerank(rerank::build_rerank_query(query, intent), documents, std::nullopt,
                                              deadline_s);
    // One slot per document, filled by the index in the answer, so items may arrive in any order.
    // A filled slot exposes a repeated index, and the sign is tested before the cast because a
    // negative index would turn into a huge one.
    std::vector<std::optional<double>> raw(pool_size);
    for (const auto& item : answer) {
      if (item.index < 0 || static_cast<std::size_t>(item.index) >= pool_size ||
          raw[static_cast<std::size_t>(item.index)] || !std::isfinite(item.relevance_score))
        throw rt::ValueError("final rerank response is invalid");
      raw[static_cast<std::size_t>(item.index)] = item.relevance_score;
    }
    // The loop above rejects bad items but cannot notice absent ones; a slot still empty here
    // means a document got no score.
    if (std::any_of(raw.begin(), raw.end(), [](const auto& s) { return !s; }))
      throw rt::ValueError("final rerank response is incomplete");
    axis = rerank::normalize_rerank_pool(raw, name);
    if (std::any_of(axis.begin(), axis.end(), [](const auto& v) { return !v; }))
      throw rt::ValueError("final rerank score violates its model contract");
  } catch (const std::exception&) {
    // A partial answer is never applied: the primary axis stays.
    logger().warning("Final rerank fusion-axis call failed{}", rt::log::exception_text());
    return early("api_error");
  }

  // finalize_results compares this exact string to decide whether the final model takes over the
  // ranking, so the two places must change together.
  record["reason"] = "used";
  std::vector<SearchResult> out;
  out.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    out.push_back(models::copy_search_result(results[i], [&](SearchResult& c) {
      if (i < pool_size) {
        c.rerank_norm = axis[i];
        c.rerank_intent = intent;
      } else {
        // Rows past the pool still hold the score of the primary model, which is not comparable
        // with the new ones, so it is cleared. rerank_score is not touched on either side of the
        // pool.
        c.rerank_norm.reset();
      }
    }));
  }
  return {std::move(out), record};
}

// A row without a normalized rerank score gets null in the trace, which keeps "not scored" apart
// from a score of 0.
nlohmann::ordered_json trace_result_row(const SearchResult& r, std::size_t rank, const std::string& reason) {
  nlohmann::ordered_json channels = {{"lexical", r.fts_score},
                                     {"semantic", r.vec_score},
                                     {"rerank", r.rerank_score},
                                     {"rerank_norm", r.rerank_norm ? nlohmann::ordered_json(*r.rerank_norm)
                                                                   : nlohmann::ordered_json(nullptr)},
                                     {"rrf", r.rrf_score}};
  return {{"rank", rank},
          {"ref", r.file_path + ":" + std::to_string(r.start_line)},
          {"file_path", r.file_path},
          {"start_line", r.start_line},
          {"end_line", r.end_line},
          {"score", r.score},
          {"channels", std::move(channels)},
          {"reason", reason}};
}

nlohmann::ordered_json trace_result_rows(const std::vector<SearchResult>& results, const std::string& reason,
                                         std::size_t limit) {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Ranks start at 1 and follow the order of the list passed in, so the same result can have
  // different ranks at different stages.
  for (std::size_t i = 0; i < results.size() && i < limit; ++i) rows.push_back(trace_result_row(results[i], i + 1, reason));
  return rows;
}

}  // namespace detail

std::vector<SearchResult> finalize_results(const std::string& query, const std::vector<SearchResult>& fused,
                                           const FinalizeOptions& o) {
  nlohmann::ordered_json meta = {{"input_count", fused.size()},
                                 {"rerank_cap", o.rerank_cap},
                                 {"filter_drops", {{"file_type", 0}, {"cap", 0}, {"weak_evidence", 0}}}};
  std::vector<SearchResult> rows = fused;
  if (o.file_type && !o.file_type->empty()) {
    // Leading dots are stripped before one is added, so "py" and ".py" both become ".py". The dot
    // keeps "py" from matching a file named "copy".
    const std::string ext = "." + rt::text::lstrip(*o.file_type, ".");
    const std::size_t before = rows.size();
    std::erase_if(rows, [&](const SearchResult& r) { return !rt::text::endswith(r.file_path, ext); });
    meta["filter_drops"]["file_type"] = before - rows.size();
  }
  // At least one row survives, even with a cap of zero or less. Rows past the cap leave the
  // results altogether, not just the rerank call: 60 rows with a cap of 50 lose the last 10, so
  // the input should arrive best first.
  const std::size_t cap = static_cast<std::size_t>(std::max<std::int64_t>(1, o.rerank_cap));
  if (rows.size() > cap) {
    meta["filter_drops"]["cap"] = rows.size() - cap;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(cap), rows.end());
  }
  meta["capped_count"] = rows.size();
  meta["rerank_input"] = detail::trace_result_rows(rows, "rerank_input");

  const bool rerank_path = o.use_rerank && o.clients != nullptr;
  meta["rerank_path_entered"] = rerank_path;
  // Resolved outside the rerank branch because the weak-evidence filter needs the name on the
  // fallback path too.
  const std::optional<std::string> rerank_model = rerank::detail::resolve_rerank_model(o.clients);
  std::vector<SearchResult> blended;
  bool blended_by_model = false;
  if (rerank_path) {
    // Declared outside the inner block so that the result outlives the stage object, whose scope
    // covers nothing but the rerank call.
    std::optional<std::pair<std::vector<SearchResult>, bool>> reranked;
    {
      perf::trace stage("cascade_rerank");
      // Passing the full row count as top_k asks for the whole list back; trimming waits until
      // after the blend and the filter.
      reranked = detail::cascade_rerank(query, rows, o.clients, rows.size(), o.rerank_cache, o.intent);
    }
    meta["rerank_output_count"] = reranked->first.size();
    meta["rerank_output"] = detail::trace_result_rows(reranked->first, "rerank_output");
    // On failure the returned rows appear in the trace but are otherwise ignored, and the fallback
    // works from the rows that went in.
    if (reranked->second) {
      double model_w = o.model_w, prerank_w = o.prerank_w, rrf_w = o.rrf_w;
      std::vector<SearchResult> scored = std::move(reranked->first);
      if (o.final_rerank_pool > 0) {
        auto [refined, record] = detail::refine_fusion_axis_with_final_model(query, scored, o.clients,
                                                                              o.final_rerank_pool, o.intent,
                                                                              o.deadline_s);
        scored = std::move(refined);
        // The stronger final model alone decides: blending it back with the weaker
        // stages would dilute the configured final authority.
        if (record["reason"] == "used") {
          // With the other weights at zero, rows past the final pool have no signal left and score
          // 0 in the blend.
          model_w = 1.0;
          prerank_w = 0.0;
          rrf_w = 0.0;
        }
        // Stored whether or not the final model was used, so the trace also shows why it was
        // skipped. The move has to follow the check of the reason above.
        meta["final_rerank_fusion_axis"] = std::move(record);
      }
      detail::BlendOptions blend;
      blend.prerank_uses_source_score = o.prerank_uses_source_score;
      blend.rerank_model = rerank_model.value_or("");
      blended = detail::three_signal_blend(scored, model_w, prerank_w, rrf_w, blend);
      blended_by_model = true;
    }
  }
  // Reached both when reranking was not requested and when it failed.
  if (!blended_by_model) {
    blended = detail::fallback_prerank_blend(rows);
    meta["fallback_output"] = detail::trace_result_rows(blended, "fallback_blend");
  }

  const std::size_t before_gate = blended.size();
  // Filtering the whole blended list before the top_k cut lets lower rows move up into places that
  // weak rows give back.
  std::vector<SearchResult> gated =
      result_filter::weak_evidence_filter(query, blended, o.relevance_min_score, o.rerank_min_score, rerank_model);
  meta["filter_drops"]["weak_evidence"] = before_gate - gated.size();
  if (gated.empty()) {
    // The trace is published on this exit as well, so an empty answer can still be explained by
    // its drop counts.
    perf::add_trace_fields({{o.trace_key, meta}});
    return {};
  }
  // Taken before the top_k cut, so the trace can also show rows that passed the filter but did not
  // fit in the answer.
  meta["final_window"] = detail::trace_result_rows(gated, "finalize_window");
  perf::add_trace_fields({{o.trace_key, meta}});
  // Unlike the rerank cap, this limit may be zero: a top_k of 0 or less returns an empty list.
  const std::size_t top_k = static_cast<std::size_t>(std::max<std::int64_t>(0, o.top_k));
  if (gated.size() > top_k) gated.erase(gated.begin() + static_cast<std::ptrdiff_t>(top_k), gated.end());
  return gated;
}

}  // namespace kavri::finalize
