// The document decision judge: the head of a document page (a window of passages,
// 20 rows by default) is read by the configured decision judge in one call, and
// the window rows are stably reordered by the yes-probability of "is passage [i]
// needed to answer the request?". The whole window travels in one state so a
// later-hop passage is judged next to the passage that introduces its entity.
//
// Rows past the window keep their places and page membership never changes; the
// page cut that follows decides what is visible. The judge fails open: without a
// configured judge, or when the call fails or answers out of range, the rows come
// back in their input order and the reason is recorded in the diagnostics.
// Callers: the finalize stage of local search (fast mode, outside code mode), the
// final rerank of a candidate window (normal mode), the judged page selection of
// internal sources (its own window and question) and the LLM final sort's
// decision-judge route (ultra mode); the chain completion of the multi-hop bridge
// stages reuses INSTRUCTIONS as its passage question.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::local_search::doc_decision_judge {

using models::SearchResult;

inline constexpr std::size_t WINDOW = 20;
// Shared with the declared-unit judge.
inline constexpr std::size_t PASSAGE_MAX_CHARS = 1500;
inline constexpr std::size_t QUERY_MAX_CHARS = 4000;
inline constexpr std::string_view INSTRUCTIONS =
    "Is passage [{index}] needed to answer the question or fulfil the request, i.e. it states a fact used "
    "directly or in some intermediate step of the reasoning (passages about intermediate entities count)?";

struct DocDecisionJudgeOptions {
  // The request's absolute deadline; none is unbounded.
  rt::deadline::Deadline deadline_s;
  // Leading rows judged; none is WINDOW, more than the rows takes every row.
  std::optional<std::size_t> window_size;
  // The per-passage question, with the placeholder {index}.
  std::string question = std::string(INSTRUCTIONS);
};

// The new row list and the diagnostics record ("enabled", "fired", "reason", then
// "error", "latency_ms", "model", "scores", "probabilities" as the path reached
// them). `clients` may be null: the judge is then disabled. Interrupts pass.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> apply_doc_decision_judge(
    const std::vector<SearchResult>& rows, std::string_view query, clients::Clients* clients,
    const DocDecisionJudgeOptions& options = {});

// The passage text of one row: its path, " — " and its title (or document header)
// when it has one, a line feed, then its stripped content cut to PASSAGE_MAX_CHARS.
std::string passage(const SearchResult& row);

}  // namespace kavri::local_search::doc_decision_judge
