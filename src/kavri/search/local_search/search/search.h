// The local filesystem as a retrieval source of no-index search.
//
// The pipeline driver builds one LocalFsSource per search root and request. The
// source holds the root's ripgrep scope (rg_path, file type, path filters, include
// globs), the request facts every local stage needs, the composed candidate
// annotator (declared headers and file identity, then the caller's own), the
// capture settings, and the per-search state that every later stage of the request
// shares: admission verdicts and loaded headers, the caches and drop accounting of
// chunk construction, unreadable paths and the auxiliary-lane failure flag.
//
// Data flows through it in this order:
//   acquire(plans, …)          one merged ripgrep dispatch for the batch
//                              (dispatch_ripgrep, over local_search/lexical) plus
//                              declared-header or sidecar title matches
//                              (source_metadata_matches), bounded to the scope that
//                              ripgrep's own listing sees (visible_scope_files);
//   materialize_plan(plan, …)  per plan: file admission, validation by the admission
//                              service, optional cluster ordering (rg_rank), then
//                              windowed CandidateChunks through build_chunks;
//   dispatch_ripgrep / build_chunks   the late lanes (ultra feedback, normal bridge,
//                              chain completion, evidence state) acquire and build
//                              only through these, so every lane stays inside the
//                              root's scope, deadline and completeness accounting.
// Deadlines are reported (timed_out, incomplete snapshots), never raised. With a
// replay capture open (phase1_capture) each stage also hands a snapshot to it
// (capture.h); without one every snapshot point is a no-op.
//
// Concurrency: the driver uses a source from one thread at a time, but stages that
// run on timed worker threads reach the same state, so every per-search container
// is guarded (state_mu, DocumentHeaders' own lock). Separate roots use separate
// sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/file_desc/description_channel.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri/search/local_search/search/capture.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/scan/rg_scope.h"

namespace kavri::local_search::search {

using fast_search::RgMatch;
using models::CandidateChunk;
using types::CandidateAnnotator;
using types::HeaderMap;
using types::NamedList;
using types::NoIndexQueryPlan;
using types::PlanLexicalStats;
using types::RgContextMap;
using types::RipgrepDispatchResult;

// Plans named so are query-evidence plans; every other plan is auxiliary.
bool is_query_evidence_plan(const std::string& name);

// Default budgets of an auxiliary plan.
inline constexpr std::int64_t NOINDEX_AUX_PATH_FILES = 120;
inline constexpr std::int64_t NOINDEX_AUX_PATH_CHUNKS = 60;

// Extractor tag of synthetic title matches.
inline constexpr std::string_view SOURCE_METADATA_EXTRACTOR = "source_metadata";

// Limits of the title sidecar channel.
inline constexpr std::size_t SOURCE_METADATA_MAX_QUERY_TERMS = 24;
inline constexpr std::int64_t SOURCE_METADATA_TITLE_MAX_DOC_FREQ_FLOOR = 24;
inline constexpr double SOURCE_METADATA_TITLE_MAX_DOC_FREQ_RATIO = 0.02;
inline constexpr std::size_t SOURCE_METADATA_TITLE_MATCH_LIMIT_PER_PLAN = 120;

// The request's document admission service, behind one runtime interface (it
// satisfies types::DocumentAdmission).
class DocumentAdmissionService {
 public:
  virtual ~DocumentAdmissionService() = default;
  // The file's declared header field, without reading the file; empty when none.
  virtual std::string path_field(const std::string& path) = 0;
  // Path -> header for every admitted path (an empty header admits without one);
  // a path missing from the result is rejected.
  virtual HeaderMap load_headers(const std::vector<std::string>& paths, bool optional) = 0;
  virtual HeaderMap admitted_headers() = 0;
};

// Declared headers by absolute path, in declaration order. Shared between the
// source and its annotator, which therefore sees the headers that file admission
// adds later; guarded for the timed worker threads of a request.
class DocumentHeaders {
 public:
  DocumentHeaders() = default;
  explicit DocumentHeaders(const HeaderMap& entries);

  // Sets path's header; a new path goes last, a known one keeps its place.
  void set(const std::string& path, const std::string& header);
  std::optional<std::string> get(const std::string& path) const;
  bool contains(const std::string& path) const;
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The entries in declaration order, and as a lookup map (both copies).
  HeaderMap items() const;
  std::unordered_map<std::string, std::string> as_map() const;

 private:
  mutable std::mutex mu_;
  lexical::OrderedMap<std::string> entries_;
};

// The annotator that stamps declared headers (and, with file identity, the file's
// dedup scope) before the caller's own runs; the caller's annotator itself when no
// header map exists and file identity is off. Holds `headers` itself, not a copy.
CandidateAnnotator declared_header_annotator(CandidateAnnotator annotator, std::shared_ptr<DocumentHeaders> headers,
                                             const std::filesystem::path& query_root, bool judged_by_header = false,
                                             bool file_identity = false);

// base with every term of extra raised to the larger of the two counts.
NamedList<std::int64_t> merge_doc_freqs(const NamedList<std::int64_t>& base, const NamedList<std::int64_t>& extra);

// The title sidecar <query_root>/.kavri/source_metadata.json as root-relative path
// -> title, in document order; empty (with a warning for a broken file) otherwise.
NamedList<std::string> load_source_metadata_titles(const std::filesystem::path& query_root);

// Matches by plan, term document frequencies and the metadata map of one
// declared-header or title pass.
struct SourceMetadataMatches {
  NamedList<std::vector<RgMatch>> matches;
  NamedList<std::int64_t> doc_freqs;
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
};

struct TitleScope {
  std::optional<std::string> file_type;
  std::optional<std::string> search_path;  // the scope listed; none: every title counts
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = 0.0;
};

// The sidecar titles matched against every plan's keywords. Raises
// RipgrepListingUnavailable when the scope listing did not finish.
SourceMetadataMatches source_metadata_title_matches(const std::vector<NoIndexQueryPlan>& plans,
                                                    const std::string& query,
                                                    const std::filesystem::path& query_root,
                                                    const TitleScope& scope);

// The per-search caches of chunk construction (file, hit-window, outline, header,
// snippet, display and file-description caches). Their layout belongs to chunk
// construction, which creates them on first use under state_mu.
struct ChunkCaches;

// Construction arguments, all given by name.
struct LocalFsSourceArgs {
  std::string path;  // the search target as the caller gave it
  config::Config config;
  bool visual_query = false;
  std::string rg_path;  // the resolved absolute search target ripgrep searches
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  bool code_mode = false;
  std::string mode = "normal";  // "fast", "normal" or "ultra"
  std::optional<std::string> code_lang;
  std::optional<std::string> vision_contract;
  CandidateAnnotator candidate_annotator;  // empty: none
  std::optional<HeaderMap> document_headers;
  std::shared_ptr<DocumentAdmissionService> document_admission;
  std::shared_ptr<Phase1CaseCapture> phase1_capture;
  std::optional<std::filesystem::path> capture_root;
};

// The result of one acquire.
struct LocalAcquireResult {
  NamedList<std::vector<RgMatch>> plan_matches_map;
  NamedList<std::int64_t> kw_doc_freqs;
  RgContextMap ctx_map;
  nlohmann::ordered_json ripgrep_meta = nlohmann::ordered_json::object();
  nlohmann::ordered_json source_metadata_meta = nlohmann::ordered_json::object();
  bool complete = true;
  bool truncated = false;
  std::optional<NamedList<PlanLexicalStats>> plan_lexical_stats;
  std::optional<NamedList<RgContextMap>> plan_ctx_maps;
  std::optional<std::int64_t> matched_population;
};

// The candidates of one plan.
struct PlanMaterialization {
  std::vector<RgMatch> admitted_matches;
  std::vector<CandidateChunk> plan_candidates;
  std::int64_t max_files = 0;
  std::int64_t chunk_max_chunks = 0;
  bool timed_out = false;
};

// The optional arguments of build_chunks; their meaning belongs to chunk construction.
struct BuildChunksOptions {
  bool preserve_match_order = false;
  std::optional<std::vector<std::vector<RgMatch>>> match_groups;
  bool fair_match_group_admission = false;
  bool fair_file_admission = false;
  std::optional<double> deadline_s;
  std::int64_t capture_round = 0;
  std::string capture_plan;
  std::optional<std::pair<std::int64_t, std::int64_t>> reranker_seats;
};

struct MaterializePlanOptions {
  std::optional<std::int64_t> max_candidate_files;
  std::optional<std::int64_t> max_candidate_chunks;
  std::optional<double> deadline_s;  // absolute, on rg_status::monotonic_now's clock
  std::int64_t capture_round = 0;
  std::optional<std::pair<std::int64_t, std::int64_t>> reranker_seats;
};

class LocalFsSource {
 public:
  explicit LocalFsSource(LocalFsSourceArgs args);
  LocalFsSource(const LocalFsSource&) = delete;
  LocalFsSource& operator=(const LocalFsSource&) = delete;

  // One plan batch: per-plan matches (ripgrep's, then title matches), document
  // frequencies, context lines and completeness. A negative budget acts as 0.
  LocalAcquireResult acquire(const std::vector<NoIndexQueryPlan>& plans, const std::string& query,
                             const std::filesystem::path& query_root, std::optional<std::int64_t> raw_nlp_max_matches,
                             std::optional<std::int64_t> raw_other_max_matches, double timeout_sec,
                             std::int64_t capture_round = 0);

  // One merged dispatch for the independent plans, one dispatch per correlated
  // plan, rerun from scratch when the nomination withdraws a root meanwhile.
  RipgrepDispatchResult dispatch_ripgrep(const std::vector<NoIndexQueryPlan>& plans,
                                         std::optional<std::int64_t> raw_nlp_max_matches,
                                         std::optional<std::int64_t> raw_other_max_matches, double timeout_sec,
                                         std::optional<std::int64_t> capture_round = std::nullopt,
                                         std::optional<double> deadline_s = std::nullopt);

  // Every file ripgrep's listing sees under this root's scope (resolved paths);
  // empty without listing for a budget <= 0. Raises RipgrepListingUnavailable when
  // the listing did not finish.
  std::set<std::string> visible_scope_files(double timeout_sec);

  // Declared-header or sidecar title matches bounded to the visible scope; none
  // when an admission service is present. timeout_sec absent: the configured
  // ripgrep timeout.
  SourceMetadataMatches source_metadata_matches(const std::vector<NoIndexQueryPlan>& plans, const std::string& query,
                                                const std::filesystem::path& query_root,
                                                std::optional<double> timeout_sec = std::nullopt);

  // One plan's dispatched matches to its candidate windows.
  PlanMaterialization materialize_plan(const NoIndexQueryPlan& plan, const std::vector<RgMatch>& raw_matches,
                                       const NamedList<std::int64_t>& kw_doc_freqs, std::int64_t total_docs,
                                       const RgContextMap& rg_ctx_map, std::int64_t lexical_context_lines,
                                       bool rg_rank_enabled, const MaterializePlanOptions& options = {});

  // File admission of budgeted paths by the admission service (present), and the
  // single seam to windowed chunk construction. Built with chunk construction.
  std::set<std::string> admitted_paths(const std::vector<RgMatch>& matches, std::optional<std::int64_t> max_files,
                                       bool optional);
  std::vector<CandidateChunk> build_chunks(const std::vector<RgMatch>& matches,
                                           const std::vector<std::string>& keywords,
                                           std::int64_t max_candidate_files, std::int64_t max_candidate_chunks,
                                           const NamedList<double>& kw_weights,
                                           const BuildChunksOptions& options = {});

  // ---- request facts (never changed after construction) ----
  const std::string path;
  const config::Config config;
  const bool visual_query;
  const std::string rg_path;
  const std::optional<std::string> file_type;
  const std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  const std::optional<std::vector<std::string>> include_patterns;
  const bool code_mode;
  const std::string mode;
  const std::optional<std::string> code_lang;
  const std::optional<std::string> vision_contract;
  const std::shared_ptr<DocumentAdmissionService> document_admission;
  const std::shared_ptr<Phase1CaseCapture> phase1_capture;

  // Declared headers by absolute path: the caller's map itself without an admission
  // service (null when the caller declared none); with one, the source's own copy,
  // to which file admission adds the headers it loads.
  std::shared_ptr<DocumentHeaders> document_headers;
  // Declared headers and dedup scope, then (code mode) defining headers, then the
  // caller's annotation; empty when nothing annotates.
  CandidateAnnotator candidate_annotator;
  std::filesystem::path capture_root;

  // ---- per-search state; hold state_mu while reading or writing it ----
  mutable std::recursive_mutex state_mu;
  std::unordered_map<std::string, bool> admission_verdicts;  // one verdict per path
  std::shared_ptr<ChunkCaches> chunk_caches;                 // created by chunk construction
  std::map<std::string, std::int64_t> materialization_drops;  // drop reason -> count
  std::unordered_map<std::string, std::string> materialization_drop_details;  // path -> first reason
  std::set<std::string> stale_logged;     // paths whose stale derived text was logged
  std::set<std::string> unreadable_paths;  // only grows
  std::atomic<bool> auxiliary_acquisition_failed{false};  // only ever set
  // Descriptions of this run's candidate files, shared by every fusion pass of the
  // run; only the description channel writes it, once at the end of a completed pass.
  file_desc::DescriptionCache file_description_cache;

  // The unreadable paths seen so far, sorted.
  std::vector<std::string> unreadable_paths_snapshot() const;
};

}  // namespace kavri::local_search::search
