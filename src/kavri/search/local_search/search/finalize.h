// The finalize stage of local search and the page-shaping helpers around it.
//
// finalize_noindex_results turns one round's fused rows into the visible page. It
// is entered only from the pipeline driver's two finalize steps (the first round
// and the ultra feedback round), each run as one timed stage. The stage drives one
// page::PageComposition through a fixed order: the pre-kernel order, the kernel
// finalize (finalize_selected, with the model-ordered tail and the "code_git"
// recency arm in its post-finalize hook), the early rescues while the overflow is
// held (score-aware final rescue, reasoning rescue, code-file and query-path
// rescues), content enrichment and the promotions on the open list, the code
// unique-file page and the judges, the page cap (final_page, with the
// "document_mtime" recency arm), the code promotions before the terminal weak-tail
// gate, the gate itself, and the late code arbitration, which publishes only what
// crosses the gate again. It publishes one diagnostics record into the caller's
// metadata and, with emit_trace, as the trace field "noindex".
//
// Stages built by neighbouring modules reach the stage through FinalizeStages, one
// std::function per stage; an empty slot is a stage that is not there, which
// leaves the page as it was and records {"enabled": false}.
//
// Beside the stage live the helpers the driver and the stage share:
// dedup_overlapping_candidates (before fusion), enrich_results_from_candidates
// (re-rendering from the per-search file cache), model_ordered_tail,
// the score-aware final rescue selection and the seating of rescued rows on their
// own finalize evidence, the code unique-file page, and the declared-unit catalog
// the driver hands to the stage.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/page.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/search/fusion.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"

namespace kavri::clients {
class Clients;
}  // namespace kavri::clients
namespace kavri::config {
struct Config;
}  // namespace kavri::config
namespace kavri::rerank {
class RerankCache;
}  // namespace kavri::rerank
namespace kavri::local_search::acquisition_scan {
class LocalAcquisitionScanner;
}  // namespace kavri::local_search::acquisition_scan

namespace kavri::local_search::search {

using models::SearchResult;
using page::PageComposition;
using page::Placement;
using page::StageOutcome;
using Rows = std::vector<SearchResult>;
using FinalizeRows = std::unordered_map<shared::NoIndexResultKey, SearchResult, shared::NoIndexResultKeyHash>;

// ---- constants ------------------------------------------------------------------

inline constexpr double NOINDEX_FINALIZE_BLEND_MODEL = 0.51;
inline constexpr double NOINDEX_FINALIZE_BLEND_PRERANK = 0.33;
inline constexpr double NOINDEX_FINALIZE_BLEND_RRF = 0.16;
inline constexpr std::int64_t NOINDEX_FINAL_RESCUE_WINDOW = 20;
inline constexpr double NOINDEX_FINAL_RESCUE_MIN_PRERANK = 0.75;
inline constexpr double NOINDEX_FINAL_RESCUE_MARGIN = 0.18;
inline constexpr double NOINDEX_FINAL_RESCUE_NORMAL_DOC_TAIL_PROTECT_QUALITY = 0.3;
inline constexpr double MODEL_TAIL_RESOLUTION = 0.01;
inline constexpr double RESCUE_SEAT_STEP = 0.000001;

// ---- overlapping candidate dedup -----------------------------------------------

// True when `larger` has no anchor lines or one of them lies inside `focused`.
bool holds_a_match_of(const CandidateChunk& focused, const CandidateChunk& larger);

// The candidates without windows that overlap a stronger or more focused window of
// the same file and source kind, in input order; the input itself when nothing goes.
std::vector<CandidateChunk> dedup_overlapping_candidates(const std::vector<CandidateChunk>& candidates);

// ---- enrichment from the per-search file cache -----------------------------------

// Whether the path's last extension, lower-cased, is ".jsonl" or ".ndjson".
bool is_line_record_path(std::string_view path);

// Every row re-rendered from the cached lines over the union of its range with the
// candidate windows of its line space that overlap or (outside line-record files)
// touch it; rows that converged on the same lines are dropped after the first. The
// input itself when either list is empty.
Rows enrich_results_from_candidates(const Rows& results, const std::vector<CandidateChunk>& all_candidates,
                                    const FileCache& file_cache, int window_lines = 20);

// ---- model-ordered tail ------------------------------------------------------------

// The first ceil(top_k / 2) rows in blend order, the rest stably ordered by the
// model score in steps of 1% on its log scale; rows untouched when any row lacks a
// model score. The record: "protected", "reordered", "reason".
std::pair<Rows, nlohmann::ordered_json> model_ordered_tail(const Rows& rows, std::int64_t top_k);

// ---- score-aware final rescue ---------------------------------------------------------

// Whether KAVRI_DISABLE_RESCUE is on for the current request.
bool rescue_heuristics_disabled();

// Min-max scaling; a flat list maps to 1.0 everywhere.
std::vector<double> normalize_signal(const std::vector<double>& values);

// The rows in rescue order: pre-rerank quality first, fusion signal, then position.
Rows build_score_aware_rescue_rank(const Rows& results);

// The one omitted fused candidate whose pre-rerank evidence clearly beats the page
// tail, or none, with the fifteen-key rescue record.
std::pair<std::optional<SearchResult>, nlohmann::ordered_json> select_score_aware_final_rescue_candidate(
    const Rows& results, const Rows& fused, std::int64_t top_k,
    std::optional<double> tail_protect_quality = std::nullopt);

// ---- rescue seating and own evidence ----------------------------------------------------

// The first top_k rows, with the last replaced by the candidate seated just above it.
Rows apply_selected_final_rescue(const Rows& results, const std::optional<SearchResult>& rescued_candidate,
                                 std::int64_t top_k);

// A copy carrying the finalize evidence of its own unit (fused_score 0.0 without).
SearchResult with_own_evidence(const SearchResult& result, const FinalizeRows& finalize_rows);

// `after` with every row new to the page (first top_k rows) put on its own evidence,
// and one {"file", "own_score"} record per such row.
std::pair<Rows, nlohmann::ordered_json> seat_on_own_evidence(const Rows& before, const Rows& after,
                                                            const FinalizeRows& finalize_rows, std::int64_t top_k);

// ---- code unique-file page ------------------------------------------------------------

// The rows rebuilt so the first top_k slots hold the first row of as many distinct
// files as the rows allow, with the "code_unique_file_page" diagnostics.
std::pair<Rows, nlohmann::ordered_json> materialize_code_unique_file_page(
    const Rows& results, std::int64_t top_k, const std::optional<std::filesystem::path>& query_root);

// ---- declared headers --------------------------------------------------------------------

// Declared headers keyed by the display path under the resolved query root; none
// when nothing was declared. Paths outside the root are left out.
std::optional<std::map<std::string, std::string>> declared_unit_catalog(const std::optional<types::HeaderMap>& document_headers,
                                                                        const std::filesystem::path& query_root);

// ---- the finalize stage ------------------------------------------------------------------

// The request's recency arm as the stage sees it: the arm its policy names, and the
// call that applies it (rows, root) -> (rows, diagnostics).
struct RecencyArm {
  std::string arm;  // "code_git" or "document_mtime"
  std::function<std::pair<Rows, nlohmann::ordered_json>(const Rows& rows, const std::filesystem::path& root)> apply;
};

// The stages of neighbouring modules the finalize stage calls. Each is optional:
// an empty slot leaves the page unchanged and the stage's diagnostics at
// {"enabled": false}.
struct FinalizeStages {
  using RowsAndDiag = std::pair<Rows, nlohmann::ordered_json>;
  using Files = std::vector<std::string>;
  using FileSet = std::set<std::string>;

  // Reasoning rescue: (page, fused, reasoning top files, top_k).
  std::function<StageOutcome(const Rows&, const Rows&, const Files&, std::int64_t)> reasoning_rescue;
  // Code-file diversity rescue, both passes.
  struct CodeFileRescueArgs {
    const Rows& rows;
    const std::vector<CandidateChunk>& all_candidates;
    Files source_hint_files;
    FileSet protected_files;
    std::optional<std::int64_t> max_net_new_insertions;  // none: the pass's own default
    bool support_victims = false;
  };
  // -> the outcome and its annex (off-page files found but not seated).
  std::function<std::pair<StageOutcome, Files>(const CodeFileRescueArgs&)> code_file_rescue;
  // Document bridge entity rescue (seats at most one tail row).
  std::function<RowsAndDiag(const Rows&)> doc_bridge_rescue;
  std::function<RowsAndDiag(const Rows&)> chain_tail_admission;
  std::function<RowsAndDiag(const Rows&)> final_unique_file_backfill;
  std::function<RowsAndDiag(const Rows&)> doc_decision_judge;
  // (page, visible rows the judge may fill)
  std::function<RowsAndDiag(const Rows&, std::int64_t)> declared_unit_judge;
  std::function<StageOutcome(const Rows&)> reasoning_source_promotion;
  std::function<StageOutcome(const Rows&)> query_package_counterpart;
  // Evidence reorder: (page, protected files, override-exempt files, annex files)
  // -> the outcome and the annex files it admitted onto the page.
  std::function<std::pair<StageOutcome, Files>(const Rows&, const FileSet&, const Files&, const Files&)>
      code_page_evidence_reorder;
  // The relation judge handed to the neighbour stage: row index -> judge score, or
  // none when the reranker did not answer.
  using NeighborJudge = std::function<std::optional<std::map<std::size_t, double>>(const Rows&)>;
  // Head-reference neighbour judge: (page, finalize window, relation keyword
  // weights, judge) -> neighbour rows and diagnostics. Asked only with relation
  // weights, a pointwise rerank model and time left.
  std::function<RowsAndDiag(const Rows&, const Rows&, const std::map<std::string, double>&, const NeighborJudge&)>
      head_reference_neighbors;
  // Head-reference fill: (page, finalize window, protected files, neighbour rows).
  std::function<StageOutcome(const Rows&, const Rows&, const FileSet&, const Rows&)> head_reference_fill;
  std::function<StageOutcome(const Rows&)> code_source_tier_order;
  // (page, protected files)
  std::function<StageOutcome(const Rows&, const FileSet&)> code_localizer_promotion;
  // (page, candidate files, max retries (none: the client default)); a diagnostics
  // map without "scores" means the judge did not answer.
  std::function<RowsAndDiag(const Rows&, const Files&, std::optional<std::int64_t>)> code_decision_judge;
  // The bound code-rescue scope's trace payload for the round's scanner; none when
  // no scope is bound.
  std::function<std::optional<nlohmann::ordered_json>()> code_rescue_universe;
};

// The arguments of one finalize call. References stay valid for the call.
struct FinalizeArgs {
  std::string query;
  Rows fused;
  const config::Config* config = nullptr;
  clients::Clients* clients = nullptr;
  std::string mode = "normal";
  std::int64_t top_k = 10;
  std::optional<std::string> file_type;
  std::vector<CandidateChunk> candidates;
  // The request's degrade list: reported; only the acquisition scanner appends to it.
  std::vector<std::string>* degrade_reasons = nullptr;
  nlohmann::ordered_json* extra_meta = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::string> intent;
  std::optional<std::vector<std::string>> weak_evidence_terms;
  std::vector<CandidateChunk> all_candidates;
  const FileCache* file_cache = nullptr;
  int window_lines = 20;
  std::vector<std::string> reasoning_top2_files;
  bool code_mode = false;
  bool apply_code_rescues = true;
  std::optional<std::filesystem::path> query_root;
  bool emit_trace = true;
  // The request's recency arm; none: no recency policy.
  std::optional<RecencyArm> recency;
  std::optional<double> deadline_s;  // absolute, on rg_status::monotonic_now's clock
  std::vector<std::string> code_localizer_files;
  std::vector<std::string> code_localizer_strong_files;
  std::int64_t capture_round = 0;
  std::string capture_plan;
  // The source's candidate annotator: the document bridge rescue builds its rows
  // through it, so a window the source would refuse never reaches the page. Empty: none.
  types::CandidateAnnotator candidate_annotator;
  acquisition_scan::LocalAcquisitionScanner* acquisition_scanner = nullptr;
  std::optional<std::int64_t> declared_unit_visible;
  std::optional<std::map<std::string, std::string>> declared_unit_catalog;
  // Query-keyword weights of the head-reference neighbour judge; none: no judge.
  std::optional<std::map<std::string, double>> relation_keyword_weights;
  FinalizeStages stages;
};

// The visible page of one round: at most top_k rows. Failures of any stage propagate;
// extra_meta receives the diagnostics record only on success.
Rows finalize_noindex_results(const FinalizeArgs& args);

// `stages` with every empty slot that has a built stage bound to the call's request
// values: the code file diversity rescue, the document bridge rescue, the document
// and code decision judges, the head-reference neighbour judging and tail fill, and
// the code page evidence reorder (the last only with clients). The bound stages read
// args.all_candidates by reference: `args` must outlive them. Slots already set are
// kept.
FinalizeStages bind_finalize_stages(const FinalizeArgs& args, FinalizeStages stages = {});

}  // namespace kavri::local_search::search
