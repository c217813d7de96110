// The rescue legs that draw only on the candidate pool: omitted source files and
// support-to-source pairs that retrieval already admitted. No file is read here.
#include <algorithm>
#include <map>

#include "kavri/search/local_search/code_paths.h"
#include "kavri/search/local_search/code_rescue/diversity.h"
#include "kavri/search/local_search/shared.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::code_rescue {

namespace fs = std::filesystem;

namespace {

// Builds rescue hits from chunks that retrieval admitted. Both legs first reduce the chunks to the
// best one per file, then filter, convert and sort them. One leg offers source files absent from
// the page; the other pairs support files with sources by stem and directory, and may also offer a
// source that sits in the page's tail. The reduced lists point into the caller's chunk vector,
// which has to stay unchanged while a leg runs.
std::string file_name_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The source file stays empty for the plain candidate leg; the counterpart leg passes the support
// file that led to the hit.
CodeFileRescueHit candidate_hit(const CandidateChunk& chunk, double priority, std::string source,
                                std::string source_file = "") {
  SearchResult row = shared::to_result(chunk, priority, 0.0, chunk.lexical_score);
  return CodeFileRescueHit{std::move(row), priority, std::move(source), std::move(source_file)};
}

// Per file, the first chunk of the highest priority, in order of first appearance.
template <class Keep>
std::vector<std::pair<double, const CandidateChunk*>> best_chunk_per_file(
    const std::vector<CandidateChunk>& all_candidates, Keep&& keep) {
  std::vector<std::pair<double, const CandidateChunk*>> best;
  std::map<std::string, std::size_t> slot;
  for (const CandidateChunk& chunk : all_candidates) {
    // An empty priority drops the chunk, so a file whose chunks are all dropped never gets a slot.
    const std::optional<double> priority = keep(chunk);
    if (!priority) continue;
    // best.size() is the index the new entry will take; for a known file emplace keeps the old
    // slot.
    auto [at, fresh] = slot.emplace(chunk.file_path, best.size());
    if (fresh) {
      best.emplace_back(*priority, &chunk);
    } else if (*priority > best[at->second].first) {
      // Replaces in place, so the file keeps its first-appearance position. Only a strictly higher
      // priority gets here, which leaves the earlier chunk in place on a tie.
      best[at->second] = {*priority, &chunk};
    }
  }
  return best;
}

}  // namespace

double code_candidate_file_priority(const CandidateChunk& candidate) {
  const double source_prior = code_paths::is_rescuable_code_source_path(candidate.file_path) ? 1.0 : 0.0;
  // A source file with lexical 0.4 and path 0.2 gets 0.4 + 0.13 + 0.2 = 0.73; the same scores on
  // __init__.py end at 0.67.
  double priority = (candidate.lexical_score + 0.65 * candidate.path_score) + 0.2 * source_prior;
  if (file_name_of(candidate.file_path) == "__init__.py") priority -= 0.06;
  return priority;
}

std::vector<CodeFileRescueHit> candidate_file_rescue_hits(const std::vector<CandidateChunk>& all_candidates,
                                                          const std::set<std::string>& present_files,
                                                          const std::optional<std::string>& file_type) {
  const std::optional<std::string> required = code_paths::normalized_file_type_ext(file_type);
  const auto best = best_chunk_per_file(all_candidates, [&](const CandidateChunk& chunk) -> std::optional<double> {
    if (present_files.count(chunk.file_path) != 0) return std::nullopt;
    if (!code_paths::is_rescuable_code_source_path(chunk.file_path)) return std::nullopt;
    // Without a required extension every rescuable source passes. The chunk's extension is
    // lower-cased before the comparison, so letter case in file names does not matter.
    if (required &&
        rt::text::lower(code_relation_helpers::detail::path_extension(fs::path(file_name_of(chunk.file_path)))) !=
            *required) {
      return std::nullopt;
    }
    const double priority = code_candidate_file_priority(chunk);
    // The source bonus alone gives 0.2, below the 0.3 floor, so some retrieval evidence is needed:
    // with lexical 0, a path score of 0.1 gives 0.265 and is dropped, while 0.2 gives 0.33 and
    // stays.
    if (priority < CODE_FILE_RESCUE_MIN_CANDIDATE_SCORE) return std::nullopt;
    return priority;
  });
  std::vector<CodeFileRescueHit> hits;
  for (const auto& [priority, chunk] : best) hits.push_back(candidate_hit(*chunk, priority, "candidate"));
  std::stable_sort(hits.begin(), hits.end(), [](const CodeFileRescueHit& a, const CodeFileRescueHit& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    if (a.result.fts_score != b.result.fts_score) return a.result.fts_score > b.result.fts_score;
    // A missing path score ranks as 0.
    const double pa = a.result.path_score.value_or(0.0);
    const double pb = b.result.path_score.value_or(0.0);
    if (pa != pb) return pa > pb;
    if (a.result.file_path != b.result.file_path) return a.result.file_path < b.result.file_path;
    return a.result.start_line < b.result.start_line;
  });
  return hits;
}

std::vector<CodeFileRescueHit> admitted_candidate_counterpart_hits(const std::vector<CandidateChunk>& all_candidates,
                                                                   const std::set<std::string>& present_files,
                                                                   const std::set<std::string>& tail_present_files,
                                                                   const std::optional<std::string>& file_type) {
  if (!code_paths::is_rescuable_code_file_type(file_type)) return {};
  // No chunk is filtered out yet, because a support file already on the page can still point at a
  // source that is not.
  const auto best = best_chunk_per_file(
      all_candidates, [](const CandidateChunk& chunk) -> std::optional<double> { return code_candidate_file_priority(chunk); });

  struct Source {
    fs::path path;
    double priority;
    const CandidateChunk* chunk;
  };
  std::vector<std::pair<double, std::string>> support_files;
  std::map<std::string, std::vector<Source>> sources_by_stem;
  for (const auto& [priority, chunk] : best) {
    const std::string& file_path = chunk->file_path;
    // Tested before the source check, so a path that satisfies both is treated as support and
    // never offered as a source.
    if (code_paths::is_code_support_path(file_path)) {
      support_files.emplace_back(priority, file_path);
      continue;
    }
    if (!code_paths::is_rescuable_code_source_path(file_path) || !code_paths::path_matches_file_type(file_path, file_type)) {
      continue;
    }
    const fs::path path(file_path);
    // Grouping by stem lets each support file look up its sources directly; files sharing a stem
    // are told apart by directory later.
    sources_by_stem[code_relation_helpers::detail::path_stem(path)].push_back({path, priority, chunk});
  }
  // Strongest support first: when several point at one source, the seen set keeps the first, so
  // the hit records the strongest support file.
  std::stable_sort(support_files.begin(), support_files.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });

  std::vector<CodeFileRescueHit> hits;
  std::set<std::string> seen_files;
  for (const auto& [support_priority, support_file] : support_files) {
    const std::optional<std::string> source_stem = code_relation_helpers::code_support_counterpart_stem(support_file);
    if (!source_stem || source_stem->empty()) continue;
    std::set<std::vector<std::string>> candidate_dirs;
    for (auto& dir : code_paths::code_counterpart_candidate_dirs(support_file)) candidate_dirs.insert(std::move(dir));
    // Also tries the underscore form, so a support file whose counterpart stem is parser can find
    // both parser and _parser.
    for (const std::string& stem : {*source_stem, "_" + *source_stem}) {
      const auto listed = sources_by_stem.find(stem);
      if (listed == sources_by_stem.end()) continue;
      for (const Source& source : listed->second) {
        // Normalised by text alone, so ./src/a.py becomes src/a.py and its directory parts can
        // equal the candidate lists.
        const fs::path normal = source.path.lexically_normal();
        const std::string display_path = normal.generic_string();
        std::vector<std::string> parent_parts;
        for (const fs::path& part : normal.parent_path()) {
          if (!part.empty() && part != ".") parent_parts.push_back(part.generic_string());
        }
        if (candidate_dirs.count(parent_parts) == 0) continue;
        if (seen_files.count(display_path) != 0) continue;
        // A file on the page is offered only if it is also in the tail set; one off the page
        // passes.
        if (present_files.count(display_path) != 0 && tail_present_files.count(display_path) == 0) continue;
        // The stronger side counts: a source at 0.4 found through a support file at 0.9 enters
        // with 0.9.
        const double priority = std::max(source.priority, support_priority);
        seen_files.insert(display_path);
        hits.push_back(candidate_hit(*source.chunk, priority, "counterpart", support_file));
      }
    }
  }
  // Sorted again because taking the maximum can lift a source above hits found through stronger
  // support files; equal priorities fall back to path order.
  std::stable_sort(hits.begin(), hits.end(), [](const CodeFileRescueHit& a, const CodeFileRescueHit& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    return a.result.file_path < b.result.file_path;
  });
  return hits;
}

}  // namespace kavri::local_search::code_rescue
