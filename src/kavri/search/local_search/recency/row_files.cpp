// The diagnostics map of one recency call and the mapping of page rows to local
// files and their modification times, shared by the document arm and the code arm.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <system_error>

#include "kavri/rt/errors.h"
#include "kavri/rt/urlparse.h"
#include "kavri/search/local_search/recency/detail.h"

namespace kavri::local_search::recency::detail {

namespace fs = std::filesystem;

// Seeds every key with a neutral value, so a run that stops early reports the same 24 keys as one
// that finishes. Json is an ordered map here, so the order of these assignments is also the order
// of the output.
Json base_diagnostics(const RecencyPolicy& policy, const std::vector<SearchResult>& results) {
  Json d = Json::object();
  d["revision"] = std::string(RECENCY_POLICY_REVISION);
  d["resolution"] = policy.resolution;
  d["arm"] = policy.arm;
  d["reason"] = policy.reason;
  d["candidate_count"] = static_cast<std::int64_t>(results.size());
  for (const char* key : {"unique_file_count", "known_count", "unknown_count", "outside_root_count", "orphan_count",
                          "filesystem_mtime_count", "git_last_change_count", "working_tree_mtime_count",
                          "cache_hits", "cache_misses"}) {
    d[key] = 0;
  }
  d["cache_status"] = "not_used";
  d["subprocess_count"] = 0;
  d["subprocess_bytes"] = 0;
  d["resolver_ms"] = 0.0;
  for (const char* key : {"tie_group_count", "moved_count", "demoted_count", "top_k_boundary_changes"}) d[key] = 0;
  d["failure_reason"] = nullptr;
  return d;
}

// Reads 0 for a missing key, a value that is not an integer, or a map that is not an object. A
// float such as resolver_ms therefore reads as 0 as well.
std::int64_t diagnostic_count(const Json& diagnostics, std::string_view key) {
  if (!diagnostics.is_object()) return 0;
  const auto it = diagnostics.find(key);
  if (it == diagnostics.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

void add_diagnostic_count(Json& diagnostics, std::string_view key, std::int64_t by) {
  diagnostics[std::string(key)] = diagnostic_count(diagnostics, key) + by;
}

Clock::time_point subdeadline(std::optional<Clock::time_point> parent) {
  // The earlier limit wins: a parent 0.3 s away leaves 0.3 s, a parent 5 s away leaves the arm's
  // own 1.0 s, counted from this call.
  const Clock::time_point own =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(RECENCY_SUBDEADLINE_SECONDS));
  return parent ? std::min(*parent, own) : own;
}

std::optional<std::string> abort_reason(const RecencyCancelEvent* cancel_event, Clock::time_point deadline) {
  // Cancellation is tested first, so a run that is both cancelled and late reports "cancelled".
  if (cancel_event != nullptr && cancel_event->is_set()) return "cancelled";
  if (Clock::now() >= deadline) return "deadline";
  return std::nullopt;
}

bool is_url(const SearchResult& result) {
  if (result.is_web) return true;
  try {
    const rt::urlparse::SplitResult parts = rt::urlparse::urlsplit(result.file_path);
    // Both a web scheme and a host are required; a name like "http:notes.md" has no host and goes
    // on as a local path, as does one that cannot be split.
    return (parts.scheme == "http" || parts.scheme == "https") && !parts.netloc.empty();
  } catch (const rt::ValueError&) {
    return false;
  }
}

namespace {

// Whether every component of `root` leads `path` (both absolute and normal).
bool within(const fs::path& root, const fs::path& path) {
  // Compares whole components, because a plain string prefix would accept /a/bc as lying under
  // /a/b.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last component of a trailing slash
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

}  // namespace

// The order of the tests decides what is counted: an orphan row with a URL counts as an orphan.
// URL rows, NUL names and failed resolution return none without a counter of their own. Counts are
// per row, so two rows of one outside file add 2.
std::optional<fs::path> local_path(const SearchResult& result, const fs::path& root, Json& diagnostics) {
  if (result.is_orphan_cache) {
    add_diagnostic_count(diagnostics, "orphan_count");
    return std::nullopt;
  }
  if (is_url(result)) return std::nullopt;
  // A NUL cannot name a file.
  if (result.file_path.find('\0') != std::string::npos) return std::nullopt;
  const fs::path given(result.file_path);
  const fs::path candidate = given.is_absolute() ? given : root / given;
  std::error_code ec;
  // Resolves links and ".." but tolerates a missing tail, so a link inside the root that points
  // elsewhere is judged by its target. The root must already be in resolved form, or files inside
  // it would fail the prefix test.
  fs::path resolved = fs::weakly_canonical(candidate, ec);
  if (ec) return std::nullopt;
  if (!within(root, resolved)) {
    add_diagnostic_count(diagnostics, "outside_root_count");
    return std::nullopt;
  }
  return resolved;
}

double request_epoch(std::chrono::system_clock::time_point request_started_at) {
  return std::chrono::duration<double>(request_started_at.time_since_epoch()).count();
}

// Returns one entry per row, in row order, because document_tie_page looks times up by row
// position; a row without a time gets an empty entry. An early stop returns no times at all, only
// the reason.
DocumentTimes document_mtimes_ns(const std::vector<SearchResult>& results, const fs::path& root,
                                 Clock::time_point deadline, const RecencyCancelEvent* cancel_event,
                                 Json& diagnostics) {
  std::map<std::string, std::optional<std::int64_t>> memo;
  DocumentTimes out;
  out.mtimes_ns.reserve(results.size());
  for (const SearchResult& row : results) {
    if (auto reason = abort_reason(cancel_event, deadline)) return {{}, std::move(reason)};
    const std::optional<fs::path> path = local_path(row, root, diagnostics);
    if (!path) {
      out.mtimes_ns.emplace_back(std::nullopt);
      continue;
    }
    auto it = memo.find(path->native());
    if (it == memo.end()) {
      // The limit counts distinct files, not rows: 200 rows over 128 files pass, while a 129th
      // file ends the run.
      if (static_cast<std::int64_t>(memo.size()) >= MAX_CANDIDATE_PATHS) return {{}, "candidate_limit"};
      struct stat st {};
      std::optional<std::int64_t> mtime;
      // A failed stat leaves the time empty, and the memo stores that too, so later rows of the
      // file do not ask again.
      if (::stat(path->c_str(), &st) == 0) mtime = rt::fsio::ns_of(st.st_mtim);
      it = memo.emplace(path->native(), mtime).first;
    }
    out.mtimes_ns.push_back(it->second);
  }
  const auto known = static_cast<std::int64_t>(
      std::count_if(out.mtimes_ns.begin(), out.mtimes_ns.end(), [](const auto& t) { return t.has_value(); }));
  // This counts files, including those whose stat failed, while the next counts are rows. Three
  // rows of one readable file plus one URL row give unique 1, known 3, unknown 1.
  diagnostics["unique_file_count"] = static_cast<std::int64_t>(memo.size());
  diagnostics["known_count"] = known;
  diagnostics["unknown_count"] = static_cast<std::int64_t>(out.mtimes_ns.size()) - known;
  diagnostics["filesystem_mtime_count"] = known;
  return out;
}

}  // namespace kavri::local_search::recency::detail
