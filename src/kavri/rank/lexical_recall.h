// The deterministic lexical treatments of phase-1 recall.
//
// resolve_lexical_recall_arm chooses the arm of the process from
// KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM: the shipped treatment "combo_bm25q" (BM25Q
// scores plus hypothetical-answer terms) or the control ablation "control". The
// local pipeline driver resolves it once per run and hands it to the fusion stage,
// whose phase-1 treatment calls compute_rocchio_hyde_weights to turn the frozen
// hypothetical-answer document into at most ten terms grounded in the candidate
// pool, mixed with the query's terms in the manner of a Rocchio feedback step.
// Both only rescore an already materialized pool: no provider, no acquisition.
// Pure apart from the one environment read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/text/lexical_scoring.h"

namespace kavri::lexical_recall {

// The fusion stage takes both phase-1 scorers from here.
using lexical_scoring::compute_bm25q_scores;

inline constexpr std::string_view LEXICAL_RECALL_ARM_ENV = "KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM";
inline constexpr std::string_view LEXICAL_RECALL_CONTROL = "control";
inline constexpr std::string_view LEXICAL_RECALL_COMBO_BM25Q = "combo_bm25q";
inline constexpr std::string_view LEXICAL_RECALL_DEFAULT = LEXICAL_RECALL_COMBO_BM25Q;
inline constexpr std::string_view LEXICAL_RECALL_ARMS[] = {LEXICAL_RECALL_COMBO_BM25Q, LEXICAL_RECALL_CONTROL};
inline constexpr double ROCCHIO_QUERY_SHARE = 1.0;
inline constexpr double ROCCHIO_HYDE_SHARE = 0.75;
inline constexpr std::size_t ROCCHIO_MAX_TERMS = 10;

bool is_lexical_recall_arm(std::string_view arm) noexcept;

// The arm of the process environment (read on every call); unset or blank gives the
// default. Any other value is a ValueError
// "invalid KAVRI_EXPERIMENT_LEXICAL_RECALL_ARM='<raw>'; expected one of combo_bm25q, control",
// the raw value quoted and escaped as Python's repr shows it.
std::string resolve_lexical_recall_arm();

// Term -> weight in (0, 1], strongest first (the first is exactly 1.0); empty when
// the document has no token or no term is grounded in the documents or corpus.
std::vector<std::pair<std::string, double>> compute_rocchio_hyde_weights(
    std::string_view query, std::string_view hyde_document, const std::vector<std::string>& documents,
    const std::unordered_map<std::string, std::int64_t>* global_df = nullptr, std::int64_t global_n = 0);

}  // namespace kavri::lexical_recall
