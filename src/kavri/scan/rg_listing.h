// The searchable file universe: which files ripgrep would open for one selector.
//
// Every caller that needs "the files of this scope" lists them here: the ripgrep
// driver and the typed file scan, local acquisition and the search's visible-scope
// files, the code localizer's layout listing, the bounded source map, skill
// discovery and the skill index, the index's universe reconciliation and the
// derived owner-join. The listing and the content scans build their commands from
// the same pieces in the same order (head, path-filter block, the caller's own
// exclusions, hidden-scan guards, targets), so a file that a scan may read is
// exactly a file that the listing names.
//
// A listing that did not finish is unknown, not empty: it raises
// RipgrepListingUnavailable and nothing of it is remembered. The tree is taken as
// unchanged for the length of one search, so inside one RgFileListingScope (opened
// by the local search pipeline driver and by skill search) each selector is walked
// at most once; workers that inherit the search's context share the same memo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/config/sections.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/context.h"

namespace kavri::rg_listing {

using rg_scope::PathFilter;
using rg_status::RipgrepSearchStatus;

// One path (text or path value) or a sequence of them. Empty texts in a sequence
// stand for absent entries and are skipped.
class RipgrepPathInput {
 public:
  RipgrepPathInput(std::string path) : paths_{std::move(path)}, single_(true) {}
  RipgrepPathInput(const char* path) : RipgrepPathInput(std::string(path ? path : "")) {}
  RipgrepPathInput(const std::filesystem::path& path) : RipgrepPathInput(path.string()) {}
  RipgrepPathInput(std::vector<std::string> paths) : paths_(std::move(paths)), single_(false) {}
  RipgrepPathInput(const std::vector<std::filesystem::path>& paths);

  bool is_single() const noexcept { return single_; }
  const std::vector<std::string>& paths() const noexcept { return paths_; }

 private:
  std::vector<std::string> paths_;
  bool single_;
};

// ---- path-filter flags, hidden-scan guards, target normalization ----------------

struct PathFilterArgs {
  std::optional<std::string> file_type;
  std::optional<std::vector<PathFilter>> path_filters;
  std::vector<std::string> builtin_exclude_args;
  std::vector<std::string> ignore_args;
};

// Appends the user's file type, the user's path filters in command-line order (or
// the one basename type they lower to), the built-in excludes, the product's ignore
// arguments and, for a positive scope, the dotfile guard "--glob" "!**/.*" last:
// ripgrep lets the last matching --glob win, so no positive user glob can re-admit
// a dotfile. A positive user iglob would still win (ripgrep applies iglobs after
// globs), so the guard then follows as "--iglob" too. `targets` are the targets
// whose rules apply.
void append_rg_path_filters(std::vector<std::string>& cmd, const std::vector<std::string>& targets,
                            const PathFilterArgs& args);

// Appends the hidden-scan guards rooted at every directory among the targets,
// grouped by guard, and, when the command's path filters hold a positive iglob, the
// same guards once more as --iglob. Must come after append_rg_path_filters in one
// command.
void append_hidden_scan_args(std::vector<std::string>& cmd, const std::vector<std::string>& targets,
                             const std::optional<std::vector<PathFilter>>& path_filters = std::nullopt);

// The extension with every letter as a two-case class ("pdf" -> "[pP][dD][fF]"), for
// a --glob or a type glob; never for an --iglob, which ripgrep applies after every
// --glob whatever the order.
std::string any_case(std::string_view ext);

// Absolute, existing, distinct targets that the product's own ignore files do not
// exclude (judged by the owner chain of `scope` when given), in first-seen order.
// ripgrep would search an explicit target whatever its ignore files say, so an
// ignored one is dropped here. An empty result means: run no child.
std::vector<std::string> normalize_rg_targets(const RipgrepPathInput& path,
                                              const std::optional<std::string>& scope = std::nullopt);

// ---- rg --files and the per-search memo ------------------------------------------

// Binds the listing memo and the resolution memo for its extent, restoring the
// previous (absent) bindings when it ends, also by exception. Inside an enclosing
// scope it does nothing: the inner scope shares the outer memo.
class [[nodiscard]] RgFileListingScope {
 public:
  RgFileListingScope();
  RgFileListingScope(const RgFileListingScope&) = delete;
  RgFileListingScope& operator=(const RgFileListingScope&) = delete;

 private:
  // Declared in binding order; destroyed in reverse, so the resolution memo's
  // binding is restored first.
  std::optional<rt::context::Scope> listings_;
  std::optional<rt::context::Scope> resolved_;
};

inline RgFileListingScope rg_file_listing_scope() { return {}; }

struct RunRgFilesOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
  // Any letter case and leading dots; ignored with file_type or a basename type.
  std::optional<std::vector<std::string>> select_extensions;
  std::optional<std::int64_t> max_depth;
  RipgrepSearchStatus* status = nullptr;
  bool follow_symlinks = false;
  // The directory whose rules apply; none means each target's own.
  std::optional<std::string> scope;
};

// One finished `rg --files` child: its exit code (negative signal number when
// killed, RG_UNREAPED_EXIT_CODE when never reaped) and its output.
struct RgFilesChildResult {
  bool timed_out = false;
  int returncode = 0;
  std::string stdout_data;
  std::string stderr_data;
};

// Runs one `rg --files` child from RG_CWD with stdin from /dev/null, in our own
// process group (a listing is one short walk, not a tree of helpers), killed at
// once, without grace, when `timeout_sec` passes. Raises RuntimeError with
// RG_NOT_FOUND_MESSAGE when rg is not installed; a time-out is only reported, so
// that each caller words it and records it its own way. Callers: run_rg_files and
// the derived store's entry listing.
RgFilesChildResult run_rg_files_child(const std::vector<std::string>& argv, double timeout_sec);

// The listing of normalized, non-empty targets, in ripgrep's order, memoized per
// search. Raises ValueError for a negative max_depth, RipgrepListingUnavailable when
// the listing did not finish (deadline spent, time limit passed), RipgrepExecutionError
// for a real ripgrep failure, RuntimeError when rg is not installed.
std::vector<std::string> run_rg_files(const std::vector<std::string>& targets, const RunRgFilesOptions& options);

// Output lines (as ripgrep printed them) as distinct absolute paths in first-seen
// order, memoized per search.
std::vector<std::string> resolve_rg_file_outputs(const std::vector<std::string>& lines,
                                                 const std::vector<std::string>& targets);

// ---- the listing entry -------------------------------------------------------

struct ListRipgrepFilesOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
  std::optional<std::vector<std::string>> select_extensions;
  // Anchors listed with the rules of `path` (when `path` is a single path).
  std::optional<std::vector<std::string>> targets;
  std::optional<std::int64_t> max_depth;
  RipgrepSearchStatus* status = nullptr;
  bool follow_symlinks = false;
};

// The file universe of `path` (or of `targets` under the rules of `path`): the one
// entry every caller lists a scope through. Fails as run_rg_files does; never
// returns a partial list.
std::vector<std::string> list_ripgrep_files(const RipgrepPathInput& path, const ListRipgrepFilesOptions& options = {});

struct ScopeFilterOptions {
  std::optional<std::string> file_type;
  std::optional<std::vector<PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  double timeout_sec = static_cast<double>(config::RIPGREP_TIMEOUT_DEFAULT_SEC);
  RipgrepSearchStatus* status = nullptr;
  bool follow_symlinks = false;
  std::optional<std::string> scope;
};

// Holds explicit file targets to the user's type and path filters (ripgrep applies
// neither to a file named on its command line); directory targets are kept.
std::vector<std::string> filter_explicit_file_targets_to_scope(const std::vector<std::string>& targets,
                                                               const ScopeFilterOptions& options);

// A positive glob can surface files that ripgrep's own rules hide: the scoped
// listing intersected with the listing under the negative filters only.
std::vector<std::string> scoped_visible_file_targets(const std::vector<std::string>& targets,
                                                     const ScopeFilterOptions& options);

namespace detail {

// Both memos are maps behind one mutex each, held only for one lookup or one store:
// no lock is held while ripgrep runs, so two threads that miss on one key both walk
// and the later store replaces the earlier, equal listing.
struct ListingMemo {
  std::mutex mu;
  std::map<std::vector<std::string>, std::shared_ptr<const std::vector<std::string>>> entries;
};
struct ResolvedMemo {
  std::mutex mu;
  std::map<std::pair<std::vector<std::string>, std::vector<std::string>>,
           std::shared_ptr<const std::vector<std::string>>>
      entries;
};

extern const rt::context::ContextVar<std::shared_ptr<ListingMemo>> RG_FILE_LISTINGS;
extern const rt::context::ContextVar<std::shared_ptr<ResolvedMemo>> RG_RESOLVED_FILE_LISTINGS;

// The memo key: cmd with the short-lived built-in-excludes file's path replaced by
// "\0builtin-excludes:" and the BLAKE2b-128 hex of its bytes; none when that file
// cannot be read (a key that guesses must never serve a listing).
std::optional<std::vector<std::string>> rg_listing_memo_key(const std::vector<std::string>& cmd,
                                                            const std::vector<std::string>& builtin_exclude_args);

// One output line as an absolute path: absolute lines resolved, relative ones under
// the first target (or file target's parent) where they exist, else under the
// working directory.
std::string resolve_rg_file_output(const std::string& line, const std::vector<std::string>& targets);

// The path made absolute and resolved as far as it exists ("~" not expanded).
std::string resolve_lenient(const std::string& path);

}  // namespace detail

}  // namespace kavri::rg_listing
