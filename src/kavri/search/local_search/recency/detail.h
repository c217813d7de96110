// The clock of the recency arm: when each row's file last changed.
//
// The arm (apply_local_recency) hands one page, its resolved search root, a
// sub-deadline and the request's cancel event to the resolvers here and receives
// one time per row or a failure reason, never a partial answer:
// - document_mtimes_ns reads file modification times (the document arm, and the
//   code arm outside a git work tree);
// - resolve_git_times asks git: the newest commit that touched each tracked file,
//   raised to the file's modification time when the working tree changed it, and
//   the modification time of an untracked file. It runs every git command through
//   run_process, one bounded child at a time in a process group of its own, and
//   keeps the commit times it learned for the current HEAD in a per-repository
//   cache file (<repository>/.kavri/cache/git-recency-v1.json) guarded by a
//   non-blocking flock, so a repeated request walks no history.
// Every resolver writes its counters into the call's one diagnostics map
// (base_diagnostics), whose key names are a contract of the request trace.
// Nothing here raises for a slow, missing or failing git or an unreadable file:
// each becomes a failure reason ("deadline", "git_unavailable", "git_exit", ...)
// that leaves the caller's page unchanged.
#pragma once

#include <chrono>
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

#include "kavri/core/models/models.h"
#include "kavri/rt/fsio.h"
#include "kavri/search/local_search/recency/recency.h"

namespace kavri::local_search::recency::detail {

using Clock = std::chrono::steady_clock;
using kavri::models::SearchResult;

// Module constants of the git layer.
inline constexpr int CACHE_SCHEMA = 1;
inline constexpr std::size_t SUBPROCESS_READ_BYTES = 65536;
inline constexpr double SUBPROCESS_POLL_SECONDS = 0.02;
inline constexpr double SUBPROCESS_TERMINATE_GRACE_SECONDS = 0.1;

// ---- diagnostics map ---------------------------------------------------------------

// The 24 keys of one recency call in their fixed order, every counter at 0,
// cache_status "not_used", resolver_ms 0.0 and failure_reason null.
Json base_diagnostics(const RecencyPolicy& policy, const std::vector<SearchResult>& results);
// The integer under `key`; 0 when it is missing or not an integer (a boolean is not).
std::int64_t diagnostic_count(const Json& diagnostics, std::string_view key);
// Raises the counter under `key` by `by`.
void add_diagnostic_count(Json& diagnostics, std::string_view key, std::int64_t by = 1);
// The arm's own bound: RECENCY_SUBDEADLINE_SECONDS from now, never past `parent`.
Clock::time_point subdeadline(std::optional<Clock::time_point> parent);

// ---- rows and their files ----------------------------------------------------------

// "cancelled" when the event is set (checked first), else "deadline" once the
// monotonic clock reaches `deadline`, else none. A null event is never set.
std::optional<std::string> abort_reason(const RecencyCancelEvent* cancel_event, Clock::time_point deadline);
// A web row, or a file_path that splits as an http(s) URL with a host.
bool is_url(const SearchResult& result);
// The row's file, resolved (existing links followed, "." and ".." folded) and
// inside `root` (absolute and resolved); none for orphans (counted in
// orphan_count), URLs, files outside the root (counted in outside_root_count) and
// paths the file system refuses.
std::optional<std::filesystem::path> local_path(const SearchResult& result, const std::filesystem::path& root,
                                                Json& diagnostics);
// The request start in seconds since the Unix epoch, fractions kept.
double request_epoch(std::chrono::system_clock::time_point request_started_at);

struct DocumentTimes {
  std::vector<std::optional<std::int64_t>> mtimes_ns;  // one per row; empty with a failure
  std::optional<std::string> failure;                 // "cancelled", "deadline", "candidate_limit"
};
// One modification time (st_mtime_ns, links followed) per row, one status query
// per distinct file and at most MAX_CANDIDATE_PATHS of them. Records
// unique_file_count, known_count, unknown_count and filesystem_mtime_count on success.
DocumentTimes document_mtimes_ns(const std::vector<SearchResult>& results, const std::filesystem::path& root,
                                 Clock::time_point deadline, const RecencyCancelEvent* cancel_event,
                                 Json& diagnostics);

// ---- git child runner --------------------------------------------------------------

// One git child's result. With a failure ("cancelled", "deadline",
// "git_unavailable", "subprocess_byte_limit") stdout_bytes is empty and
// returncode is -1 unless the stopped child reported another status.
struct ProcessOutcome {
  std::string stdout_bytes;
  int returncode = -1;  // the exit code, or minus the signal that ended the child
  std::optional<std::string> failure;
};

// Runs `args` (program first, looked up on PATH) with our environment plus
// LC_ALL=C and GIT_OPTIONAL_LOCKS=0, stdin on /dev/null, in a new session, until
// it ends, `deadline` passes, the event is set or it writes more than
// MAX_SUBPROCESS_BYTES to stdout and stderr together. A child that is stopped
// gets SIGTERM to its group, a short grace, SIGKILL, and is reaped before the
// return. Counts subprocess_count and subprocess_bytes.
ProcessOutcome run_process(const std::vector<std::string>& args, Clock::time_point deadline,
                           const RecencyCancelEvent* cancel_event, Json& diagnostics);

// ---- git commands and their answers --------------------------------------------------

// "git", "-c", "core.fsmonitor=false", ["--literal-pathspecs",] "-C", repo, then `command`.
std::vector<std::string> git_command(const std::filesystem::path& repo, const std::vector<std::string>& command,
                                     bool literal_paths = false);

// The subcommands the resolution runs; path lists go after "--", sorted.
std::vector<std::string> toplevel_command();
std::vector<std::string> head_identity_command();
std::vector<std::string> head_time_command();
std::vector<std::string> tracked_command(const std::vector<std::string>& paths);
std::vector<std::string> status_command(const std::vector<std::string>& paths);
std::vector<std::string> history_command(const std::vector<std::string>& paths);

// NUL-separated paths (ls-files -z).
std::set<std::string> parse_nul_paths(std::string_view payload);
// Every path of porcelain v1 -z records ("XY path"), whatever its status.
std::set<std::string> parse_status_paths(std::string_view payload);

struct GitLogTimes {
  std::map<std::string, double> found;  // path -> time of the newest commit listing it
  std::optional<std::string> failure;   // "commit_limit"
};
// The output of the history command: per commit a NUL-framed committer time,
// then status and path tokens. Only paths in `wanted` are kept; more than
// MAX_GIT_COMMITS commits is "commit_limit" with nothing found.
GitLogTimes parse_git_log(std::string_view payload, const std::set<std::string>& wanted);

// ---- per-repository cache of commit times --------------------------------------------

// An exclusive flock on <repo>/.kavri/cache/git-recency-v1.lock.
struct CacheLock {
  rt::fsio::UniqueFd fd;
};

std::filesystem::path cache_directory(const std::filesystem::path& repo);
// Takes the lock without waiting: cache_status "locked", or "bypassed" and none
// when it is held elsewhere or the directory or lock file cannot be made.
std::optional<CacheLock> open_cache_lock(const std::filesystem::path& repo, Json& diagnostics);
// The stored times for `head`; empty without a lock and for any document that is
// missing, damaged, foreign (another repository or HEAD) or holds one bad entry.
std::map<std::string, double> read_cache(const std::filesystem::path& repo, std::string_view head,
                                         const std::optional<CacheLock>& lock);
// Replaces the document atomically (0600); does nothing without a lock and drops
// the write when the file system refuses it. Paths that are not UTF-8 are not stored.
void write_cache(const std::filesystem::path& repo, std::string_view head, const std::map<std::string, double>& values,
                 const std::optional<CacheLock>& lock);
// Unlocks and closes; the close happens even when the unlock fails (which raises).
void release_cache_lock(std::optional<CacheLock>& lock);

// ---- git time resolution -------------------------------------------------------------

struct GitTimes {
  std::vector<std::optional<double>> values;  // one per row in page order; empty with a failure
  double reference_epoch = 0.0;               // HEAD's committer time, or the request epoch off git
  std::optional<std::string> failure;
};

// The last change time of every row's file and the time ages are measured
// against, all or nothing (see the header comment). `root` is the resolved search
// root.
GitTimes resolve_git_times(const std::vector<SearchResult>& results, const std::filesystem::path& root,
                           std::chrono::system_clock::time_point request_started_at, Clock::time_point deadline,
                           const RecencyCancelEvent* cancel_event, Json& diagnostics);
// Outside git: the file modification times in seconds, counted as working-tree
// times; the reference epoch is left 0.0 for the caller to fill.
GitTimes working_tree_fallback(const std::vector<SearchResult>& results, const std::filesystem::path& root,
                               Clock::time_point deadline, const RecencyCancelEvent* cancel_event,
                               Json& diagnostics);

// ---- the arms' pages -------------------------------------------------------------------

struct TiePage {
  std::vector<SearchResult> rows;
  std::int64_t tie_group_count = 0;  // tie groups with at least two timed rows
  std::int64_t moved_count = 0;      // positions holding another input row than before
};
// Inside each run of adjacent rows with exactly equal scores, the rows with a
// time keep their set of positions and are ordered newest UTC day first (page
// order within a day); rows without a time stay where they are. `mtimes_ns`
// holds one entry per row.
TiePage document_tie_page(const std::vector<SearchResult>& results,
                          const std::vector<std::optional<std::int64_t>>& mtimes_ns);

// The score multiplier of a file last changed `age_days` before the reference
// time: CODE_FLOOR plus the rest halving every CODE_HALF_LIFE_DAYS.
double code_multiplier(double age_days);

struct CodePage {
  std::vector<SearchResult> rows;
  std::int64_t demoted_count = 0;
};
// Each row older than `reference_epoch` gets its score times code_multiplier,
// rounded to 4 decimals, when that lowers it; then the whole page is stably
// sorted by descending score. `times` holds one entry per row.
CodePage code_page(const std::vector<SearchResult>& results, const std::vector<std::optional<double>>& times,
                   double reference_epoch);

// What makes two rows the same evidence: file, line span and chunk.
std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t> evidence_identity(const SearchResult& result);

}  // namespace kavri::local_search::recency::detail
