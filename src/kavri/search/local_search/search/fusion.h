// The fusion stage of local search without an index.
//
// merge_and_fuse turns the windowed candidate pool of one request (every plan's
// CandidateChunk rows) into the one ranked list, at most rerank_cap rows, that the
// finalize stage reranks and cuts into a page. The pipeline driver calls it for the
// first retrieval round and for the ultra feedback pass; the evidence-state lane
// fuses its own candidates through it. It bounds an oversized pool
// (precap_fusion_candidates of chunks.h), binds the kernel's fuse_candidates to local
// search with one FusePolicy whose slots are the operations below, calls the kernel
// once, applies the optional per-file cap and reports into the caller's fusion_meta
// and the request trace.
//
// The slots live on FusionCall, the state of one call (its closures): the head cap
// and bridge-tail admission, the extra rank lists of each fusion phase (prior
// channels, the declared-header, index-nomination and file-description channels and
// the phase-1 embedding list), the phase-1 lexical treatment (BM25Q and the
// hypothetical-answer group) and the observers that fill trace rows, file samples
// and, while a replay capture is open, the capture's stages and pass.
//
// The free functions are pure channel builders and list tools: the rank-only prior
// channels (a row's score is its rank key, never evidence), the survivor filter,
// the per-file cap, the tail quota admission, the window merge that folds
// overlapping windows of one file after rerank, and the embedding channel.
//
// Everything runs on the caller's thread; nothing outlives a call except what is
// written into the caller's maps (fusion_meta, rerank cache, description cache,
// trace, capture).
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

#include "kavri/config/sections.h"
#include "kavri/search/local_search/file_desc/description_channel.h"
#include "kavri/search/local_search/kernel/kernel.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/search/local_search/types.h"
#include "kavri/core/models/models.h"
#include "kavri/core/phase1_trace.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/rt/deadline.h"

namespace kavri::clients {
class Clients;
}
namespace kavri::rerank {
class RerankCache;
}

namespace kavri::local_search::search {

using models::SearchResult;
using Rows = std::vector<SearchResult>;
using types::PriorRankList;
using kernel::KeywordGroup;
using kernel::PreparedKeywordGroup;
using kernel::RankList;
// A row's coordinate key: (file_path, start_line).
using Coordinate = std::pair<std::string, std::int64_t>;
using CoordinateSet = std::set<Coordinate>;

// ---- Constants ---------------------------------------------------------------------

inline constexpr std::int64_t NOINDEX_PLAN_ADMISSION_SAMPLE_LIMIT = 50;
inline constexpr std::int64_t NOINDEX_PLAN_TOP_FILES_LIMIT = 5;
inline constexpr std::int64_t TAIL_QUOTA = 96;
inline constexpr std::int64_t TAIL_PER_PLAN_K = 5;
inline constexpr std::int64_t FUSION_TRACE_ROW_LIMIT = 20;
inline constexpr double PATH_PRIOR_W = 0.1;
inline constexpr double CROSS_PLAN_DOC_PRIOR_W = 0.08;
inline constexpr double PLAN_ADMISSION_PRIOR_W = 0.06;
inline constexpr double ULTRA_FEEDBACK_ADMISSION_PRIOR_W = 0.2;
inline constexpr double CODE_SOURCE_PRIOR_W = 0.07;
inline constexpr double SOURCE_KIND_PRIOR_W = 0.06;
// The rank offset of the admission-order priors (the ultra feedback round's k).
inline constexpr std::int64_t ULTRA_FEEDBACK_RRF_K = 20;
inline constexpr double NOMINATION_RANK_OFFSET = 60.0;
using file_desc::FILE_DESC_ALPHA;
using file_desc::FILE_DESC_REPRESENTATION_VERSION;
using file_desc::FILE_DESC_REPRESENTATIVE_VERSION;
inline constexpr std::string_view PHASE2_TRACE_NAME = "merge_and_fuse_phase2_rerank";

// ---- Prior rank channel builders -----------------------------------------------------
// Each returns rows made with to_result, sorted by stable_result_sort_key; a row's
// score is the channel's rank key only.

// Chunks whose path_score is above 0.0, keyed by it.
Rows path_rank(const std::vector<CandidateChunk>& chunks);
// Chunks of files found by two or more plans, keyed by count / largest pool count.
Rows doc_prior_rank(const std::vector<CandidateChunk>& candidates, const FileCountMap& file_plan_counts);
// Chunks of ranked files, keyed by 1 / (20 + max(1, rank)); fts_score the lexical score.
Rows file_rank_prior(const std::vector<CandidateChunk>& candidates, const FileCountMap& file_ranks);
// Chunks whose file has exactly one nomination rank (counted per root), keyed by
// 1 / (60 + rank). Paths are resolved lexically-and-by-symlink and need not exist.
Rows nomination_prior_rank(const std::vector<CandidateChunk>& candidates, const std::vector<std::string>& ranking,
                           const std::vector<std::string>& roots, const std::optional<std::string>& query_root,
                           const std::set<std::string>& withdrawn);
// One row per implementation-like code file (its best window), keyed by
// lexical + 0.35 * path + 0.08.
Rows code_source_prior_rank(const std::vector<CandidateChunk>& candidates);
// Candidates of a known source kind, keyed by the kind's prior.
Rows source_kind_prior_rank(const std::vector<CandidateChunk>& candidates, bool visual_query = false);
// One representative per file with a declared header, keyed by the header's BM25
// score against the query; headers scoring 0.0 or less are left out.
Rows document_header_rank(const std::vector<CandidateChunk>& candidates, const std::string& query);
// The tail's admission order as a weak rank list (copies keyed 1 / (20 + p)).
Rows phase1_tail_prior_rank(const Rows& tail);

// Folds one ordered file list into each file's best 1-based position.
void record_best_file_ranks(FileCountMap& best_ranks, const std::vector<std::string>& files);
// Each list narrowed to the rows whose coordinates survived; emptied lists dropped.
std::vector<PriorRankList> surviving_rank_lists(const std::vector<PriorRankList>& rank_lists,
                                                const CoordinateSet& survived);
// At most per_file rows per file, up to total rows (tested after each kept row).
Rows cap_per_file(const Rows& results, std::int64_t per_file, std::int64_t total);

struct PriorChannelOptions {
  const FileCountMap* file_plan_counts = nullptr;
  const FileCountMap* file_plan_best_ranks = nullptr;
  bool code_mode = false;
  bool visual_query = false;
  const FileCountMap* feedback_file_ranks = nullptr;
};
// The non-plan channels shared by single- and two-phase fusion, each only when it
// has rows: path, cross-plan, plan admission, feedback admission, code source,
// source kind.
std::vector<PriorRankList> candidate_prior_rank_lists(const std::vector<CandidateChunk>& candidates,
                                                      const config::Config& config,
                                                      const PriorChannelOptions& options = {});
// One list per nominated query text, weighted by the plans nominated for it.
std::vector<PriorRankList> nomination_prior_lists(const std::vector<CandidateChunk>& candidates,
                                                  const rg_nomination::CandidateNomination& nomination,
                                                  const std::vector<KeywordGroup>& keyword_groups,
                                                  const std::optional<std::vector<std::string>>& keyword_group_names,
                                                  const std::optional<std::string>& query_root);
// {"files", "top_files"} of the pool files with a best plan admission rank; absent
// without ranks or when no ranked file is in the pool.
std::optional<nlohmann::ordered_json> plan_admission_prior_meta(const std::vector<CandidateChunk>& candidates,
                                                                const FileCountMap* file_plan_best_ranks);

// ---- Bridge-chunk tail admission -------------------------------------------------------

// Up to tail_quota rows beyond the head: a per-plan fairness pass (at most
// per_plan_k per plan, round-robin), then a best-keyword fill. The tail never
// repeats a head or tail row by coordinates or by content key, and head plus tail
// keep at most per_file_cap rows per file.
kernel::TailAdmissionResult admit_tail_quota(const Rows& chunk_results, const std::vector<Rows>& plan_ranked_lists,
                                             const std::vector<PreparedKeywordGroup>& kw_groups_prepared,
                                             const Rows& head, std::int64_t tail_quota, std::int64_t per_plan_k,
                                             std::int64_t per_file_cap);

// ---- Window merge after rerank ----------------------------------------------------------

// Overlapping windows of one (file_path, source_kind) fold into one row per run,
// seated at the best rank of its members; the input comes back unchanged when
// nothing merges.
Rows merge_overlapping_windows(const Rows& results);
// A copy of primary whose spans, scores and provenance take the stronger evidence
// of both rows; content, title, chunk_id and file_path stay the primary's.
SearchResult merge_result_signals(const SearchResult& primary, const SearchResult& secondary,
                                  std::optional<std::int64_t> start_line = std::nullopt,
                                  std::optional<std::int64_t> end_line = std::nullopt);

// ---- Embedding channel without an index ------------------------------------------------

// On when noindex_embed_rerank is set and the bundle's settings have an embedding URL.
bool noindex_embedding_enabled(const config::Config& config, const clients::Clients* clients);
// The mode's channel weight clamped to [0, 1]; NaN gives 1.0.
double noindex_embedding_channel_scale(const config::Config& config, bool code_mode);
// Fills vec_score for the best max(rerank_cap, noindex_embed_cap) rows by score; the
// input unchanged when off, empty or nothing positive came back.
Rows apply_noindex_embedding_channel(const std::string& query, const Rows& results, const config::Config& config,
                                     clients::Clients* clients,
                                     const std::optional<std::vector<double>>& query_embedding,
                                     std::int64_t rerank_cap, bool code_mode);
// Rows with a positive vec_score, highest first, ties in input order.
Rows embedding_rank_list(const Rows& results);

// ---- File-description channel seam ------------------------------------------------------

// The replayable state of one file of a description batch.
struct FileDescriptionRecord {
  std::string eligibility_reason;
  std::optional<double> score;
  std::int64_t prefix_utf8_bytes = 0;
  // Every field of the record, for the replay payload.
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

struct FileDescriptionChannel {
  // "ready", "insufficient_descriptions", "query_no_terms", "all_zero",
  // "all_equal" or "deadline".
  std::string status;
  std::vector<FileDescriptionRecord> records;
  std::vector<std::int64_t> ranked_representative_indices;  // positions in the candidates
  std::string masked_query_sha256;
  std::string description_set_sha256;
};

// Description cache key -> cached description, owned by the request.
using FileDescriptionCache = file_desc::DescriptionCache;
// Display path -> decoded lines (null when the file has no cache entry).
using CachedLines = file_desc::CachedLines;

// The CPU-only description channel over the snapshot of decoded lines.
using FileDescriptionChannelBuilder = std::function<FileDescriptionChannel(
    const std::string& query, const std::filesystem::path& query_root, const std::vector<CandidateChunk>& candidates,
    const CachedLines& cached_lines, FileDescriptionCache& request_cache,
    const std::optional<rt::deadline::Deadline>& deadline_s)>;

// The description channel over this describer, its records and digests carried into
// the seam's form; empty (the arm reports "unavailable") when the describer is.
FileDescriptionChannelBuilder file_description_channel_builder(file_desc::SourceDescriber describer);

// KAVRI_EXPERIMENT_FILE_DESC_ARM of the request environment: unset "fusion", blank
// "off", else "off" or "fusion" (trimmed, lower-cased); anything else is a ValueError.
std::string resolve_file_description_arm();

// ---- Phase-1 replay pass -----------------------------------------------------------------

// One complete fusion pass from detached snapshots, for a deterministic replay of phase 1.
struct Phase1PassInput {
  std::string query;
  Rows chunk_results;
  std::vector<KeywordGroup> keyword_groups;
  std::vector<PreparedKeywordGroup> prepared_groups;
  std::optional<std::vector<std::string>> prepared_group_names;
  kernel::SignalsRef signals;
  kernel::Phase1Ranking ranking;
  std::optional<std::vector<std::string>> query_phrases;
  std::optional<std::string> intent;
  std::optional<std::unordered_map<std::string, std::int64_t>> doc_freqs;
  std::int64_t total_docs = 0;
  std::int64_t rrf_k = 64;
  std::int64_t rerank_cap = 0;
  std::int64_t per_file_cap = 0;
  std::int64_t tail_quota = 0;
  std::int64_t tail_per_plan_k = TAIL_PER_PLAN_K;
  bool two_phase = false;
  bool head_frontload = false;
  std::optional<nlohmann::ordered_json> file_descriptions;
  std::optional<nlohmann::ordered_json> lexical_signal_variant;
};

// A replay capture that also records whole fusion passes. An open capture that does
// not implement it receives the stage observations only.
class Phase1PassCapture {
 public:
  virtual ~Phase1PassCapture() = default;
  virtual void capture_pass(const Phase1PassInput& pass) = 0;
};

// ---- The fusion call ------------------------------------------------------------------------


struct MergeAndFuseOptions {
  bool use_rerank = true;
  clients::Clients* clients = nullptr;
  rerank::RerankCache* rerank_cache = nullptr;
  std::optional<std::unordered_map<std::string, std::int64_t>> doc_freqs;
  std::int64_t total_docs = 0;
  std::optional<std::vector<std::string>> query_phrases;
  std::optional<std::string> intent;
  const FileCountMap* file_plan_counts = nullptr;
  const FileCountMap* file_plan_best_ranks = nullptr;
  std::int64_t rerank_cap = 60;
  bool code_mode = false;
  bool visual_query = false;
  const FileCountMap* feedback_file_ranks = nullptr;
  nlohmann::ordered_json* fusion_meta = nullptr;
  std::optional<std::vector<double>> query_embedding;
  std::optional<std::int64_t> result_per_file_cap;
  bool emit_trace = true;
  std::optional<std::vector<std::string>> keyword_group_names;
  std::optional<std::set<std::string>> independent_group_names;
  std::string lexical_recall_arm = "control";
  std::optional<std::string> hyde_document = std::string();
  std::optional<std::string> query_root;
  std::string mode = "normal";
  const FileCache* file_cache = nullptr;
  FileDescriptionCache* file_description_cache = nullptr;
  const types::HeaderMap* document_headers = nullptr;
  std::optional<rt::deadline::Deadline> deadline_s;
  std::optional<std::int64_t> visible_top_k;
  std::int64_t capture_round = 0;

  // The file-description channel, reached through this seam; absent, the arm skips
  // with the status "unavailable".
  FileDescriptionChannelBuilder file_description_channel;
  // The kernel's fuse stage; replaceable so the policy can be observed in tests.
  std::function<Rows(const std::string&, const std::vector<CandidateChunk>&, const std::vector<KeywordGroup>&,
                     const config::Config&, const kernel::FusePolicy&, const kernel::FuseOptions&)>
      fuse;
};

// The fused, capped list of one request's pool; see the top of this header. A
// lexical_recall_arm outside "control" and "combo_bm25q" is a ValueError
// "unknown lexical recall arm: <arm>".
Rows merge_and_fuse(const std::string& query, const std::vector<CandidateChunk>& candidates,
                    const std::vector<KeywordGroup>& keyword_groups, const config::Config& config,
                    const MergeAndFuseOptions& options = {});

// The state of one merge_and_fuse call and its nested operations (the policy's
// slots). Built by merge_and_fuse over the bounded pool; tests drive it directly.
class FusionCall {
 public:
  FusionCall(std::string query, std::vector<CandidateChunk> candidates, std::vector<KeywordGroup> keyword_groups,
             const config::Config& config, const MergeAndFuseOptions& options);

  // Stage recorder: a no-op without an open capture.
  void capture_stage(std::string_view stage, const Rows& rows,
                     const nlohmann::ordered_json& metadata = nlohmann::ordered_json::object());
  void capture_stage(std::string_view stage, const std::vector<CandidateChunk>& rows,
                     const nlohmann::ordered_json& metadata = nlohmann::ordered_json::object());

  // Observers.
  void observe_chunk_results(const Rows& chunk_results);
  void observe_phase1(const kernel::Phase1ObserverArgs& args);
  void observe_prefused(const Rows& fused, bool two_phase);
  void observe_fused(const Rows& fused);
  void observe_phase1_replay(const kernel::Phase1ReplayObserverArgs& args);

  // Channels per phase.
  const std::vector<PriorRankList>& prior_lists();
  const std::vector<PriorRankList>& description_lists(const std::optional<std::vector<double>>& plan_weights);
  std::vector<RankList> phase1_extras(const std::vector<double>& plan_weights);
  std::vector<RankList> phase2_extras(const CoordinateSet& survivors);
  std::vector<RankList> single_phase_extras(const std::vector<double>& plan_weights);

  // Phase-1 lexical treatment.
  kernel::Phase1TreatmentResult phase1_lexical_treatment(const kernel::Phase1TreatmentArgs& args);

  // Head cap and tail admission.
  Rows cap_local_head(const Rows& results, std::int64_t total);
  kernel::TailAdmissionResult admit_local_tail(const kernel::TailAdmissionArgs& args);

  // The policy whose slots call this object; it must outlive the kernel call.
  kernel::FusePolicy build_policy();

  // The call's state, read by the driver and by tests.
  const std::string query;
  std::vector<CandidateChunk> candidates;  // the bounded pool once the driver has pre-capped it
  const std::vector<KeywordGroup> keyword_groups;
  const config::Config& config;
  const MergeAndFuseOptions& options;
  std::shared_ptr<phase1_trace::Phase1CaseCapture> phase1_capture;
  nlohmann::ordered_json fusion_file_samples = nlohmann::ordered_json::object();
  nlohmann::ordered_json trace_diag = nlohmann::ordered_json::object();
  Rows captured_chunks;
  std::optional<std::vector<PriorRankList>> prior_lists_cache;
  std::optional<std::vector<PriorRankList>> description_lists_cache;
  std::optional<nlohmann::ordered_json> description_capture;
  std::optional<nlohmann::ordered_json> lexical_signal_variant;
  std::string description_arm = "fusion";
  bool embedding_enabled = false;
  bool phase1_embedding_enabled = false;
  std::int64_t per_file_cap = PHASE1_PER_FILE_CAP;
  bool frontload_phase1 = false;
  std::int64_t phase1_tail_quota = TAIL_QUOTA;
};

}  // namespace kavri::local_search::search
