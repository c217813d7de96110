// Git time resolution: each row's file gets the committer time of the newest
// commit that touched it (raised to its modification time when the working tree
// changed it), or its modification time when git does not track it. At most
// seven git children run one after another, each with every path in one sorted,
// literal argument list; the cache answers the clean tracked paths it already
// knows for this HEAD, so the history walk runs only for the rest. Any failure
// returns no times at all.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "kavri/rt/text.h"
#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency::detail {

namespace fs = std::filesystem;

namespace {

GitTimes failed(std::string reason) { return {{}, 0.0, std::move(reason)}; }

// `path` relative to `repo`, with forward slashes, when it lies under it (both
// absolute and normal; no file-system access).
std::optional<std::string> relative_to(const fs::path& path, const fs::path& repo) {
  auto r = repo.begin();
  auto p = path.begin();
  for (; r != repo.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::string out;
  for (; p != path.end(); ++p) {
    if (p->empty()) continue;
    if (!out.empty()) out += '/';
    out += p->native();
  }
  return out;
}

// The HEAD time output as Python's float() reads a stripped decimal.
std::optional<double> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) return std::nullopt;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

// Releases the cache lock on every way out once it was taken; the normal way
// out releases it explicitly so that a failed unlock is reported.
struct LockRelease {
  std::optional<CacheLock>& lock;
  ~LockRelease() {
    try {
      release_cache_lock(lock);
    } catch (...) {
      // Unwinding already: the descriptor is closed either way.
    }
  }
};

}  // namespace

GitTimes working_tree_fallback(const std::vector<SearchResult>& results, const fs::path& root,
                               Clock::time_point deadline, const RecencyCancelEvent* cancel_event,
                               Json& diagnostics) {
  DocumentTimes read = document_mtimes_ns(results, root, deadline, cancel_event, diagnostics);
  if (read.failure) return {{}, 0.0, std::move(read.failure)};
  // In the code arm, times from the file system are working-tree times.
  diagnostics["working_tree_mtime_count"] = diagnostic_count(diagnostics, "known_count");
  diagnostics["filesystem_mtime_count"] = 0;
  GitTimes out;
  out.values.reserve(read.mtimes_ns.size());
  for (const auto& ns : read.mtimes_ns) {
    if (ns) {
      out.values.emplace_back(static_cast<double>(*ns) / 1e9);
    } else {
      out.values.emplace_back(std::nullopt);
    }
  }
  return out;
}

GitTimes resolve_git_times(const std::vector<SearchResult>& results, const fs::path& root,
                           std::chrono::system_clock::time_point request_started_at, Clock::time_point deadline,
                           const RecencyCancelEvent* cancel_event, Json& diagnostics) {
  auto run = [&](const std::vector<std::string>& args) {
    return run_process(args, deadline, cancel_event, diagnostics);
  };
  auto fallback = [&] {
    GitTimes out = working_tree_fallback(results, root, deadline, cancel_event, diagnostics);
    out.reference_epoch = request_epoch(request_started_at);
    return out;
  };

  // Which repository, if any.
  const ProcessOutcome toplevel = run(git_command(root, toplevel_command()));
  if (toplevel.failure) return failed(*toplevel.failure);
  if (toplevel.returncode != 0) return fallback();
  std::error_code ec;
  const fs::path repo = fs::canonical(fs::path(rt::text::strip(toplevel.stdout_bytes)), ec);
  if (ec) return failed("invalid_repo_root");

  // The page's files as repository paths.
  std::vector<std::optional<std::string>> relative_by_index;
  relative_by_index.reserve(results.size());
  std::set<std::string> unique_paths;
  std::map<std::string, fs::path> resolved_by_relative;
  for (const SearchResult& row : results) {
    if (auto reason = abort_reason(cancel_event, deadline)) return failed(*reason);
    const std::optional<fs::path> file = local_path(row, root, diagnostics);
    std::optional<std::string> relative;
    if (file) {
      relative = relative_to(*file, repo);
      if (!relative) {
        add_diagnostic_count(diagnostics, "outside_root_count");
      } else {
        unique_paths.insert(*relative);
        resolved_by_relative.emplace(*relative, *file);
      }
    }
    relative_by_index.push_back(std::move(relative));
  }
  diagnostics["unique_file_count"] = static_cast<std::int64_t>(unique_paths.size());
  if (static_cast<std::int64_t>(unique_paths.size()) > MAX_CANDIDATE_PATHS) return failed("candidate_limit");

  // HEAD: a repository without a commit has no history to ask.
  const ProcessOutcome head_identity = run(git_command(repo, head_identity_command()));
  if (head_identity.failure) return failed(*head_identity.failure);
  if (head_identity.returncode != 0) return fallback();
  const std::string head = rt::text::strip(head_identity.stdout_bytes);

  const ProcessOutcome head_time = run(git_command(repo, head_time_command()));
  if (head_time.failure) return failed(*head_time.failure);
  const std::optional<double> reference_epoch = parse_number(rt::text::strip(head_time.stdout_bytes));
  if (!reference_epoch) return failed("git_protocol");
  if (head_time.returncode != 0) return failed("git_exit");

  // Tracked and changed among the page's paths.
  const std::vector<std::string> path_args(unique_paths.begin(), unique_paths.end());
  const ProcessOutcome listed = run(git_command(repo, tracked_command(path_args), true));
  const ProcessOutcome status = run(git_command(repo, status_command(path_args), true));
  for (const ProcessOutcome* outcome : {&listed, &status}) {
    if (outcome->failure) return failed(*outcome->failure);
    if (outcome->returncode != 0) return failed("git_exit");
  }
  const std::set<std::string> tracked = parse_nul_paths(listed.stdout_bytes);
  const std::set<std::string> changed = parse_status_paths(status.stdout_bytes);

  std::optional<CacheLock> lock = open_cache_lock(repo, diagnostics);
  GitTimes out;
  {
    const LockRelease release{lock};
    const std::map<std::string, double> cache = read_cache(repo, head, lock);

    std::map<std::string, double> stat_times;
    std::set<std::string> existing_tracked;
    for (const std::string& path : unique_paths) {
      struct stat st {};
      if (::stat(resolved_by_relative.at(path).c_str(), &st) != 0) continue;
      stat_times[path] = static_cast<double>(rt::fsio::ns_of(st.st_mtim)) / 1e9;
      if (tracked.count(path) != 0) existing_tracked.insert(path);
    }

    std::map<std::string, double> git_times;
    std::vector<std::string> misses;
    for (const std::string& path : existing_tracked) {
      const auto hit = cache.find(path);
      if (hit != cache.end()) {
        git_times.emplace(path, hit->second);
      } else {
        misses.push_back(path);
      }
    }
    diagnostics["cache_hits"] = static_cast<std::int64_t>(git_times.size());
    diagnostics["cache_misses"] = static_cast<std::int64_t>(misses.size());

    if (!misses.empty()) {
      const ProcessOutcome history = run(git_command(repo, history_command(misses), true));
      if (history.failure) return failed(*history.failure);
      if (history.returncode != 0) return failed("git_exit");
      GitLogTimes fresh = parse_git_log(history.stdout_bytes, std::set<std::string>(misses.begin(), misses.end()));
      if (fresh.failure) return failed(*fresh.failure);
      for (auto& [path, seconds] : fresh.found) git_times[path] = seconds;
    }

    // What the cache keeps: what it held, less every page path now changed,
    // untracked or gone, plus the clean commit times learned below.
    std::map<std::string, double> clean_to_cache = cache;
    for (const std::string& path : unique_paths) {
      if (changed.count(path) != 0 || tracked.count(path) == 0 || stat_times.count(path) == 0) {
        clean_to_cache.erase(path);
      }
    }

    std::int64_t git_count = 0;
    std::int64_t working_count = 0;
    out.values.reserve(relative_by_index.size());
    for (const std::optional<std::string>& relative : relative_by_index) {
      const auto stat_time = relative ? stat_times.find(*relative) : stat_times.end();
      if (stat_time == stat_times.end()) {
        out.values.emplace_back(std::nullopt);
        continue;
      }
      if (tracked.count(*relative) == 0) {
        out.values.emplace_back(stat_time->second);
        ++working_count;
        continue;
      }
      const auto commit = git_times.find(*relative);
      if (commit == git_times.end()) {
        // Tracked but in no commit of the walk: added to the index, never committed.
        out.values.emplace_back(std::nullopt);
        continue;
      }
      ++git_count;
      if (changed.count(*relative) != 0) {
        out.values.emplace_back(std::max(commit->second, stat_time->second));
        ++working_count;
      } else {
        out.values.emplace_back(commit->second);
        clean_to_cache[*relative] = commit->second;
      }
    }

    // Nothing is kept, and no time returned, for a HEAD that moved meanwhile.
    const ProcessOutcome recheck = run(git_command(repo, head_identity_command()));
    if (recheck.failure) return failed(*recheck.failure);
    if (recheck.returncode != 0) return failed("git_exit");
    if (rt::text::strip(recheck.stdout_bytes) != head) return failed("head_changed");
    if (auto reason = abort_reason(cancel_event, deadline)) return failed(*reason);

    write_cache(repo, head, clean_to_cache, lock);

    const auto known = static_cast<std::int64_t>(
        std::count_if(out.values.begin(), out.values.end(), [](const auto& v) { return v.has_value(); }));
    diagnostics["known_count"] = known;
    diagnostics["unknown_count"] = static_cast<std::int64_t>(out.values.size()) - known;
    diagnostics["git_last_change_count"] = git_count;
    diagnostics["working_tree_mtime_count"] = working_count;
    out.reference_epoch = *reference_epoch;
    release_cache_lock(lock);
  }
  return out;
}

}  // namespace kavri::local_search::recency::detail
