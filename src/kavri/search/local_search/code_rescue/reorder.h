// The code page evidence reorder: the late pass of the finalize stage that puts
// every code-page file below the pinned head on one rerank evidence axis and lets
// scored evidence, not the accident of structural insertion, decide the top-10 band.
//
// apply_code_page_evidence_reorder runs five stages over one working state
// (ReorderState):
//   1. page scoring: each file from rank 4 on is scored by the configured reranker
//      on its page row and its best lexical chunks (code_page_evidence_docs);
//   2. the annex discovery pool: off-page implementation files that query-named
//      owners import, that earlier rescues found, or that directory barrels lead to
//      (owner relations and relation cards: code_page_query_owner_relation_hits,
//      code_page_annex_relation_docs);
//   3. escalation: close tail files and annex candidates are scored again on
//      whole-file evidence windows (keyword_evidence_windows,
//      candidate_anchor_context_windows), screened by the primary model first when
//      a distinct pointwise final model scores;
//   4. band seating: annex admissions and tail-over-band swaps, each door won only
//      by a margin on the evidence axis;
//   5. protected overrides and the outcome: overwhelming evidence may overrule at
//      most two protected placements, and the file order becomes rows through
//      materialize_unique_file_prefix.
// The page keeps its files except where an annex file wins its seat. Only the
// rerank requests are guarded; a failed page rerank passes the page through with
// reason "api_error". Callers: the finalize stage of local search in code mode
// (the pass itself, and materialize_unique_file_prefix for its unique-file page);
// the code decision judge renders its excerpts with keyword_evidence_windows; the
// late passes key files with display_key and scan_unique_files.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
struct RerankResult;
}

namespace kavri::local_search::code_rescue {

using models::CandidateChunk;
using models::SearchResult;
using types::CodeFileRescueHit;

// ---- frame and page scoring ---------------------------------------------------

inline constexpr std::size_t CODE_PAGE_EVIDENCE_REORDER_HEAD = 3;
inline constexpr std::size_t CODE_PAGE_EVIDENCE_REORDER_TARGET_RANK = 10;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_REORDER_DOCS_PER_FILE = 3;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_REORDER_MAX_DOCS = 48;
inline constexpr double CODE_PAGE_EVIDENCE_REORDER_MARGIN = 0.05;

// ---- band seating and protected overrides ---------------------------------------

inline constexpr std::size_t CODE_PAGE_EVIDENCE_ANNEX_LIMIT = 3;
inline constexpr double CODE_PAGE_RELATION_BAND_MIN_SCORE = 0.8;
inline constexpr double CODE_PAGE_EVIDENCE_SOURCE_OVER_SUPPORT_MARGIN = 0.01;
inline constexpr double CODE_PAGE_EVIDENCE_SOURCE_OVER_SUPPORT_DEFICIT = 0.08;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_SOURCE_DEFICIT_SWAP_LIMIT = 2;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_PROTECTED_EVICT_LIMIT = 2;
inline constexpr double CODE_PAGE_EVIDENCE_PROTECTED_VICTIM_MAX_SCORE = 0.05;
inline constexpr double CODE_PAGE_EVIDENCE_PROTECTED_EVICT_MIN_SCORE = 0.9;

// ---- whole-file windows and escalation ------------------------------------------

inline constexpr std::int64_t CODE_PAGE_EVIDENCE_WINDOW_LINES = 50;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_WINDOW_MAX_BYTES = 512000;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_FULL_SCAN_WINDOWS = 48;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_BLIND_WINDOWS = 8;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_WINDOW_BUDGET = 40;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_ANNEX_WINDOWS = 20;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_ANNEX_REJECT_LANE_WINDOWS = 40;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_ANNEX_WINDOWS_PER_FILE = 2;
inline constexpr std::size_t CODE_PAGE_EVIDENCE_ESCALATION_FINAL_WINDOWS = 32;

// ---- owner relations, relation cards and the annex pool -----------------------

inline constexpr std::size_t CODE_PAGE_RELATION_OWNER_MAX_DEGREE = 8;
inline constexpr std::size_t CODE_PAGE_RELATION_CARD_CONTEXT = 1;
inline constexpr std::size_t CODE_PAGE_RELATION_CARD_MAX_LINES = 16;
inline constexpr std::size_t CODE_PAGE_RELATION_CARD_MAX_CHARS = 2000;
// Stems that never identify a module edge.
inline constexpr std::array<std::string_view, 8> CODE_PAGE_RELATION_CARD_GENERIC_STEMS{
    "constants", "mod", "helpers", "utils", "types", "__init__", "main", "index"};
inline constexpr std::size_t CODE_PAGE_EVIDENCE_ANNEX_MAX_SUBDIR_PROBES = 12;
inline constexpr std::array<std::string_view, 4> CODE_PAGE_EVIDENCE_ANNEX_BARREL_NAMES{"index.js", "index.jsx",
                                                                                       "index.ts", "index.tsx"};
inline constexpr std::size_t CODE_PAGE_EVIDENCE_ANNEX_DEREF_PER_BARREL = 16;
inline constexpr std::int64_t CODE_PAGE_EVIDENCE_ANNEX_DEREF_CAP = 32;
inline constexpr std::size_t CODE_PAGE_EVIDENCE_ANNEX_SCAN = 10;
inline constexpr std::size_t CODE_PAGE_EVIDENCE_ANNEX_PER_DIR = 2;

// ---- the pass ---------------------------------------------------------------------

// What the reorder returns: the working list to publish (the page in its new order,
// then every other row), its diagnostics, and the off-page files that won a seat,
// in admission order. Every exit but "promoted" carries the input rows unchanged
// and no admitted files.
struct CodePageReorderOutcome {
  std::vector<SearchResult> rows;
  nlohmann::ordered_json diag;
  std::vector<std::string> annex_admitted;
};

// The page facts the finalize stage hands the reorder, all as display keys.
struct CodePageReorderOptions {
  // Files whose place a structural stage protected.
  std::set<std::string> protected_files;
  // Files the query path hint rescue promoted: never overridden.
  std::set<std::string> override_exempt_files;
  // Off-page discoveries of the code file rescues, in discovery order.
  std::vector<std::string> annex_files;
  // The request's absolute deadline, passed to every rerank request.
  std::optional<rt::deadline::Deadline> deadline;
};

// The code page evidence reorder of `results` (the page is its first top_k rows).
// `all_candidates` are the request's candidate windows (may be empty).
CodePageReorderOutcome apply_code_page_evidence_reorder(const std::vector<SearchResult>& results,
                                                        const std::vector<CandidateChunk>& all_candidates,
                                                        std::string_view query,
                                                        const std::optional<std::filesystem::path>& query_root,
                                                        std::int64_t top_k, const std::optional<std::string>& intent,
                                                        clients::Clients& clients,
                                                        const CodePageReorderOptions& options = {});

// ---- file order to rows -------------------------------------------------------------

// Moves the first row of each of the first prefix_size preferred files (display
// keys) to the head, in that order, as copies under the display key: the first
// keeps its score, each later one scores 1e-06 below the one before. Every other
// row follows in its old order. The input itself when nothing moves.
std::vector<SearchResult> materialize_unique_file_prefix(
    const std::vector<SearchResult>& results, const std::vector<std::string>& preferred_files,
    std::int64_t prefix_size, const std::optional<std::filesystem::path>& query_root = std::nullopt);

// ---- display keys and the unique-file scan --------------------------------------

// The match path relative to the query root when it resolves to a file there,
// else the path unchanged.
std::string display_key(const std::string& file_path, const std::optional<std::filesystem::path>& query_root);

struct UniqueFileScan {
  std::map<std::string, std::size_t> first_index_by_file;
  std::vector<std::string> unique_files;
};
// The first row index of each distinct key, in order of first appearance, until
// `cap` keys are known (rows after that are not visited). The default key is the
// row's file_path as stored.
UniqueFileScan scan_unique_files(const std::vector<SearchResult>& results, std::size_t cap,
                                 const std::function<std::string(const SearchResult&)>& key = {});

// ---- path mentions and compound owners --------------------------------------------

// Whether the query names the path component (or a simple variant of it: trailing
// digits dropped, a plural "s" dropped, "_" as a space or "-") as a whole token.
bool query_mentions_path_component(std::string_view query, std::string_view component);
// Whether the query names the compound, non-generic file stem of source_file.
bool query_names_compound_code_owner(std::string_view query, std::string_view source_file);

// ---- whole-file evidence windows ------------------------------------------------------

// At most max_windows 50-line windows of the file, placed where the query's rare
// terms cluster, then on an even grid; each "[display_path]\n" + the lines, in
// file order. Empty for a missing, unreadable, oversized or empty file.
std::vector<std::string> keyword_evidence_windows(const std::filesystem::path& file_abs,
                                                  const std::string& display_path,
                                                  const std::vector<std::string>& query_terms,
                                                  std::int64_t max_windows);
// Windows of up to 50 lines leading into the physical anchor lines of the file's
// own-text candidates, best candidate first.
std::vector<std::string> candidate_anchor_context_windows(const std::filesystem::path& file_abs,
                                                          const std::string& display_path,
                                                          const std::vector<const CandidateChunk*>& candidates,
                                                          std::int64_t max_windows);

namespace detail {

// An off-page discovery: (display key, absolute path).
using AnnexEntry = std::pair<std::string, std::filesystem::path>;

// A direct caller's card for an annex candidate.
struct RelationCard {
  std::string candidate;
  std::string source_file;  // the direct caller
  std::string text;
};
using RelationCards = std::vector<RelationCard>;
const RelationCard* find_card(const RelationCards& cards, const std::string& candidate);

// The rerank documents of each page file: its page row, then its best lexical
// chunks with another line range, at most max(1, docs_per_file) in all.
std::vector<std::pair<std::string, std::vector<std::string>>> code_page_evidence_docs(
    const std::vector<std::string>& page_files, const std::map<std::string, SearchResult>& first_result_by_file,
    const std::vector<CandidateChunk>& all_candidates, const std::optional<std::filesystem::path>& query_root,
    std::int64_t docs_per_file);

// The direct import edges of the low-degree owners among the first ten page files
// that the query names.
std::vector<CodeFileRescueHit> code_page_query_owner_relation_hits(
    const std::vector<std::string>& page_files, const std::map<std::string, SearchResult>& page_result_by_file,
    const std::optional<std::filesystem::path>& query_root, std::string_view query);
// One card per annex candidate that an owner imports, in hit order.
RelationCards code_page_annex_relation_docs(const std::vector<CodeFileRescueHit>& relation_hits,
                                            const std::vector<std::string>& annex_files,
                                            const std::optional<std::filesystem::path>& query_root);

// Rerank records mapped back by position: 0.0 for a document without a record, a
// later record for an index overwriting an earlier one; an index outside the
// batch is an IndexError.
std::vector<double> scores_by_index(const std::vector<clients::RerankResult>& records, std::size_t count);
// The batch on the model's comparable axis: raw pointwise scores as they are, a
// listwise batch min-max normalized within itself (no value counts as 0.0).
std::vector<double> model_axis(const std::vector<double>& raw, bool pointwise, const std::string& model);

// The working state that the stages of one reorder share.
struct ReorderState {
  std::string query;
  std::optional<std::filesystem::path> query_root;
  std::int64_t top_k = 0;
  std::size_t head = CODE_PAGE_EVIDENCE_REORDER_HEAD;
  std::size_t target = CODE_PAGE_EVIDENCE_REORDER_TARGET_RANK;
  std::string model;
  std::string primary_model;
  bool pointwise = true;
  std::string page_rerank_query;
  std::optional<rt::deadline::Deadline> deadline;

  std::vector<std::string> page_files;
  std::map<std::string, SearchResult> first_result_by_file;  // scored files only
  std::vector<CodeFileRescueHit> query_owner_relation_hits;
  std::vector<std::string> scored_files;
  std::vector<std::string> tail_files;
  std::map<std::string, double> file_score;
  std::set<std::string> protected_files;
  std::set<std::string> override_exempt;
  std::vector<double> victim_scores;

  std::vector<AnnexEntry> annex_pool;
  std::vector<AnnexEntry> annex_reject_lane;
  RelationCards annex_relation_docs;
  std::map<std::string, std::vector<const CandidateChunk*>> candidate_chunks_by_file;
  std::vector<std::string> annex_anchor_evidence_files;

  std::vector<std::string> order;
  std::vector<std::string> promoted;
  std::vector<std::string> displaced;
  std::vector<AnnexEntry> annex_admitted;

  nlohmann::ordered_json diag;

  // The file's grade, 0.0 when it has none.
  double score(const std::string& file) const;
  // The margin axis: the rerank evidence axis for a pointwise model, the score
  // itself for a listwise one.
  double axis(double score) const;
  double axis_of(const std::string& file) const { return axis(score(file)); }
};

// Stage 2: annex_pool, annex_reject_lane, the relation cards and the anchored
// candidates.
void build_annex_pool(ReorderState& state, const std::vector<std::string>& annex_files,
                      const std::vector<CandidateChunk>& all_candidates);
// Stage 3: escalation windows and annex scores, then the file_scores summaries.
void escalate_and_score(ReorderState& state, clients::Clients& clients);
// Stage 4: the seating doors over `order` (started from page_files).
void seat_band(ReorderState& state);
// Stage 5: protected overrides, the final diag keys and the rows.
CodePageReorderOutcome finish_reorder(ReorderState& state, const std::vector<SearchResult>& results);

// The two moves of the file order.
void swap_into_band(ReorderState& state, const std::string& candidate, const std::string& victim);
void seat_at_band_boundary(ReorderState& state, const std::string& candidate, const std::string& victim);

}  // namespace detail

}  // namespace kavri::local_search::code_rescue
