// Fair admission of lazy group streams, the freshness of ripgrep's hits in a later
// read of their file, and the one-time notice of a skipped stale conversion cache.
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/log.h"

namespace kavri::local_search::search {
namespace {

const rt::log::Logger& logger() {
  static const rt::log::Logger log = rt::log::get_logger("kavri.local_search");
  return log;
}

// Two windows are the same when their line space, start and end all match, so equal line numbers
// in different line spaces stay distinct.
struct WindowKey {
  std::string space;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const WindowKey&) const = default;
};
struct WindowKeyHash {
  std::size_t operator()(const WindowKey& k) const noexcept {
    return std::hash<std::string>()(k.space) ^ (std::hash<std::int64_t>()(k.start) * 31) ^
           (std::hash<std::int64_t>()(k.end) * 131);
  }
};

// UTF-8 bytes of U+FFFD. The mark stands in for bytes that could not be decoded, so a term holding
// it is no evidence of what the line said.
constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

}  // namespace

// Takes at most one window from each live stream per round. With group A holding three windows, B
// one and a chunk limit of 3, the result is A1, B1, A2. The streams are consumed as they go, and
// `active` points into `groups`, so that vector must not be resized meanwhile.
std::vector<CandidateChunk> round_robin_candidate_iterators(std::vector<CandidateGroupStream>& groups,
                                                            std::int64_t max_candidate_files,
                                                            std::int64_t max_candidate_chunks,
                                                            const std::filesystem::path& query_abs,
                                                            bool query_is_file, const FileCache* file_cache,
                                                            const Deadline& deadline) {
  std::vector<CandidateChunk> candidates;
  if (max_candidate_files <= 0 || max_candidate_chunks <= 0) return candidates;
  std::unordered_set<std::string> admitted_files;
  std::unordered_set<WindowKey, WindowKeyHash> seen_windows;
  std::vector<CandidateGroupStream*> active;
  for (CandidateGroupStream& group : groups) active.push_back(&group);
  const auto files_full = [&] { return static_cast<std::int64_t>(admitted_files.size()) >= max_candidate_files; };
  while (!active.empty()) {
    std::vector<CandidateGroupStream*> next_round;
    for (CandidateGroupStream* group : active) {
      if (deadline.expired()) return candidates;
      // Once the file limit is reached, the group's path is checked before the pull, which spares
      // loading a file that could not be admitted. A group skipped here is not in the next round,
      // so it is dropped for good.
      if (files_full()) {
        const auto path = candidate_group_admission_path(group->match_path, query_abs, query_is_file, file_cache);
        if (!path || admitted_files.count(*path) == 0) continue;
      }
      if (deadline.expired()) return candidates;
      std::optional<CandidateChunk> window = group->chunks();
      if (!window) continue;
      WindowKey key{line_space_key(window->file_path, window->source_kind), window->start_line, window->end_line};
      // A duplicate costs the group its turn but counts against neither limit, and the group stays
      // in rotation.
      if (seen_windows.count(key) > 0) {
        next_round.push_back(group);
        continue;
      }
      seen_windows.insert(std::move(key));
      // The path predicted before the pull can differ from the one the window reports, so the file
      // limit is enforced again on the window itself.
      if (admitted_files.count(window->file_path) == 0 && files_full()) continue;
      admitted_files.insert(window->file_path);
      candidates.push_back(std::move(*window));
      if (static_cast<std::int64_t>(candidates.size()) >= max_candidate_chunks) return candidates;
      next_round.push_back(group);
    }
    active = std::move(next_round);
  }
  return candidates;
}

// A cached entry without a value means no path, while a loaded one gives its display path from the
// absolute file. With nothing cached, the path is resolved from the match path alone.
std::optional<std::string> candidate_group_admission_path(const std::string& match_path,
                                                          const std::filesystem::path& query_abs,
                                                          bool query_is_file, const FileCache* file_cache) {
  if (file_cache != nullptr) {
    if (auto it = file_cache->find(match_path); it != file_cache->end()) {
      if (!it->second) return std::nullopt;
      return paths::normalize_display_path(it->second->file_abs, query_abs, query_is_file, match_path).first;
    }
  }
  return paths::resolve_match_display_path(match_path, query_abs, query_is_file);
}

bool rg_line_space_differs(const Lines& lines) {
  for (const std::string& line : lines) {
    if (line.find('\0') != std::string::npos) return true;
  }
  return false;
}

// True when a ripgrep hit no longer fits the lines just read. The first misfit decides the result,
// and NUL bytes in the lines turn it into false, because the two line counts may then disagree.
bool rg_hits_left_lines(const std::vector<RgMatch>& file_matches, const Lines& lines, bool check_terms) {
  std::unordered_map<std::int64_t, std::string> folded_lines;
  const auto total = static_cast<std::int64_t>(lines.size());
  for (const RgMatch& match : file_matches) {
    if (match.extractor != "ripgrep" || match.projected) continue;
    if (match.line_number <= 0) continue;
    if (match.line_number > total) return !rg_line_space_differs(lines);
    if (!check_terms) continue;
    std::vector<const std::string*> terms;
    for (const std::string& term : match.submatches) {
      if (!term.empty() && term.find(REPLACEMENT_CHARACTER) == std::string::npos) terms.push_back(&term);
    }
    if (terms.empty()) continue;
    const std::string& line = lines[static_cast<std::size_t>(match.line_number - 1)];
    bool found = false;
    for (const std::string* term : terms) {
      if (line.find(*term) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (found) continue;
    // Folding is tried after the exact search fails, and the folded line is kept because several
    // matches may share it. One term found is enough.
    auto folded = folded_lines.find(match.line_number);
    if (folded == folded_lines.end()) {
      folded = folded_lines.emplace(match.line_number, rg_contract::superset_fold(line)).first;
    }
    for (const std::string* term : terms) {
      if (folded->second.find(rg_contract::superset_fold(*term)) != std::string::npos) {
        found = true;
        break;
      }
    }
    if (!found) return !rg_line_space_differs(lines);
  }
  return false;
}

void log_stale_cache_once(std::set<std::string>& seen, const std::string& cache_file_path,
                          const std::string& original_path) {
  // The insert fails for a path already in the caller's set, so the notice repeats only if that
  // set is replaced or cleared.
  if (!seen.insert(cache_file_path).second) return;
  logger().info(
      "Skipping stale conversion cache {} (original {} newer). Run `kavri prepare --only convert {}` or "
      "`kavri clean --artifacts-only --yes` to refresh.",
      cache_file_path, original_path, original_path);
}

}  // namespace kavri::local_search::search
