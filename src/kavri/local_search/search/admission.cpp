// The local source's chunk construction seam: document admission of the files a
// candidate budget selects, the chunk build over the source's per-search caches,
// and the per-file materialization outcomes of an opt-in stage capture.
#include <unordered_set>

#include "kavri/local_search/paths.h"
#include "kavri/local_search/search/chunks.h"

namespace kavri::local_search::search {
namespace {

// Paths in the order of their first match, without repeats. The limit counts distinct paths, not
// matches: matches in a, a, b, c with limit 2 give a, b. A limit of zero or less gives an empty
// list, and no limit keeps every path.
std::vector<std::string> distinct_paths(const std::vector<RgMatch>& matches, std::optional<std::int64_t> limit) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const RgMatch& match : matches) {
    if (limit && static_cast<std::int64_t>(paths.size()) >= *limit) break;
    if (seen.insert(match.path).second) paths.push_back(match.path);
  }
  return paths;
}

// The caller must hold state.mutex, since this reads and fills the verdict and header caches. The
// file limit applies before the verdicts, so a refused file still uses up a place: with limit 2
// and files a (refused), b, c, the result is only b. The result is sorted by path, so it serves
// for membership tests and not for match order.
std::set<std::string> admitted_paths_locked(ChunkSourceState& state, const ChunkSourceSettings& settings,
                                            const std::vector<RgMatch>& matches,
                                            std::optional<std::int64_t> max_files, bool optional) {
  if (!settings.document_admission) {
    throw AssertionError("admitted paths need the request's document admission service");
  }
  const std::vector<std::string> paths = distinct_paths(matches, max_files);
  std::vector<std::string> fresh;
  // Only files without a cached verdict go to the service. A refusal is cached as well, so a
  // refused file is not asked about again.
  for (const std::string& path : paths) {
    if (state.admission_verdicts.count(path) == 0) fresh.push_back(path);
  }
  if (!fresh.empty()) {
    const types::HeaderMap headers = settings.document_admission(fresh, optional);
    // The map points into `headers`, which must outlive it. If a path occurs twice, emplace keeps
    // the first header.
    std::unordered_map<std::string, const std::string*> by_path;
    for (const auto& [path, header] : headers) by_path.emplace(path, &header);
    for (const std::string& path : fresh) {
      auto it = by_path.find(path);
      // An empty header still admits the file but leaves no entry in document_headers.
      if (it != by_path.end() && !it->second->empty()) state.document_headers[path] = *it->second;
    }
    // Being present in the answer is the verdict, and a path the service left out is refused.
    // Verdicts are written only after the service has returned, so a call that throws leaves these
    // files unjudged and the next call asks again.
    for (const std::string& path : fresh) state.admission_verdicts[path] = by_path.count(path) > 0;
  }
  std::set<std::string> kept;
  for (const std::string& path : paths) {
    if (state.admission_verdicts[path]) kept.insert(path);
  }
  return kept;
}

}  // namespace

std::set<std::string> source_admitted_paths(ChunkSourceState& state, const ChunkSourceSettings& settings,
                                            const std::vector<RgMatch>& matches,
                                            std::optional<std::int64_t> max_files, bool optional) {
  std::lock_guard lock(state.mutex);
  return admitted_paths_locked(state, settings, matches, max_files, optional);
}

// Holds the state's mutex from admission through the chunk build to the capture callback, because
// all of them work on the same caches. With an admission service, refused files are removed before
// the build sees any match.
std::vector<CandidateChunk> source_build_chunks(ChunkSourceState& state, const ChunkSourceSettings& settings,
                                                const std::vector<RgMatch>& matches_in,
                                                const std::vector<std::string>& keywords,
                                                const BuildChunksArgs& args) {
  std::lock_guard lock(state.mutex);
  const std::vector<RgMatch>* matches = &matches_in;
  const MatchGroups* match_groups = args.match_groups;
  // Declared outside the admission block because `matches` and `match_groups` may point at them
  // until the function returns.
  std::vector<RgMatch> kept_matches;
  MatchGroups kept_groups;
  if (settings.document_admission) {
    std::vector<RgMatch> heads;
    if (match_groups != nullptr) {
      for (const auto& group : *match_groups) {
        if (!group.empty()) heads.push_back(group.front());
      }
    }
    // With match groups, the file budget follows the order of the groups, taken from each group's
    // first match. With a budget of 2 and groups led by b, a, c, only b and a are considered, and
    // every match in c is dropped even if it comes first in `matches_in`.
    const std::vector<RgMatch>& ordered = match_groups != nullptr ? heads : matches_in;
    const std::set<std::string> kept = admitted_paths_locked(state, settings, ordered, args.max_candidate_files, true);
    for (const RgMatch& match : matches_in) {
      if (kept.count(match.path) > 0) kept_matches.push_back(match);
    }
    matches = &kept_matches;
    if (match_groups != nullptr) {
      for (const auto& group : *match_groups) {
        // A group is kept or dropped whole, by the path of its first match. Empty groups disappear
        // here.
        if (!group.empty() && kept.count(group.front().path) > 0) kept_groups.push_back(group);
      }
      match_groups = &kept_groups;
    }
  }
  const bool capture = static_cast<bool>(settings.capture);
  std::set<std::string> attempted_files;

  CandidateChunkOptions options;
  options.max_candidate_files = args.max_candidate_files;
  options.max_candidate_chunks = args.max_candidate_chunks;
  options.kw_weights = args.kw_weights;
  options.preserve_match_order = args.preserve_match_order;
  options.match_groups = match_groups;
  options.fair_match_group_admission = args.fair_match_group_admission;
  options.fair_file_admission = args.fair_file_admission;
  options.deadline = args.deadline;
  options.reranker_seats = args.reranker_seats;
  // Without a config, the window and file size limits keep the defaults of CandidateChunkOptions.
  if (settings.config != nullptr) {
    options.window_lines = static_cast<int>(settings.config->search.noindex_window_lines);
    options.max_file_size = settings.config->index.max_file_size;
  }
  // The caches are passed by address, so what one build stores is there for the next build on this
  // state.
  options.file_cache = &state.file_cache;
  options.hit_window_cache = &state.hit_window_cache;
  options.outline_cache = &state.outline_cache;
  options.header_cache = &state.header_cache;
  options.snippet_cache = &state.snippet_cache;
  options.display_meta_cache = &state.display_meta_cache;
  options.stale_logged = &state.stale_logged;
  options.visual_query = settings.visual_query;
  options.candidate_annotator = settings.candidate_annotator ? &*settings.candidate_annotator : nullptr;
  options.drop_sink = &state.materialization_drops;
  // The detailed sinks are connected only for a capture, and the outcome loop below depends on
  // both of them.
  options.drop_detail_sink = capture ? &state.materialization_drop_details : nullptr;
  options.attempted_file_sink = capture ? &attempted_files : nullptr;

  std::vector<CandidateChunk> candidates = build_candidate_chunks(*matches, settings.path, keywords, options);
  if (!capture) return candidates;

  const std::vector<std::string> input_files = distinct_paths(*matches, std::nullopt);
  std::unordered_set<std::string> candidate_files;
  for (const CandidateChunk& chunk : candidates) candidate_files.insert(chunk.file_path);
  // Read once after the build, so that every outcome and the final completeness flag agree even if
  // the deadline passes during the loop.
  const bool deadline_hit = args.deadline.expired();
  const auto [query_abs, query_is_file] = paths::resolve_query_target(settings.path);
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
  // Gives each input file one status, and the order of the tests matters: a recorded drop reason
  // wins over everything else, then comes whether the file was attempted, then whether its cached
  // content led to a chunk.
  for (const std::string& path : input_files) {
    nlohmann::ordered_json outcome = nlohmann::ordered_json::object();
    // Only the reported name is made relative; the lookups below still use the path as matched.
    outcome["file_path"] = settings.capture_relative_path ? settings.capture_relative_path(path) : path;
    std::string status;
    std::optional<std::string> reason;
    if (auto drop = state.materialization_drop_details.find(path); drop != state.materialization_drop_details.end()) {
      status = "failure";
      reason = drop->second;
    } else if (attempted_files.count(path) == 0) {
      status = "unprocessed";
      reason = deadline_hit ? "deadline_exhausted" : "candidate_budget_exhausted";
    } else if (auto entry = state.file_cache.find(path); entry != state.file_cache.end() && entry->second) {
      // Chunks carry display paths while the inputs are match paths, so the path is normalized
      // before it is looked up among the chunk files.
      const std::string display =
          paths::normalize_display_path(entry->second->file_abs, query_abs, query_is_file, path).first;
      if (candidate_files.count(display) > 0) {
        status = "materialized";
      } else if (deadline_hit) {
        // After the deadline, a missing chunk does not prove that the file yields none, so it
        // counts as unprocessed and not as a failure.
        status = "unprocessed";
        reason = "deadline_exhausted";
      } else {
        status = "failure";
        reason = "no_chunk_generated";
      }
    } else {
      // The file was attempted, but the file cache has no entry or an empty one, and no drop
      // reason was recorded.
      status = "failure";
      reason = "negative_cache_without_reason";
    }
    outcome["status"] = status;
    if (reason) outcome["reason"] = *reason;
    outcomes.push_back(std::move(outcome));
  }
  nlohmann::ordered_json metadata = nlohmann::ordered_json::object();
  metadata["input_file_count"] = static_cast<std::int64_t>(input_files.size());
  metadata["max_candidate_files"] = args.max_candidate_files;
  metadata["max_candidate_chunks"] = args.max_candidate_chunks;
  metadata["outcomes"] = std::move(outcomes);
  // The last argument is true only if the deadline had not passed when the build ended.
  settings.capture(args.capture_round, args.capture_plan, candidates, metadata, !deadline_hit);
  return candidates;
}

}  // namespace kavri::local_search::search
