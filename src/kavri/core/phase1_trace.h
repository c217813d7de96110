// The replay capture of one search request: what its first ranking phase was fed,
// frozen into one self-contained, hash-checked case file.
//
// A caller that wants a replayable case opens a Phase1CaseScope around one search
// (the search command does so under --phase1-replay-dir). While it is open, search
// code finds the capture with current_phase1_capture() and hands it stage
// observations (capture_stage: which files and chunks a named stage held), the
// prepared hypothetical-document semantics (capture_prepared_semantics) and one
// record per phase-1 fusion pass (capture_pass: the post-precap candidate pool,
// keyword groups, signals, policy and observed rankings). Outside a scope the only
// cost to search code is one context lookup.
//
// The records are plain JSON value trees written as canonical JSON (sorted keys, no
// whitespace, shortest floats); every record that carries its own hash keeps it in
// "capture_sha256". Candidates are named by a stable, cross-machine candidate id.
// No benchmark label may enter a record (assert_no_forbidden_keys). Everything is
// fail-closed: a violated contract raises Phase1TraceError and stores nothing.
//
// A scope that ends normally publishes the case once, as deterministic gzip, by
// atomic rename (Phase1CaseScope::commit). finalize_phase1_trace checks every
// expected case of a trace and only then publishes its manifest; load_phase1_trace
// hands a trace out only after every manifest and case gate has passed. The case
// gates (load_case_bytes) are the one reader of case files, which may come from
// another machine.
//
// This module sits below configuration, so the code-language table of file
// suffixes is handed in by the opener (CaptureOptions::language_of).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/core/models/models.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::phase1_trace {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view TRACE_SCHEMA = "kavri.phase1-replay/1";
inline constexpr std::string_view CASE_SCHEMA = "kavri.phase1-replay-case/1";
inline constexpr std::string_view CAPTURE_CONTRACT = "post-precap-pre-phase1";
inline constexpr std::string_view CAPTURE_IMPLEMENTATION_VERSION = "phase1-capture-v14";
inline constexpr std::string_view FILE_DESCRIPTION_CAPTURE_SCHEMA = "kavri.file-description-capture/1";
inline constexpr std::int64_t STAGE_FILE_LIMIT = 50000;
inline constexpr std::int64_t STAGE_CHUNK_LIMIT = 100000;
inline constexpr std::int64_t STAGE_METADATA_BYTES_LIMIT = 1048576;
inline constexpr std::int64_t CASE_STAGE_MEMBER_LIMIT = 300000;
inline constexpr std::int64_t CASE_STAGE_METADATA_BYTES_LIMIT = 4194304;

// The implementation versions a loaded manifest may carry.
const std::set<std::string>& SUPPORTED_CAPTURE_IMPLEMENTATION_VERSIONS();
// The SearchResult fields the candidate record itself carries.
const std::vector<std::string>& RESULT_IDENTITY_FIELDS();
// Keys that may not occur anywhere in captured data (compared case-folded).
const std::set<std::string>& FORBIDDEN_KEYS();

// Every violated contract of the replay capture. The message begins with its kind:
// "capture serialization failed: ", "gold_contamination: ", "capture_hash_mismatch: ",
// "capture_incomplete: ", "unsupported_schema: " or "evaluation_join_failed: ".
class Phase1TraceError : public rt::RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "Phase1TraceError"; }
};

// ---- Encoding and hashes ------------------------------------------------------------

// The canonical JSON bytes of a value tree; Phase1TraceError "capture serialization
// failed: <reason>" for a non-finite number, text that is not UTF-8 or a binary value.
std::string canonical_json_bytes(const Json& value);
// Lowercase hex SHA-256 of the bytes.
std::string sha256_bytes(std::string_view payload);
// Raises "gold_contamination: forbidden key <path>.<key>" at the first forbidden key.
void assert_no_forbidden_keys(const Json& value, const std::string& path = "$");

// A score mapping in its own order.
using OrderedScores = std::vector<std::pair<std::string, double>>;
// Code language of a lower-cased file suffix (".py"), none when unknown.
using LanguageOf = std::function<std::optional<std::string>(std::string_view suffix)>;

// The candidate id of a row; relative_path is what relative_candidate_path gave.
std::string stable_candidate_id(const models::SearchResult& result, const std::string& relative_path,
                                const std::optional<std::filesystem::path>& corpus_root = std::nullopt);

// ---- Pass snapshots (detached copies of product state) --------------------------------

using Rows = std::vector<models::SearchResult>;

struct SignalsSnapshot {
  std::vector<double> bm25_scores;
  std::vector<double> jac_scores;
  std::vector<std::pair<std::int64_t, double>> rerank_scores;  // pool index -> score, in its order
  std::string rerank_model;
  std::vector<double> channel_scores;
  std::vector<double> web_prior_scores;
  std::vector<double> phrase_bonuses;
  OrderedScores weights;  // signal name -> weight
};

struct RankingSnapshot {
  std::vector<Rows> plan_ranked_lists;
  std::vector<std::pair<Rows, double>> extra_rank_lists;
  Rows prefused;
  Rows head;
  Rows tail;
  Rows survivors;
  std::int64_t tail_budget = 0;
  std::int64_t tail_p1 = 0;
  std::int64_t tail_p2 = 0;
  std::optional<std::vector<bool>> tail_eligible_groups;
};

struct KeywordGroupSnapshot {
  std::vector<std::string> keywords;
  double weight = 0.0;
  std::optional<OrderedScores> keyword_scores;
};

struct PreparedGroupSnapshot {
  OrderedScores keyword_weights;
  std::optional<OrderedScores> keyword_scores;
  double weight = 0.0;
};

// A pass's file-description capture value: its members by name, and the
// representative rows when they are handed over as rows.
struct FileDescriptionCaptureValue {
  Json fields = Json::object();
  std::optional<Rows> representatives;
};

struct FusionPassInput {
  std::string query;
  Rows chunk_results;  // the post-precap pool, in pool order
  std::vector<KeywordGroupSnapshot> keyword_groups;
  std::vector<PreparedGroupSnapshot> prepared_groups;
  std::vector<std::optional<std::string>> prepared_group_names;  // one per prepared group
  SignalsSnapshot signals;
  RankingSnapshot ranking;
  std::optional<std::vector<std::string>> query_phrases;
  std::optional<std::string> intent;
  std::optional<std::vector<std::pair<std::string, std::int64_t>>> doc_freqs;
  std::int64_t total_docs = 0;
  std::int64_t rrf_k = 0;
  std::int64_t rerank_cap = 0;
  std::int64_t per_file_cap = 0;
  std::int64_t tail_quota = 0;
  std::int64_t tail_per_plan_k = 0;
  bool two_phase = false;
  bool head_frontload = false;
  bool rank_by_file = false;
  bool rank_priors_only = true;
  bool contextual_dedup = true;
  std::optional<std::string> role;
  std::optional<FileDescriptionCaptureValue> file_descriptions;
  // Null: no variant; a text: the arm; an object: the variant's members.
  Json lexical_signal_variant = nullptr;
};

// ---- Stage observations and prepared semantics ----------------------------------------

// One stage's membership as a capture point hands it over.
struct StageObservationInput {
  std::string stage;
  std::string root;
  std::int64_t round_id = 0;
  std::string plan;
  std::vector<std::string> files;             // in first-seen order
  std::vector<nlohmann::ordered_json> chunks;  // chunk identity maps, row order
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  bool complete = true;
};

// The hypothetical-document semantics of one request as the pipeline prepared them.
struct PreparedSemantics {
  std::string hyde_document;
  std::vector<std::string> current_hyde_terms;
  std::optional<std::map<std::string, double>> current_hyde_term_scores;
  std::optional<nlohmann::ordered_json> current_hyde_trace;
  std::optional<double> current_hyde_plan_weight;
  // {"cache_version", "model", "prompt_version"}: who wrote the document.
  nlohmann::ordered_json hyde_generator_fingerprint = nlohmann::ordered_json::object();
  std::string hyde_state;  // "present", "failed", "disabled" or "absent"; empty: derived
};

// ---- The case capture ---------------------------------------------------------------------

struct CaptureOptions {
  std::filesystem::path trace_root;
  std::string trace_id;
  std::string case_id;
  std::string query;
  Json request = Json::object();
  std::string content_class = "public_benchmark";
  std::optional<std::filesystem::path> corpus_root;
  LanguageOf language_of;  // none: no candidate has a language
};

// In-memory request capture; persistence happens once on successful exit. Calls from
// several threads of one request are serialized; each call checks everything before
// it stores, so a failing call leaves the capture unchanged. The methods are virtual
// so tests of capture points can record what they are handed.
class Phase1CaseCapture {
 public:
  Phase1CaseCapture() = default;
  explicit Phase1CaseCapture(CaptureOptions options);
  virtual ~Phase1CaseCapture() = default;
  Phase1CaseCapture(const Phase1CaseCapture&) = delete;
  Phase1CaseCapture& operator=(const Phase1CaseCapture&) = delete;

  // Capture a bounded full-membership stage observation. A truncated observation
  // can support counts and positive membership only; it is always marked
  // incomplete, so late evaluators cannot mistake absence from a prefix for an
  // exact first loss.
  virtual void capture_stage(const StageObservationInput& observation);
  // Bind immutable generated text without exposing a model/cache client; a later
  // call replaces the record.
  virtual void capture_prepared_semantics(const PreparedSemantics& semantics);
  // Serialize one complete fusion pass from detached product snapshots.
  virtual void capture_pass(const FusionPassInput& pass);
  // The corpus root that candidate paths are made relative to, when one was set.
  virtual std::optional<std::filesystem::path> corpus_root() const { return options_.corpus_root; }

  const CaptureOptions& options() const { return options_; }
  // The case payload, built afresh on every call.
  Json payload() const;
  // <trace_root>/cases/<sha256 of case_id>.json.gz
  std::filesystem::path case_path() const;
  // Publishes the case file atomically and returns its path.
  std::filesystem::path write() const;

 private:
  CaptureOptions options_;
  mutable std::mutex mu_;
  Json prepared_semantics_ = Json::object();
  std::vector<Json> fusion_passes_;
  std::vector<Json> stage_observations_;
  std::int64_t stage_members_used_ = 0;        // files plus chunks over the stored observations
  std::int64_t stage_metadata_bytes_used_ = 0;  // canonical bytes of their metadata
};

// The capture open in the request context ("kavri_phase1_case_capture"), none by default.
extern const rt::context::ContextVar<std::shared_ptr<Phase1CaseCapture>> ACTIVE_CAPTURE;

// The capture open for the current request context, or null outside one.
std::shared_ptr<Phase1CaseCapture> current_phase1_capture();

// Capture one public search request and atomically publish its case. The scope
// installs the capture as the context's active one (Phase1TraceError "nested phase1
// capture sessions are not supported" when one is already open); commit() writes the
// case and ends the scope; a scope destroyed without commit (the body failed) ends
// without writing. Either way the previous binding is restored.
class [[nodiscard]] Phase1CaseScope {
 public:
  explicit Phase1CaseScope(std::shared_ptr<Phase1CaseCapture> capture);
  Phase1CaseScope(const Phase1CaseScope&) = delete;
  Phase1CaseScope& operator=(const Phase1CaseScope&) = delete;
  ~Phase1CaseScope() = default;

  Phase1CaseCapture& capture() const { return *capture_; }
  // Writes the case file (its failure leaves the scope ended) and returns its path.
  std::filesystem::path commit();

 private:
  std::shared_ptr<Phase1CaseCapture> capture_;
  std::optional<rt::context::Scope> binding_;
};

// Runs body inside a scope over a new capture built from options, and publishes the
// case when body returns.
template <class Body>
decltype(auto) capture_phase1_case(CaptureOptions options, Body&& body) {
  Phase1CaseScope scope(std::make_shared<Phase1CaseCapture>(std::move(options)));
  if constexpr (std::is_void_v<decltype(body(scope.capture()))>) {
    body(scope.capture());
    scope.commit();
  } else {
    auto result = body(scope.capture());
    scope.commit();
    return result;
  }
}

// ---- Trace files ----------------------------------------------------------------------------

// One gzip member at level 6, modification time 0 and no file name.
std::string deterministic_gzip(std::string_view payload);

struct LoadedCase {
  Json value;
  std::string bytes;  // the file exactly as read
};

// Publishes the manifest "manifest.json" under trace_root after every expected case
// passed its gates; returns its path.
std::filesystem::path finalize_phase1_trace(const std::filesystem::path& trace_root, const std::string& trace_id,
                                            const std::vector<std::string>& expected_case_ids,
                                            const Json& product_fingerprint, const Json& corpus_fingerprint,
                                            const std::string& content_class = "public_benchmark");

struct LoadedTrace {
  Json manifest;
  std::vector<Json> cases;  // in the manifest's order
};

// The trace under trace_root, once every manifest and case gate has passed.
LoadedTrace load_phase1_trace(const std::filesystem::path& trace_root);

namespace detail {

std::string payload_hash(const Json& value, std::string_view omit = "capture_sha256");
// Scores as [key, float] pairs in their own order; none stays null.
Json ordered_scores(const std::optional<OrderedScores>& values);
std::string relative_candidate_path(const std::string& file_path,
                                    const std::optional<std::filesystem::path>& corpus_root);
std::string stage_file_path(const std::string& file_path, const std::string& root);
Json serialize_rank_state(const models::SearchResult& result);
Json serialize_candidate(const models::SearchResult& result, const std::optional<std::filesystem::path>& corpus_root,
                         const LanguageOf& language_of = {});
std::vector<std::string> candidate_ids(const Rows& rows, const std::optional<std::filesystem::path>& corpus_root,
                                       const std::set<std::string>& known_ids);
Json serialize_signals(const SignalsSnapshot& signals);
Json plain_mapping(const Json& value, std::string_view label);
Json serialize_stage_chunk(const Json& chunk, const std::string& root);
Json serialize_file_descriptions(const FileDescriptionCaptureValue& value, const Rows& chunk_results,
                                 const std::set<std::string>& known_ids,
                                 const std::optional<std::filesystem::path>& corpus_root,
                                 const RankingSnapshot* ranking);
// The atomic publication of one trace file (owner-only, folders with the default mode).
void atomic_write(const std::filesystem::path& path, std::string_view payload);
// The case gates: decoded case and bytes as read; Phase1TraceError for any gate.
LoadedCase load_case_bytes(const std::filesystem::path& path);
// The same gates over bytes already in memory (the fuzz target's entry).
Json check_case_bytes(std::string_view bytes, const std::string& path_text);

}  // namespace detail

}  // namespace kavri::phase1_trace
