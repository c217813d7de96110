// Finalize: the one pipeline that turns a request's fused candidate list into the
// ordered head of its page, shared by indexed and no-index search and by local and
// remote sources, so every mode gets the same quality behaviour.
//
// Stages, in fixed order: file-type filter, cap to `rerank_cap` rows, cascade rerank
// through the rerank endpoint, optional refinement of the fusion axis by an explicit
// final model over the top `final_rerank_pool` rows, the three-signal blend (or the
// fallback blend when no rerank answer is usable), the weak-evidence gate, and the
// cut to `top_k`. Page truncation by score cliffs belongs to the final page, not
// here. What each stage did is one trace record published under the caller's
// `trace_key`. The finalize stage of the search kernel calls finalize_results; input
// rows are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/clients/clients.h"
#include "kavri/core/models/models.h"
#include "kavri/llm/rerank/rerank.h"
#include "kavri/rt/deadline.h"

namespace kavri::finalize {

using models::SearchResult;

inline constexpr std::int64_t RERANK_CAP = 60;
inline constexpr double DEFAULT_MODEL_W = 0.6;
inline constexpr double DEFAULT_PRERANK_W = 0.25;
inline constexpr double DEFAULT_RRF_W = 0.15;
inline constexpr double FALLBACK_PRERANK_W = 0.65;
inline constexpr double FALLBACK_RRF_W = 0.35;
inline constexpr std::size_t TRACE_SAMPLE_LIMIT = 20;

struct FinalizeOptions {
  std::int64_t top_k = 10;
  std::int64_t rerank_cap = RERANK_CAP;
  bool use_rerank = false;
  std::int64_t final_rerank_pool = 0;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::string> file_type;
  std::optional<std::string> intent;
  double relevance_min_score = 0.1;
  double rerank_min_score = 0.15;
  double model_w = DEFAULT_MODEL_W;
  double prerank_w = DEFAULT_PRERANK_W;
  double rrf_w = DEFAULT_RRF_W;
  bool prerank_uses_source_score = false;
  std::string trace_key = "finalize";
  // Bounds only the final model's call.
  std::optional<rt::deadline::Deadline> deadline_s;
};

std::vector<SearchResult> finalize_results(const std::string& query, const std::vector<SearchResult>& fused,
                                           const FinalizeOptions& options = {});

namespace detail {
std::vector<double> minmax_normalize(const std::vector<double>& values);

struct BlendOptions {
  bool prerank_uses_source_score = false;
  std::optional<std::string> rerank_model;
};
// Model axis, pre-rerank quality and fusion diversity summed; an unscored row's
// model weight is spread over the other two axes, never filled in.
std::vector<SearchResult> three_signal_blend(const std::vector<SearchResult>& results, double model_w = DEFAULT_MODEL_W,
                                             double prerank_w = DEFAULT_PRERANK_W, double rrf_w = DEFAULT_RRF_W,
                                             const BlendOptions& options = {});
double fallback_quality_signal(const SearchResult& result);
std::vector<SearchResult> fallback_prerank_blend(const std::vector<SearchResult>& results);

std::pair<std::vector<SearchResult>, bool> cascade_rerank(const std::string& query,
                                                          const std::vector<SearchResult>& results,
                                                          clients::Clients* clients, std::size_t top_k = 20,
                                                          rerank::RerankCache* rerank_cache = nullptr,
                                                          const std::optional<std::string>& intent = std::nullopt);
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> refine_fusion_axis_with_final_model(
    const std::string& query, const std::vector<SearchResult>& results, clients::Clients* clients,
    std::int64_t pool, const std::optional<std::string>& intent = std::nullopt,
    const std::optional<rt::deadline::Deadline>& deadline_s = std::nullopt);

nlohmann::ordered_json trace_result_row(const SearchResult& result, std::size_t rank, const std::string& reason);
nlohmann::ordered_json trace_result_rows(const std::vector<SearchResult>& results, const std::string& reason,
                                         std::size_t limit = TRACE_SAMPLE_LIMIT);
}  // namespace detail

}  // namespace kavri::finalize
