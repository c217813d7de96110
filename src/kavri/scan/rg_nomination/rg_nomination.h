// Index nomination of ripgrep scans: which files a scan reads when an index can
// vouch for the request, and the checks that keep such a scan honest.
//
// A source that keeps its own index over a root (the skill index) binds one
// CandidateNomination per request with candidate_nomination_scope; the ripgrep
// driver (fast_search) bounds every scan of a covered root to the nominated files.
// The optional lexical index plans the same kind of scan through its nomination
// attempt. Either way the driver hands a NominationPlan to run_nominated_rg_impl,
// which runs the driver's own producers (through NominationRgHooks, filled by
// fast_search's nomination_rg_hooks) over exactly those files: the identity of every
// nominated file is captured just before its argument batch runs and recorded by the
// batched scan (rg_argv); after both producers finished, verify() fails when any
// recorded file changed while ripgrep read it. ripgrep stays the only matcher.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kavri/scan/rg_process.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/context.h"
#include "kavri/rt/errors.h"

namespace kavri::fast_search {
class ThreadPool;
enum class AuxMode;
}  // namespace kavri::fast_search

namespace kavri::rg_sidecar {
class DerivedCoverage;
}  // namespace kavri::rg_sidecar

namespace kavri::rg_nomination {

// A nominated path stopped being the same regular file.
using RuntimeError = rt::RuntimeError;
KAVRI_DEFINE_ERROR(NominationSnapshotChanged, RuntimeError, "NominationSnapshotChanged");

// (path, device, inode, size, mtime ns, ctime ns); all -1 for a missing path.
struct TargetIdentity {
  std::string path;
  std::int64_t dev = -1;
  std::int64_t ino = -1;
  std::int64_t size = -1;
  std::int64_t mtime_ns = -1;
  std::int64_t ctime_ns = -1;
  bool operator==(const TargetIdentity&) const = default;
};

// lstat of each target in order. Raises NominationSnapshotChanged for a path that
// exists and is not a regular file; other lstat failures than a missing path raise
// their OSError.
std::vector<TargetIdentity> nomination_target_identities(const std::vector<std::string>& targets);

class NominationVerifier {
 public:
  explicit NominationVerifier(std::optional<double> deadline, bool measure = false)
      : deadline(deadline), measure(measure) {}

  const std::optional<double> deadline;  // absolute monotonic seconds
  const bool measure;
  std::int64_t rg_calls = 0;
  std::int64_t file_args = 0;
  double rg_ms = 0.0;
  double identity_ms = 0.0;

  void record(const std::vector<std::string>& targets, std::vector<TargetIdentity> identities);
  // Rechecks every recorded batch: rt::TimeoutError "nomination verification
  // deadline expired" once the deadline is reached, NominationSnapshotChanged when
  // any identity differs.
  void verify();
  const std::vector<std::pair<std::vector<std::string>, std::vector<TargetIdentity>>>& batches() const {
    return batches_;
  }

 private:
  std::vector<std::pair<std::vector<std::string>, std::vector<TargetIdentity>>> batches_;
};

// ---- Candidate nomination, plan and nominated run ----

// A source index that nominated files for this request can no longer answer. No
// retrieval stage swallows it: the nomination's owner decides what the request does.
class NominationUnavailable : public rt::Error {
 public:
  explicit NominationUnavailable(std::string message = {}, std::optional<std::string> root = std::nullopt,
                                 std::string state = {})
      : Error(std::move(message)), root(std::move(root)), state(std::move(state)) {}
  const char* type_name() const noexcept override { return "NominationUnavailable"; }
  std::optional<std::string> root;  // the covered root whose index failed
  std::string state;                // the owner's word for how it failed
};

// The owner withdrew the failed root for the rest of the request; the plan dispatch
// that met it runs again, now reading that root whole.
class NominationWithdrawn : public NominationUnavailable {
 public:
  using NominationUnavailable::NominationUnavailable;
  const char* type_name() const noexcept override { return "NominationWithdrawn"; }
};

// Lexical statistics over a covered root's whole universe. A key missing from
// doc_freqs is unknown, not zero.
struct NominationLexicalStats {
  std::map<std::string, std::int64_t> doc_freqs;
  std::int64_t population = 0;
  std::int64_t universe = 0;
  bool operator==(const NominationLexicalStats&) const = default;
};

// Query text -> ranking (paths in index order), in insertion order.
using NominationRankings = std::vector<std::pair<std::string, std::vector<std::string>>>;
// Plan name -> query text, in insertion order.
using NominationPlanTexts = std::vector<std::pair<std::string, std::string>>;

// The index behind a nomination. One source serves every thread of a request at
// once, so implementations must be thread-safe; its withdrawn set only grows.
// Index failures surface only as NominationUnavailable (NominationWithdrawn after
// withdrawn() has come to include the root).
class NominationSource {
 public:
  virtual ~NominationSource() = default;
  // The ranking of each further query text.
  virtual NominationRankings nominate(const std::vector<std::string>& texts) = 0;
  // Statistics over target's whole universe; none when target is not a covered root
  // or was withdrawn. observed(key) gives the files in which ripgrep verified key.
  virtual std::optional<NominationLexicalStats> lexical_stats(
      const std::string& target, const std::vector<std::string>& keys,
      const std::function<std::set<std::string>(const std::string&)>& observed) = 0;
  virtual std::set<std::string> withdrawn() = 0;
};

// What a source's own index put forward for this request. Paths are absolute and
// resolved; they are compared by path components, without touching the disk.
// Equality looks at paths, roots, prior_weight and query only.
struct CandidateNomination {
  std::vector<std::string> paths;
  std::vector<std::string> roots;
  double prior_weight = 0.0;
  std::string query;
  NominationRankings rankings;
  NominationPlanTexts plan_texts;
  std::shared_ptr<NominationSource> source;  // shared by every copy
  std::map<std::string, std::int64_t> universes;

  // The roots withdrawn so far (asked of the source on every read).
  std::set<std::string> withdrawn() const;
  // target is a root, or lies below one, that is not withdrawn.
  bool covers(const std::string& target) const;
  // This nomination plus new rankings; paths grow to the union, in order.
  CandidateNomination extended(const NominationRankings& rankings,
                               const std::optional<NominationPlanTexts>& plan_texts = std::nullopt) const;
  // Bounded to text's nominees plus the paths no ranking knows; unchanged when text
  // has no ranking.
  CandidateNomination for_query(const std::string& text) const;
  // The ranking of text, or null.
  const std::vector<std::string>* ranking(const std::string& text) const;

  bool operator==(const CandidateNomination& other) const;
};

// The request's nomination, absent by default. Written only by
// candidate_nomination_scope and by the merged dispatch's rebinding.
inline const rt::context::ContextVar<CandidateNomination> CANDIDATE_NOMINATION{"kavri_candidate_nomination"};

// Binds nomination until the scope ends, which restores the previous binding.
rt::context::Scope candidate_nomination_scope(CandidateNomination nomination);
// The bound nomination, or null.
std::shared_ptr<const CandidateNomination> current_candidate_nomination();

// The share of the remaining scan time that the index nomination attempt may spend.
inline constexpr double NOMINATION_BUDGET_FRACTION = 0.1;

// A nomination snapshot ready for verification by real ripgrep runs. Equality looks
// at every field up to derived_coverage_unknown (of owner_probe only whether there
// is one); cost and cost_started take no part.
struct NominationPlan {
  std::vector<std::string> main_targets;
  std::vector<std::string> aux_targets;  // derived-text members of nominated documents
  std::int64_t main_universe_count = 0;  // what a full main scan reports as files searched
  std::int64_t universe_count = 0;       // main and auxiliary universes together
  std::optional<double> deadline;        // absolute monotonic seconds
  std::optional<std::string> owner_root;
  std::optional<std::string> owner_generation;  // bytes
  // Reads the owner's maintained generation again; none reads it for owner_root.
  std::function<std::optional<std::string>()> owner_probe;
  std::set<std::string> read_error_targets;  // paths the index already knew unreadable
  std::vector<std::string> blind_spots;      // recorded as unreadable on success
  bool derived_coverage_unknown = false;
  // The caller's keyword diagnostics, whose "index_cost" map receives the run's
  // timings, or null (no timings). The map is looked up at each use rather than
  // held: the diagnostics may gain keys while the plan lives, which moves its members.
  nlohmann::ordered_json* cost_diagnostics = nullptr;
  double cost_started = 0.0;  // rg_status::monotonic_now() when the attempt began

  // The "index_cost" map of cost_diagnostics (made when missing), or null.
  nlohmann::ordered_json* cost() const;

  std::size_t candidate_count() const noexcept { return main_targets.size() + aux_targets.size(); }
  bool operator==(const NominationPlan& other) const;
};

// The named arguments of one nominated lane, adapted by fast_search into its
// producers' own options. Neither lane gets path filters or include patterns: the
// nominated files are already the scope, and filter_scope_targets carries the
// request's rules.
struct NominatedLaneArgs {
  std::int64_t max_matches_per_file = 0;
  std::optional<std::string> file_type;  // the auxiliary lane only
  double timeout_sec = 0.0;
  bool aux_active = false;  // the main lane: always false
  std::int64_t context_lines = 0;
  std::int64_t max_match_events = 0;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = false;
  bool include_vision = false;                 // the auxiliary lane only
  std::optional<std::string> vision_contract;  // the auxiliary lane only
  bool explicit_file_targets = true;
  std::vector<std::string> filter_scope_targets;
  rg_status::RipgrepSearchStatus* status = nullptr;
  NominationVerifier* nomination_verifier = nullptr;
};

using NominatedLane = std::function<rg_process::RgRunResult(
    const std::vector<std::string>& keywords, const std::vector<std::string>& targets, const NominatedLaneArgs& args)>;

// The ripgrep driver's seams that the nominated run calls; built afresh per call.
struct NominationRgHooks {
  std::function<std::unique_ptr<rg_status::RipgrepSearchStatus>(std::optional<double> deadline_s)> status_factory;
  std::function<rg_status::RipgrepExecutionError(const std::string& label, int returncode, std::string_view text,
                                                 rg_status::RipgrepExecutionError::Counts counts)>
      execution_error;
  NominatedLane run_main_rg;
  NominatedLane run_cache_glob_rg;
  // Runs operation on executor inside a copy of the caller's context.
  std::function<std::future<rg_process::RgRunResult>(fast_search::ThreadPool& executor,
                                                     std::function<rg_process::RgRunResult()> operation)>
      submit_with_context;
  // The context variable holding the search's derived coverage record, or null.
  const rt::context::ContextVar<std::shared_ptr<rg_sidecar::DerivedCoverage>>* derived_coverage = nullptr;
};

// The scan's own arguments, passed through to the lanes.
struct NominatedRunOptions {
  std::int64_t max_matches_per_file = 0;
  std::optional<std::string> file_type;
  double timeout_sec = 0.0;
  fast_search::AuxMode aux_mode{};  // value 0 is none
  std::int64_t context_lines = 0;
  std::int64_t max_match_events = 0;
  bool warn_on_match_event_limit = true;
  bool filter_keyword_contract = false;
  std::optional<std::string> vision_contract;
  rg_status::RipgrepSearchStatus* status = nullptr;
};

// Verify a nomination snapshot with the ordinary ripgrep producers: (main matches
// then auxiliary matches, the merged context, files searched). Catches nothing:
// a producer's failure, RipgrepExecutionError "nominated candidate rg" for an
// unreadable path the plan did not expect, NominationSnapshotChanged for a changed
// file or owner lease, rt::TimeoutError past the plan's deadline. Only a successful
// run reports into options.status and the derived coverage; plan.cost() is written
// on every way out.
rg_process::RgRunResult run_nominated_rg_impl(const NominationPlan& plan, const std::vector<std::string>& keywords,
                                              const std::vector<std::string>& original_targets,
                                              const NominatedRunOptions& options, const NominationRgHooks& hooks);

// ---- Index nomination attempt ----
// The one point at which the optional lexical index enters a ripgrep content scan.
// Before a multi-keyword fixed-string scan the driver (fast_search::try_bm25_index)
// asks try_bm25_index_impl for a plan; absent means the full scan answers exactly
// as if no index existed. The attempt never fails the request: every decline and
// every fault becomes a recorded "full_scan" decision in the keyword diagnostics.

// Backend names already warned about as unknown: one warning per name per process.
// The driver owns the process-wide instance; every request shares it.
class WarnedNames {
 public:
  // True exactly once per distinct name.
  bool add(const std::string& name);
  bool contains(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> names_;
};

// Writes diagnostics["index_dispatch"] = {"mode", "reason"[, "candidate_count"]
// [, "universe_count"]}, replacing an earlier entry; nothing without diagnostics.
void record_index_dispatch(nlohmann::ordered_json* diagnostics, std::string_view mode, std::string_view reason,
                           std::optional<std::int64_t> candidate_count = std::nullopt,
                           std::optional<std::int64_t> universe_count = std::nullopt);

// The named arguments of one index attempt.
struct IndexAttemptOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = 0.0;
  fast_search::AuxMode aux_mode{};  // value 0 is none
  // The scan's match-event budget; it also caps the nominated candidates.
  std::int64_t max_match_events = 0;
  std::optional<std::string> vision_contract;
  // An object the attempt writes "index_dispatch" and "index_cost" into, or null.
  nlohmann::ordered_json* keyword_diagnostics = nullptr;
  // Required: the process-wide set of backend names already warned about.
  WarnedNames* unknown_backends_warned = nullptr;
  double max_candidate_ratio = 0.5;
  std::optional<double> deadline_s;  // absolute monotonic seconds
};

// A plan of the files the lexical index nominates for this scan, or absent (the
// index is off, cannot vouch for the request, or failed). Never raises.
std::optional<NominationPlan> try_bm25_index_impl(const std::vector<std::string>& keywords,
                                                  const std::vector<std::string>& targets,
                                                  const IndexAttemptOptions& options);

}  // namespace kavri::rg_nomination
