// The code file diversity rescue: the finalize stage's pass that gives a code
// page's tail back the implementation files the search observed nearby.
//
// The pass (apply_code_file_diversity_rescue) finds the replaceable tail rows of the
// page (later chunks of a file already shown, support files for issue-shaped
// queries, the last rows as a fallback), draws rescue hits from its discovery legs
// (admitted candidate chunks, support-to-source counterparts, import and symbol
// relations, same-directory neighbours, crash-frame callees), orders them by
// structure or by the query's precise literals, composes one rescue list under fixed
// quotas and seats it into the victim slots. The protected top band of ten rows is
// never touched; a seated row is scored between the tail's relative floor and the
// band's last row. Files found but not seated come back as the annex.
//
// The pieces, in data-flow order: the candidate-pool legs; rescue query evidence
// (literal, whole-file and densest-window counts); the query-evidence ordering of a
// group of hits; the victim supply and its filter; the metadata drop; the ordering
// keys and seating rules, which read the state of one pass (DiversityPass); and the
// seating stage. Callers: the finalize stage of local search runs the pass twice on
// code pages while code rescues are on, and merges the two outcomes with
// merge_code_file_rescue_outcomes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/code_relation_helpers/code_relation_helpers.h"
#include "kavri/search/local_search/code_rescue/code_rescue.h"
#include "kavri/search/local_search/page.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"

namespace kavri::local_search::code_rescue {

using models::CandidateChunk;
using page::Placement;
using page::PlacementKind;
using types::CodeFileRescueEvidence;

// ---- records and constants --------------------------------------------------------

// What one diversity rescue call leaves: the page, its diagnostics, the files it
// placed and the discoveries it found no seat for (display paths, best first).
struct CodeFileRescueOutcome {
  std::vector<SearchResult> rows;
  nlohmann::ordered_json diag = nlohmann::ordered_json::object();
  std::vector<Placement> placements = {};
  std::vector<std::string> annex = {};
};

inline constexpr std::size_t CODE_FILE_RESCUE_COUNTERPART_QUOTA = 2;
inline constexpr std::size_t CODE_FILE_RESCUE_CANDIDATE_QUOTA = 6;
inline constexpr std::size_t CODE_FILE_RESCUE_RELATION_QUOTA = 6;
inline constexpr std::size_t CODE_FILE_RESCUE_NEIGHBOR_QUOTA = 4;
inline constexpr std::size_t CODE_FILE_RESCUE_SOURCE_HINT_QUOTA = 3;
inline constexpr std::size_t CODE_FILE_RESCUE_MAX_INSERTIONS = 6;
inline constexpr std::int64_t CODE_FILE_RESCUE_MAX_NET_NEW = 2;
inline constexpr std::size_t CODE_FILE_RESCUE_COUNTERPART_FALLBACK_QUOTA = 2;
inline constexpr std::size_t CODE_FILE_RESCUE_RELATION_FALLBACK_QUOTA = 1;
inline constexpr double CODE_FILE_RESCUE_MIN_COUNTERPART_FALLBACK_PRIORITY = 0.67;
inline constexpr double CODE_FILE_RESCUE_MIN_RELATION_FALLBACK_PRIORITY = 1.4;
inline constexpr double CODE_FILE_RESCUE_MIN_CANDIDATE_SCORE = 0.3;
inline constexpr std::size_t CODE_FILE_RESCUE_ANNEX_LIMIT = 16;
inline constexpr std::size_t CODE_FILE_RESCUE_ANNEX_DIR_CAP = 2;
inline constexpr double CODE_FILE_RESCUE_CRASH_FRAME_PRIORITY = 2.5;
inline constexpr double CODE_FILE_RESCUE_SEAT_STEP = 1e-06;
inline constexpr std::size_t REASONING_RESCUE_MIN_PROTECTED = 5;
inline constexpr double REASONING_RESCUE_MIN_QUALITY_GAIN = 0.0;
inline constexpr std::int64_t REASONING_SOURCE_PROMOTION_TARGET_RANK = 9;
inline constexpr std::int64_t REASONING_SOURCE_PROMOTION_MAX_RANK = 25;

// The placement kinds of the diversity rescue, in the order of their diagnostics keys.
inline constexpr PlacementKind CODE_FILE_RESCUE_PLACEMENT_KINDS[] = {
    PlacementKind::PRESENT_PROMOTION, PlacementKind::COUNTERPART, PlacementKind::RELATION,
    PlacementKind::NEIGHBOR,          PlacementKind::CRASH_FRAME, PlacementKind::COMPANION,
};

// query_mentions_path_component and display_key are shared with the page reorder
// (reorder.h).

// ---- candidate-pool legs ----------------------------------------------------------

// lexical + 0.65 x path + 0.2 for a rescuable source path, less 0.06 for __init__.py.
double code_candidate_file_priority(const CandidateChunk& candidate);
// One best admitted chunk per rescuable source file off the page, strongest first.
std::vector<CodeFileRescueHit> candidate_file_rescue_hits(const std::vector<CandidateChunk>& all_candidates,
                                                          const std::set<std::string>& present_files,
                                                          const std::optional<std::string>& file_type);
// Source files that an admitted support file's name points at, when both sides were
// admitted; a source already in the protected band is not offered again.
std::vector<CodeFileRescueHit> admitted_candidate_counterpart_hits(const std::vector<CandidateChunk>& all_candidates,
                                                                   const std::set<std::string>& present_files,
                                                                   const std::set<std::string>& tail_present_files,
                                                                   const std::optional<std::string>& file_type);

// ---- rescue query evidence ----------------------------------------------------------

// Display path -> evidence of one pass and one term list.
using FileEvidenceCache = std::map<std::string, CodeFileRescueEvidence>;

// The terms found in the row's path, title, header and text.
CodeFileRescueEvidence code_file_rescue_literal_evidence(const std::vector<std::string>& query_terms,
                                                         const SearchResult& result);
// The terms found in the hit's whole file, else in its row; cached by file_path.
CodeFileRescueEvidence code_file_rescue_file_evidence(const CodeFileRescueHit& hit,
                                                      const std::vector<std::string>& query_terms,
                                                      const std::optional<std::filesystem::path>& query_root,
                                                      FileEvidenceCache& cache);
// The window term count by one window scan per term; the same value as
// best_window_term_count_direct for lines without line-boundary characters.
// (best_window_term_count itself is declared with the window evidence.)
std::int64_t best_window_term_count_direct(const std::vector<std::string>& lines,
                                           const std::vector<std::string>& terms);

// ---- ordering by query evidence ---------------------------------------------------

// Files the terms name first, then files with two or more matches, then priority,
// matches and coverage; the first 24 hits are measured on their file when a root is
// given. Empty hits or terms: the input unchanged.
std::vector<CodeFileRescueHit> order_code_file_rescue_hits_by_query_evidence(
    const std::vector<CodeFileRescueHit>& hits, const std::vector<std::string>& query_terms,
    const std::optional<std::filesystem::path>& query_root = std::nullopt,
    FileEvidenceCache* evidence_cache = nullptr);
// A row with no source kind, no lexical and no rerank evidence (a path stub).
bool is_zero_evidence_stub(const SearchResult& result);

// ---- victim slots -------------------------------------------------------------------

// The last `count` row indices, never inside the protected band.
std::vector<std::size_t> code_file_rescue_fallback_victim_indices(const std::vector<SearchResult>& results,
                                                                  std::int64_t count);
// Whether the pass's query text names the rescuable source file by stem or parent.
bool is_query_named_source(std::string_view query_text, std::string_view file_path);
// The indices whose row file is neither query-named nor protected, in order.
std::vector<std::size_t> filter_protected_victims(const std::vector<std::size_t>& indices,
                                                  const std::vector<SearchResult>& rescued,
                                                  const std::set<std::string>& protected_files,
                                                  std::string_view query_text);

// ---- display keys and the metadata drop ---------------------------------------------

// The hits less those whose metadata-named file reads as constants only; each dropped
// path is appended to blocked_files once.
std::vector<CodeFileRescueHit> drop_metadata_rescue_hits(const std::vector<CodeFileRescueHit>& hits,
                                                         const std::optional<std::filesystem::path>& query_root,
                                                         std::vector<std::string>& blocked_files);

// ---- the state of one pass and its rules ----------------------------------------------

// What the ordering keys and seating rules of one pass read and record. Built fresh
// by each pass; the rules see its later changes.
struct DiversityPass {
  std::string query;  // raw, may be empty
  std::optional<std::filesystem::path> query_root;
  std::optional<std::string> file_type;
  std::vector<std::string> query_terms;
  std::string query_text;        // the terms joined by single blanks
  std::string normalized_query;  // the raw query lower-cased, "\" read as "/"
  std::set<std::string> source_hint_files;
  std::set<std::string> protected_files;
  std::set<std::string> promotable_tail_files;
  FileRoleCache role_cache;
  FileEvidenceCache relation_evidence_cache;
  WindowEvidenceCache window_evidence_cache;
  std::map<std::string, std::int64_t> annex_evidence_cache;
  std::vector<std::string> candidate_files;
  std::vector<Placement> placements;
};

using RelationQuerySortKey = std::tuple<int, int, int, std::int64_t, double, int, double, std::string>;
using DiversityHitSortKey = std::tuple<double, double, std::string>;
using SlotAllocationKey = std::tuple<int, std::int64_t, double>;

bool from_source_hint(const DiversityPass& pass, const CodeFileRescueHit& hit);
bool from_local_source_hint(const DiversityPass& pass, const CodeFileRescueHit& hit);
CodeFileRescueEvidence relation_hit_evidence(DiversityPass& pass, const CodeFileRescueHit& hit);
RelationQuerySortKey relation_query_sort_key(DiversityPass& pass, const CodeFileRescueHit& hit);
DiversityHitSortKey diversity_hit_sort_key(const DiversityPass& pass, const CodeFileRescueHit& hit);
SlotAllocationKey slot_allocation_key(DiversityPass& pass, const CodeFileRescueHit& hit);

// A package surface file that the raw query does not name by its file name.
bool suppressed_surface_hit(DiversityPass& pass, const std::string& display_path,
                            const std::optional<std::string>& fallback_text = std::nullopt);
// Records why a seated file was seated: a candidate file, or the leg's placement.
void record_inserted_file(DiversityPass& pass, std::string_view hit_source, const std::string& file_path);
// The query-term matches of a file, once per pass; 0 without a root or terms.
std::int64_t annex_exposure_evidence(DiversityPass& pass, const std::string& file_path);

// ---- seating ------------------------------------------------------------------------

// What the seating stage receives from the pass besides the pass state.
struct RescueSeating {
  std::vector<SearchResult> rescued;  // the working page, more than 10 rows
  std::vector<CodeFileRescueHit> rescue_hits;
  std::vector<std::size_t> victims;  // at most 6, all 10 or more
  std::set<std::string> present_files;
  std::set<std::size_t> zero_evidence_victim_indices;
  bool query_ordered_candidates = false;
  std::int64_t top_k = 0;
  std::int64_t max_net_new_insertions = CODE_FILE_RESCUE_MAX_NET_NEW;
  std::vector<std::string> replaced_files;
  std::vector<std::string> metadata_blocked;
};

// A fresh diagnostics mapping of the pass, every key in its place.
nlohmann::ordered_json code_file_rescue_diag_template();
// Seats the rescue list into the victim slots, places companions, collects the annex
// and completes diag; returns the pass's outcome.
CodeFileRescueOutcome seat_code_file_rescue_hits(DiversityPass& pass, RescueSeating seating,
                                                 nlohmann::ordered_json diag);

// ---- the pass -----------------------------------------------------------------------

struct CodeFileDiversityRescueOptions {
  std::string query;
  std::optional<std::filesystem::path> query_root;
  std::int64_t top_k = 0;
  std::optional<std::string> file_type;
  std::optional<std::set<std::string>> source_hint_files;
  std::optional<std::set<std::string>> protected_files;
  std::optional<std::vector<std::string>> evidence_terms;
  std::int64_t max_net_new_insertions = CODE_FILE_RESCUE_MAX_NET_NEW;
  bool support_victims = true;
};

// The pass itself, run inside the trace stage "code_file_rescue". Never changes its
// inputs; rows holds at most top_k rows.
CodeFileRescueOutcome apply_code_file_diversity_rescue(const std::vector<SearchResult>& results,
                                                       const std::vector<CandidateChunk>& all_candidates,
                                                       const CodeFileDiversityRescueOptions& options);

// The diagnostics and annex of a finalize run's two calls as one: lists and annex
// concatenated without duplicates, fired and fallback_tail carried over from the
// first call. The merged diag is the second call's mapping with the merged values.
struct MergedCodeFileRescue {
  nlohmann::ordered_json diag;
  std::vector<std::string> annex;
};
MergedCodeFileRescue merge_code_file_rescue_outcomes(const CodeFileRescueOutcome& first,
                                                     const CodeFileRescueOutcome& second);

}  // namespace kavri::local_search::code_rescue
