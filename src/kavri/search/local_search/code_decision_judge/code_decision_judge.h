// The code decision judge: the last pass that orders a code page. For each of the
// first 20 files of the page the configured decision judge answers one yes/no
// question over excerpts of the file ("must this file be edited to fix the
// issue?" for an issue-shaped query, "would answering the question need this
// file?" otherwise), and the files are stably reordered by the probability of
// yes, each file's rows kept together in their own order. Candidate files that
// the search already named but that are off the page (at most 20) are asked in
// the same pass; one enters only on a yes (at least 0.5) that beats the weakest
// judged page file by 0.2, and that file leaves, so the page never grows.
//
// Before any call the questions are planned against the decision endpoint's
// input budget (plan_questions): one combined call when everything fits, else
// serial page batches and then candidate batches; a question too large alone is
// dropped, never shortened. The judge fails open: any failure of a page call
// leaves the page as it came, with the reason in the diagnostics.
//
// Caller: the finalize stage of local search, once per code page while code
// rescues are on, in fast and normal mode. Its candidates are the localizer's
// proposals, the diversity rescue annex and (fast mode) the pre-cut page files.
// The excerpt windows are the code page evidence reorder's whole-file windows
// unless the caller hands in its own keyword_evidence_windows.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/llm/api_client/api_client.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}

namespace kavri::local_search::code_decision_judge {

using models::SearchResult;
using api_client::DecisionQuestions;

inline constexpr std::size_t MAX_FILES = 20;
inline constexpr std::size_t MAX_CANDIDATES = 20;
inline constexpr double ADMIT_P = 0.5;
inline constexpr double ADMIT_MARGIN = 0.2;
inline constexpr int WINDOWS_PER_FILE = 3;
inline constexpr std::size_t ISSUE_MAX_CHARS = 8000;
inline constexpr std::string_view STATE_PREFIX = "GitHub issue:\n";
inline constexpr std::string_view NAV_STATE_PREFIX = "Question about this repository:\n";
inline constexpr std::string_view INSTRUCTIONS =
    "Candidate file `{path}` (excerpts below). Must this file be edited to fix the bug or make the change "
    "described in the issue? Answer yes only for code that implements the behavior; tests, docs, demos and "
    "changelogs that merely mention it are no.\n\n{body}";
inline constexpr std::string_view NAV_INSTRUCTIONS =
    "Candidate file `{path}` (excerpts below). Would a developer answering the question need to read this "
    "file, because it implements, defines, configures or documents part of what the question asks about? "
    "Answer no for files that only share words with the question.\n\n{body}";

// At most max_windows evidence windows of a file, each "[" + display path + "]",
// a line feed and the window's lines.
using KeywordEvidenceWindows = std::function<std::vector<std::string>(
    const std::filesystem::path& file_abs, const std::string& display_path,
    const std::vector<std::string>& query_terms, int max_windows)>;

struct CodeDecisionJudgeOptions {
  // The request's absolute deadline; none is unbounded.
  rt::deadline::Deadline deadline_s;
  // Files the search named, in its order of preference; duplicates allowed.
  std::vector<std::string> candidates;
  // Provider retries per call; none keeps the client's default.
  std::optional<int> max_retries;
  KeywordEvidenceWindows keyword_evidence_windows;
};

// The new page and the diagnostics record. `clients` may be null (disabled).
// Every failure of a decision call becomes a recorded reason; interrupts pass.
std::pair<std::vector<SearchResult>, nlohmann::ordered_json> apply_code_decision_judge(
    const std::vector<SearchResult>& rows, std::string_view query,
    const std::optional<std::filesystem::path>& query_root, clients::Clients* clients,
    const CodeDecisionJudgeOptions& options = {});

// ---- question planning ----------------------------------------------------------

// The state and every question together within TARMELION_INPUT_TOKEN_BUDGET (an
// exact match fits).
bool fits(std::string_view state, const std::vector<std::string_view>& questions);

struct Partition {
  std::vector<DecisionQuestions> batches;
  std::vector<std::string> dropped;
};
// Greedy and in order: a question that does not fit with the state alone is
// dropped; one that overflows the current batch closes it and opens the next.
Partition partition_questions(std::string_view state, const DecisionQuestions& questions);

struct QuestionPlan {
  std::vector<DecisionQuestions> page_batches;
  std::vector<DecisionQuestions> candidate_batches;
  std::vector<std::string> dropped_page;
  std::vector<std::string> dropped_candidates;
  bool combined = false;
};
// One combined page batch when everything fits; else page and candidate questions
// partitioned apart, every page batch called before any candidate batch.
QuestionPlan plan_questions(std::string_view state, const DecisionQuestions& page_questions,
                            const DecisionQuestions& candidate_questions);

namespace detail {
// The excerpts of a file joined by "\n...\n", each window's bracketed header line
// removed; empty when there are none.
std::string file_body(const std::filesystem::path& file_abs, const std::string& display_path,
                      const std::vector<std::string>& terms, const KeywordEvidenceWindows& windows);
// An absolute path relative to the query root, with forward slashes; any other
// path (relative, or outside the root) unchanged.
std::string display_path(const std::string& file_path, const std::filesystem::path& query_root);
}  // namespace detail

}  // namespace kavri::local_search::code_decision_judge
