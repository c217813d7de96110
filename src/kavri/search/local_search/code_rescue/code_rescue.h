// The structural code rescues of the finalize stage that close relations and seat
// counterparts on a code page.
//
//   - apply_code_counterpart_promotion seats the source counterpart of a top-ranked
//     test or support file directly ahead of it (issue-shaped queries);
//   - parallel_sibling_relation_hit proves a retrieved file off the page from the
//     code shared by two parallel implementations on the page, and
//     apply_parallel_sibling_closure seats such a proved file at rank 10 in place of
//     one replaceable tail row;
//   - apply_query_named_package_counterpart_promotion lifts same-named files of
//     sibling packages the query names into the top-10 band;
//   - code_file_rescue_victim_indices is the one rule for the tail rows a rescue may
//     give up.
// Every stage returns a StageOutcome whose diagnostics start with enabled, fired
// and reason; an exit without a change returns the rows unchanged. No stage re-sorts
// rows: list order is page order. Callers: the finalize stage of local search in
// code mode (rescue kill switch off, code rescues requested) adopts the outcomes
// into its page composition.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/search/local_search/page.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"

namespace kavri::local_search::code_rescue {

using models::SearchResult;
using page::StageOutcome;
using types::CodeFileRescueHit;

// ---- victim slots -----------------------------------------------------------------

// The page indices a rescue may replace: from index 10 on only, later rows of a file
// already seen higher first, then (with support_victims) rows of narrow support
// paths, each in page order.
std::vector<std::size_t> code_file_rescue_victim_indices(const std::vector<SearchResult>& results,
                                                         bool support_victims = true);

// ---- code counterpart promotion -------------------------------------------------

inline constexpr std::size_t CODE_COUNTERPART_PROMOTION_WINDOW = 10;
inline constexpr std::size_t CODE_COUNTERPART_PROMOTION_LIMIT = 4;
inline constexpr std::size_t CODE_COUNTERPART_PROMOTION_MAX_RANK = 40;
inline constexpr std::int64_t FINAL_SOURCE_EVIDENCE_BACKFILL_MATCH_MARGIN = 3;
inline constexpr double CODE_COUNTERPART_SEAT_STEP = 0.000001;

// Moves or inserts the source counterparts of the first support rows of the page
// directly ahead of them; diagnostics "code_counterpart_promotion".
StageOutcome apply_code_counterpart_promotion(const std::vector<SearchResult>& results,
                                              const std::optional<std::filesystem::path>& query_root,
                                              std::int64_t top_k, const std::optional<std::string>& file_type,
                                              std::string_view query = "");

// ---- parallel sibling proof and closure -------------------------------------------

inline constexpr std::size_t CODE_PARALLEL_SIBLING_MIN_SHARED_STATEMENTS = 12;
inline constexpr double CODE_PARALLEL_SIBLING_MIN_COVERAGE = 0.75;
inline constexpr std::int64_t CODE_PARALLEL_SIBLING_DOMINANCE_STATEMENTS = 2;
inline constexpr double CODE_PARALLEL_SIBLING_DOMINANCE_COVERAGE = 0.15;
inline constexpr std::size_t CODE_PARALLEL_SIBLING_MAX_CANDIDATES = 40;
inline constexpr std::int64_t CODE_LATE_RELATION_TARGET_RANK = 10;

// ".js", ".jsx", ".mjs", ".cjs", ".ts", ".tsx".
const std::set<std::string>& CODE_PARALLEL_SIBLING_EXTENSIONS();

// Identifier-like runs of at least four characters of the lower-cased terms, and a
// run longer than four that ends in "s" also without it.
std::set<std::string> parallel_sibling_query_fragments(const std::vector<std::string>& query_terms);

// The normalized behaviour statements of a source file; empty when it cannot be read.
std::set<std::string> parallel_sibling_statements(const std::filesystem::path& file_abs);

struct ParallelSiblingProof {
  CodeFileRescueHit hit;
  std::vector<std::string> witness_files;  // the earlier witness first
  std::int64_t matched = 0;
  std::int64_t shared = 0;
};

// The one retrieved file off the page that two same-directory witnesses on the page
// prove, or none (also when a runner-up is nearly as good). Changes nothing.
std::optional<ParallelSiblingProof> parallel_sibling_relation_hit(const std::vector<SearchResult>& page,
                                                                  const std::vector<std::string>& candidate_files,
                                                                  const std::vector<std::string>& query_terms,
                                                                  const std::filesystem::path& query_root,
                                                                  const std::optional<std::string>& file_type);

// Seats a proved file at rank 10 in place of the first unprotected victim row; none
// when nothing is proved or no victim is left.
std::optional<StageOutcome> apply_parallel_sibling_closure(const std::vector<SearchResult>& results,
                                                           const std::vector<std::string>& query_terms,
                                                           const std::filesystem::path& query_root,
                                                           std::int64_t top_k,
                                                           const std::optional<std::string>& file_type,
                                                           const std::vector<std::string>& candidate_files,
                                                           const std::set<std::string>& protected_files);

// ---- counterpart path guards and query path mentions ------------------------------

// Demo and contributed-code directories; with CODE_DEPENDENCY_DIR_PARTS they make
// the directories a counterpart search stays out of unless the query names them.
const std::set<std::string>& CODE_QUERY_PACKAGE_COUNTERPART_BLOCKLIST_DIRS();
const std::set<std::string>& CODE_QUERY_PACKAGE_COUNTERPART_BLOCKED_DIR_PARTS();
inline constexpr std::array<std::string_view, 3> FINAL_DOC_EVIDENCE_BACKFILL_SUFFIXES{".md", ".rst", ".html"};

// Whether some component of the path, lower-cased, is a blocked directory name that
// the query does not name.
bool counterpart_blocked_dir_unmentioned(std::string_view query, std::string_view file_path);
// A .md, .rst or .html page outside every dependency directory.
bool is_final_backfill_doc_path(std::string_view file_path);
// (stem named, own directory named): whether the query names the file's stem, and
// the directory that holds it; the top-level directory of a relative path never
// counts as named.
std::pair<bool, bool> path_specific_query_mentions(std::string_view query, std::string_view file_path);

// Whether a package surface file (an __init__.py, an index.ts barrel, a mod.rs)
// rides an implementation file of its own directory that ranks above it:
// `first_visible_idx` holds each file's position measured as `victim_idx` is.
bool surface_victim_shielded_by_implementation(const std::string& victim_file, std::int64_t victim_idx,
                                               const std::map<std::string, std::int64_t>& first_visible_idx,
                                               const std::optional<std::filesystem::path>& query_root,
                                               std::map<std::string, std::string>& role_cache);

// ---- query-named package counterpart promotion -------------------------------------

inline constexpr std::size_t CODE_RANK10_SOURCE_PROMOTION_TARGET_RANK = 11;
inline constexpr std::size_t CODE_QUERY_PACKAGE_COUNTERPART_SCAN = 12;
inline constexpr std::size_t CODE_QUERY_PACKAGE_COUNTERPART_MAX_TARGET_RANK = 30;
inline constexpr std::size_t CODE_QUERY_PACKAGE_COUNTERPART_MAX_PROMOTIONS = 3;
inline constexpr std::array<std::string_view, 1> CODE_QUERY_PACKAGE_COMPANION_FILES{"base.py"};
inline constexpr std::size_t CODE_TOP10_SOURCE_SWAP_VICTIM_MIN_RANK = 6;
inline constexpr std::int64_t CODE_TOP10_SOURCE_SWAP_MIN_MATCHES = 6;
inline constexpr std::int64_t CODE_TOP10_SOURCE_SWAP_MATCH_MARGIN = 3;
inline constexpr std::array<std::string_view, 7> CODE_TOP10_SOURCE_SWAP_DENSE_STEM_STOPWORDS{
    "constants", "options", "utils", "compat", "common", "__init__", "base"};

// Lifts at most three same-named counterparts of the page's strongest source files
// (under sibling package directories, or a base.py beside them) into unique ranks 6
// to 10, where the query names the directories involved and the counterpart carries
// the query's terms; diagnostics "code_query_package_counterpart".
StageOutcome apply_query_named_package_counterpart_promotion(const std::vector<SearchResult>& results,
                                                             std::string_view query,
                                                             const std::optional<std::filesystem::path>& query_root,
                                                             std::int64_t top_k,
                                                             const std::optional<std::string>& file_type);

// ---- rescue evidence and file roles ----------------------------------------------

inline constexpr std::size_t CODE_FILE_RESCUE_WINDOW_LINES = 40;
inline constexpr std::size_t CODE_FILE_RESCUE_WINDOW_STRIDE = 20;
inline constexpr std::size_t CODE_FILE_RESCUE_WINDOW_MAX_LINES = 6000;

// Caller-owned caches of one pass: display path -> window term count, -> role.
using WindowEvidenceCache = std::map<std::string, std::int64_t>;
using FileRoleCache = std::map<std::string, std::string>;

// The largest number of term entries found together in one window of 40 lines
// (windows every 20 lines) of a line list.
std::int64_t best_window_term_count(const std::vector<std::string>& lines, const std::vector<std::string>& terms);
// The window term count of the hit's file (first 6000 lines, memoized per search),
// or of its row's title, header and text when the file cannot be read; cached
// under the row's file_path.
std::int64_t code_file_rescue_best_window_evidence(const CodeFileRescueHit& hit,
                                                   const std::vector<std::string>& query_terms,
                                                   const std::optional<std::filesystem::path>& query_root,
                                                   WindowEvidenceCache& cache);
// The file's role, read only for surface and metadata names; an unreadable file is
// judged on fallback_text. Cached per display path.
std::string cached_code_file_role(const std::string& display_path,
                                  const std::optional<std::filesystem::path>& query_root, FileRoleCache& cache,
                                  const std::optional<std::string>& fallback_text = std::nullopt);

// ---- late code relation closure ----------------------------------------------------

inline constexpr std::int64_t CODE_FILE_RESCUE_QUERY_RELATION_MIN_MATCHES = 6;
inline constexpr std::size_t CODE_FILE_RESCUE_FILE_EVIDENCE_SCAN = 24;

// Closes at most one relation that final arbitration left open on a code page,
// seating its target at rank 10, with the parallel sibling closure as its fallback;
// diagnostics "code_late_relation_closure".
StageOutcome apply_late_code_relation_closure(const std::vector<SearchResult>& results, std::string_view query,
                                              const std::optional<std::filesystem::path>& query_root,
                                              std::int64_t top_k, const std::optional<std::string>& file_type,
                                              const std::vector<std::string>& source_files,
                                              const std::vector<std::string>& candidate_files = {},
                                              const std::set<std::string>& protected_files = {});

}  // namespace kavri::local_search::code_rescue
