// Candidate chunks of the local filesystem source: from ripgrep's hits to windowed,
// scored CandidateChunk records, and the Phase-1 bounds of the fusion stage.
//
// The local source (search.h) reaches all of this through one seam,
// LocalFsSource::build_chunks: it validates the files that a candidate budget
// selects with the request's document admission (LocalFsSource::admitted_paths),
// then calls build_candidate_chunks with the source's per-search caches
// (ChunkCaches) and, when stage capture is on, reports per input file what became
// of it in the "materialization" stage.
//
// build_candidate_chunks groups the hits into ranked match groups and admits their
// windows into a bounded pool, either sequentially (with reranker seats) or by fair
// rotation (round_robin_candidate_iterators). Each group is a lazy stream
// (iter_candidate_group): nothing is decided before the first pull, though a few
// workers read and parse the files next in line ahead of their loads
// (start_group_file_prefetch), in load order. The stream loads
// the group's file once per search (load_group_file: resolution, derived text of
// converted documents, size, decoding, freshness against ripgrep's hits, data-URI
// sanitizing, the minified test), counting every refused file under a
// "materialization_dropped_file:" reason; then it asks semantic_window for the
// windows around the hit lines and renders, scores and labels one chunk per window.
// Every expensive step is memoized in the caller's per-search caches, so a file is
// read, windowed and rendered at most once per search however many plans and late
// lanes reach it.
//
// The fusion stage takes keyword_coverage, phase1_per_file_cap,
// fusion_phase1_candidate_limit and precap_fusion_candidates from here: pure
// functions that keep Phase 1 bounded before any scoring work.
//
// The caches and sinks are plain containers used on the caller's thread; the
// source holds its state_mu through a chunk build, so a timed worker that outlives
// its stage never races a later stage on them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/config/sections.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/text/nlp/nlp.h"
#include "kavri/rt/deadline.h"
#include "kavri/rt/errors.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::local_search::search {

using fast_search::RgMatch;
using models::CandidateChunk;
using rt::deadline::Deadline;
using Lines = std::vector<std::string>;

// ---- Keyword coverage and Phase-1 pool bounds ----------------------------------

inline constexpr std::int64_t PHASE1_PER_FILE_CAP = 20;
inline constexpr std::int64_t PHASE1_PER_FILE_CAP_CODE = 2;
inline constexpr std::int64_t FUSION_PHASE1_MIN_CANDIDATES = 1000;
inline constexpr std::int64_t FUSION_PHASE1_RERANK_CAP_MULTIPLIER = 20;
inline constexpr std::int64_t FUSION_PHASE1_PLAN_BUDGET_MULTIPLIER = 2;
inline constexpr double ULTRA_FEEDBACK_ADMISSION_PRECAP_BONUS = 0.04;

// Display path -> count or rank, as the pipeline driver hands them over.
using FileCountMap = std::unordered_map<std::string, std::int64_t>;

// The share of the keywords found in content. With non-empty weights the weighted
// share of their (normalized, lower-cased) keys and the keyword list is ignored;
// otherwise the plain share of the normalized, de-duplicated keywords.
double keyword_coverage(std::string_view content, const std::vector<std::string>& keywords,
                        const nlp::KeywordWeights* weights = nullptr);

// The chunks of one file that Phase 1 may hand the reranker; at least 1.
std::int64_t phase1_per_file_cap(bool code_mode, std::optional<std::int64_t> result_per_file_cap);

// The hard bound of the Phase-1 pool; at least FUSION_PHASE1_MIN_CANDIDATES.
std::int64_t fusion_phase1_candidate_limit(const config::Config& config, std::int64_t keyword_group_count,
                                           std::int64_t rerank_cap);

// The cheap pre-cap score: stored scores, plan consensus and the feedback bonus.
double fusion_precap_score(const CandidateChunk& candidate, const FileCountMap* file_plan_counts,
                           const FileCountMap* feedback_file_ranks = nullptr);

// The pool cut to `limit` by a file-diverse pass and a fill pass, with its report
// ("input", "kept", "dropped", "limit", "per_file_cap", "mode"); a pool within the
// limit comes back unchanged with no report.
std::pair<std::vector<CandidateChunk>, std::optional<nlohmann::ordered_json>> precap_fusion_candidates(
    const std::vector<CandidateChunk>& candidates, std::int64_t limit, const FileCountMap* file_plan_counts,
    const FileCountMap* feedback_file_ranks = nullptr);

// ---- Evidence helpers of candidate windows -------------------------------------

inline constexpr std::string_view DROP_PREFIX = "materialization_dropped_file:";
inline constexpr std::string_view DROP_UNRESOLVED_PATH = "materialization_dropped_file:unresolved_path";
inline constexpr std::string_view DROP_ORPHAN_VISION_SIDECAR = "materialization_dropped_file:orphan_vision_sidecar";
inline constexpr std::string_view DROP_STALE_CONVERTED_CACHE = "materialization_dropped_file:stale_converted_cache";
inline constexpr std::string_view DROP_FILE_TOO_LARGE = "materialization_dropped_file:file_too_large";
inline constexpr std::string_view DROP_UNREADABLE = "materialization_dropped_file:unreadable";
inline constexpr std::string_view DROP_CHANGED_DURING_SEARCH = "materialization_dropped_file:changed_during_search";
inline constexpr std::string_view DROP_EMPTY_AFTER_SANITIZE = "materialization_dropped_file:empty_after_sanitize";
inline constexpr std::string_view DROP_MINIFIED_ASSET = "materialization_dropped_file:minified_asset";

// Whether the query asks about images: a whole-word visual marker (plural "s"
// allowed) or a Chinese visual marker anywhere. Decided once per request.
bool query_needs_visual(std::string_view query);
// "available", "missing" or "not_applicable": whether a file's image text is
// searchable.
std::string visual_state(const std::string& path);
// {"image_descriptions_missing"} for a visual query on a file whose state is not
// "available"; else nothing.
std::vector<std::string> visual_degrade_reasons(bool query_is_visual, std::string_view state);
// Whether derived Markdown lines already hold image descriptions or image text.
bool derived_lines_have_visual_descriptions(const Lines& lines);
// The first non-empty "Title:" of the group's source-metadata matches.
std::optional<std::string> source_metadata_header_from_matches(const std::vector<RgMatch>& file_matches);
// The last line of the Markdown section opened by the heading at heading_line.
int markdown_section_end(const Lines& lines, int heading_line, int level);
// The hit lines of a Markdown file without the heading hits whose own section body
// also matched; other files' hit lines unchanged.
std::vector<int> prefer_markdown_body_hits(const Lines& lines, const semantic_window::SemanticFile& semantic_file,
                                           const std::vector<int>& hit_lines);

// ---- The per-search file cache --------------------------------------------------

// One loaded file of the search. Only file_hit_terms changes after it is stored.
struct FileCacheEntry {
  std::filesystem::path file_abs;  // the file ripgrep named (a converted document itself)
  Lines lines;                      // sanitized, in ripgrep's line universe
  semantic_window::SemanticFile semantic_file;
  // Line number -> distinct matched terms seen on it so far, in first-seen order.
  std::map<int, std::vector<std::string>> file_hit_terms;
};
// A loaded entry, or null: the empty entry of a file refused in this search. Keys
// that alias one entry hold the same object.
using FileCacheValue = std::shared_ptr<FileCacheEntry>;
// Match path or display line-space key -> entry.
using FileCache = std::unordered_map<std::string, FileCacheValue>;

// The key of one display file's line space: the display path, qualified by a
// derived source kind ("path\0kind") so a derived surface shown under its owner
// numbers its own lines.
std::string line_space_key(std::string_view file_path, const std::optional<std::string>& source_kind);
// Every key holding that very entry gets the empty entry.
void invalidate_file_cache_aliases(FileCache& file_cache, const FileCacheValue& entry);

// Match path -> per-file structural lookups of semantic_window.
using HitWindowCaches = std::unordered_map<std::string, semantic_window::HitWindowCache>;
using OutlineCaches = std::unordered_map<std::string, semantic_window::OutlineCache>;
using HeaderCaches = std::unordered_map<std::string, semantic_window::HeaderCache>;

// (line, its terms or none) for each hit of a window.
using HitTermsKey = std::vector<std::pair<int, std::optional<std::vector<std::string>>>>;
// (match path, window start, window end, window hits, hit terms key).
using SnippetCacheKey = std::tuple<std::string, int, int, std::vector<int>, HitTermsKey>;
struct SnippetCacheEntry {
  semantic_window::RenderedSnippet snippet;
  std::optional<std::string> header;
};
using SnippetCache = std::map<SnippetCacheKey, SnippetCacheEntry>;

// (match path, file_abs, read path).
using DisplayMetaCacheKey = std::tuple<std::string, std::string, std::string>;
struct DisplayMetaCacheEntry {
  std::string display_path;
  bool is_orphan = false;
  std::string source_kind;
  std::optional<std::string> text_owner;
  std::string visual_state;
  std::string line_semantics;
};
using DisplayMetaCache = std::map<DisplayMetaCacheKey, DisplayMetaCacheEntry>;

// Drop reason -> count; match path -> first drop reason.
using DropSink = std::map<std::string, std::int64_t>;
using DropDetailSink = std::unordered_map<std::string, std::string>;

// ---- Group admission order and hit freshness ------------------------------------

// Pulls the next complete window of a group; none once the group is exhausted.
using CandidateStream = std::function<std::optional<CandidateChunk>()>;

struct CandidateGroupStream {
  std::string match_path;  // as ripgrep reported it
  CandidateStream chunks;
};

// Windows taken lazily from the groups in turn, at most one per group per round,
// until the file budget, the chunk budget or the deadline stops it.
std::vector<CandidateChunk> round_robin_candidate_iterators(std::vector<CandidateGroupStream>& groups,
                                                            std::int64_t max_candidate_files,
                                                            std::int64_t max_candidate_chunks,
                                                            const std::filesystem::path& query_abs,
                                                            bool query_is_file, const FileCache* file_cache,
                                                            const Deadline& deadline = Deadline::none());

// The display path a group's windows will carry, without reading its file; none
// for an unresolvable file or one refused earlier in the search.
std::optional<std::string> candidate_group_admission_path(const std::string& match_path,
                                                          const std::filesystem::path& query_abs,
                                                          bool query_is_file, const FileCache* file_cache);

// Whether ripgrep's hits no longer sit on these lines (the file changed since the
// scan). Without check_terms only a hit past the end counts.
bool rg_hits_left_lines(const std::vector<RgMatch>& file_matches, const Lines& lines, bool check_terms);
// Whether ripgrep may number these lines differently from an LF split (a NUL).
bool rg_line_space_differs(const Lines& lines);
// One INFO line the first time a stale conversion cache is skipped.
void log_stale_cache_once(std::set<std::string>& seen, const std::string& cache_file_path,
                          const std::string& original_path);

// ---- Candidate chunk windows -----------------------------------------------------

using MatchGroups = std::vector<std::vector<RgMatch>>;
using types::CandidateAnnotator;

// The optional arguments of build_candidate_chunks; the caches and sinks belong to
// the caller and outlive the call.
struct CandidateChunkOptions {
  std::int64_t max_candidate_files = 0;
  std::int64_t max_candidate_chunks = 0;
  int window_lines = semantic_window::DEFAULT_CONTEXT_LINES;
  std::int64_t max_file_size = 10485760;
  std::optional<nlp::KeywordWeights> kw_weights = std::nullopt;
  FileCache* file_cache = nullptr;
  HitWindowCaches* hit_window_cache = nullptr;
  OutlineCaches* outline_cache = nullptr;
  HeaderCaches* header_cache = nullptr;
  SnippetCache* snippet_cache = nullptr;
  DisplayMetaCache* display_meta_cache = nullptr;
  std::set<std::string>* stale_logged = nullptr;
  bool preserve_match_order = false;
  const MatchGroups* match_groups = nullptr;
  bool fair_match_group_admission = false;
  bool fair_file_admission = false;
  bool visual_query = false;
  Deadline deadline = Deadline::none();
  DropSink* drop_sink = nullptr;
  DropDetailSink* drop_detail_sink = nullptr;
  std::set<std::string>* attempted_file_sink = nullptr;
  // (seats, per_file): the reranker budget the pool feeds; sequential order only.
  std::optional<std::pair<std::int64_t, std::int64_t>> reranker_seats = std::nullopt;
  const CandidateAnnotator* candidate_annotator = nullptr;
};

// Ripgrep's selected hits (best first) as a bounded, ordered pool of windowed
// candidate chunks.
std::vector<CandidateChunk> build_candidate_chunks(const std::vector<RgMatch>& matches, const std::string& query_path,
                                                   const std::vector<std::string>& keywords,
                                                   const CandidateChunkOptions& options);

// ---- The local source's chunk construction seam --------------------------------

// The per-search caches of chunk construction that a local source keeps
// (LocalFsSource::chunk_caches, created by its first chunk build under state_mu).
struct ChunkCaches {
  FileCache file_cache;
  HitWindowCaches hit_window_cache;
  OutlineCaches outline_cache;
  HeaderCaches header_cache;
  SnippetCache snippet_cache;
  DisplayMetaCache display_meta_cache;
};

// A broken precondition of the seam (a programming error of its caller).
class AssertionError : public rt::Error {
 public:
  using rt::Error::Error;
  const char* type_name() const noexcept override { return "AssertionError"; }
};

// LocalFsSource::admitted_paths and LocalFsSource::build_chunks (search.h) are
// defined with chunk construction (admission.cpp).

namespace detail {

class GroupFilePrefetch;

// The shared values of one build_candidate_chunks call.
struct BuildContext {
  FileCache* file_cache = nullptr;
  HitWindowCaches* hit_window_cache = nullptr;
  OutlineCaches* outline_cache = nullptr;
  HeaderCaches* header_cache = nullptr;
  SnippetCache* snippet_cache = nullptr;
  DisplayMetaCache* display_meta_cache = nullptr;
  int window_lines = semantic_window::DEFAULT_CONTEXT_LINES;
  std::int64_t max_file_size = 10485760;
  bool visual_query = false;
  Deadline deadline = Deadline::none();
  DropSink* drop_sink = nullptr;
  DropDetailSink* drop_detail_sink = nullptr;
  std::set<std::string>* attempted_file_sink = nullptr;
  std::vector<std::string> keywords;  // normalized
  semantic_window::WindowLimits limits;
  std::filesystem::path query_abs;
  bool query_is_file = false;
  std::filesystem::path query_root;
  std::optional<nlp::KeywordWeights> coverage_weights;
  std::set<std::string>* stale_logged_set = nullptr;
  bool preserve_match_order = false;
  // The files being prepared ahead of their loads, if any (start_group_file_prefetch).
  std::shared_ptr<GroupFilePrefetch> prefetch;
};

// How many worker threads prepare group files ahead of their loads, and how far
// (in files) they may run ahead of the last load.
inline constexpr std::size_t GROUP_FILE_PREFETCH_WORKERS = 6;
inline constexpr std::size_t GROUP_FILE_PREFETCH_LOOKAHEAD = 2 * GROUP_FILE_PREFETCH_WORKERS;

// Starts preparing on worker threads (bounded, through the request context) the
// plain files of these match paths, in this order and never far ahead of the
// loads: the bytes read and the semantic file (its parse) that load_group_file
// would compute. load_group_file takes a prepared file instead of reading and
// parsing it itself, and still makes every decision itself, so a load gives what
// it gives without the prefetch; a file a worker could not prepare is loaded as
// before. Paths already in the file cache are skipped. The workers stop when the
// context is gone.
void start_group_file_prefetch(BuildContext& ctx, const std::vector<std::string>& match_paths);

// A loaded group file: its entry and the path whose text was read (the derived
// text of a converted document, else the file itself).
struct LoadedFile {
  FileCacheValue entry;
  std::string read_path;
};

// A group's file (stored in the file cache when there is one), or none when it is
// refused now or was refused earlier in the search.
std::optional<LoadedFile> load_group_file(const BuildContext& ctx, const std::vector<RgMatch>& file_matches,
                                          const std::string& match_path);

// The lazy stream of one match group's complete windows, in window order. The
// context must outlive the stream.
CandidateStream iter_candidate_group(std::shared_ptr<const BuildContext> ctx, std::vector<RgMatch> file_matches);

}  // namespace detail
}  // namespace kavri::local_search::search
