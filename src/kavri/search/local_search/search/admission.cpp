// The local source's chunk construction seam: document admission of the files a
// candidate budget selects, the chunk build over the source's per-search caches,
// and the per-file materialization outcomes of an opt-in stage capture.
#include <chrono>
#include <unordered_set>

#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/capture.h"
#include "kavri/search/local_search/search/chunks.h"

namespace kavri::local_search::search {
namespace {

// Keeps first-appearance order, and the limit counts distinct paths: a, a, b, c with limit 2 gives
// a and b. A limit of 0 gives nothing, and no limit takes every path.
std::vector<std::string> distinct_paths(const std::vector<RgMatch>& matches, std::optional<std::int64_t> limit) {
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (const RgMatch& match : matches) {
    if (limit && static_cast<std::int64_t>(paths.size()) >= *limit) break;
    if (seen.insert(match.path).second) paths.push_back(match.path);
  }
  return paths;
}

// The argument is a point on Deadline::clock's own scale, in seconds since its epoch, not a time
// left to run: 2.0 means two seconds after that epoch. Without a value there is no deadline.
Deadline deadline_at(std::optional<double> deadline_s) {
  if (!deadline_s) return Deadline::none();
  const auto since_epoch = std::chrono::duration_cast<Deadline::clock::duration>(
      std::chrono::duration<double>(*deadline_s));
  return Deadline::at(Deadline::clock::time_point(since_epoch));
}

}  // namespace

// Answers from the verdicts stored on the source and asks the service only about new paths.
// Refusals are stored as well as admissions, so a file is judged once per source. The result is
// limited to the first max_files distinct paths, whatever else has a verdict.
std::set<std::string> LocalFsSource::admitted_paths(const std::vector<RgMatch>& matches,
                                                    std::optional<std::int64_t> max_files, bool optional) {
  if (!document_admission || !document_headers) {
    throw AssertionError("file admission needs the request's document admission service and a header map");
  }
  // build_chunks already holds this mutex when it calls here, so state_mu must be a recursive one;
  // a plain mutex would deadlock.
  std::lock_guard lock(state_mu);
  const std::vector<std::string> paths = distinct_paths(matches, max_files);
  std::vector<std::string> fresh;
  for (const std::string& path : paths) {
    if (admission_verdicts.count(path) == 0) fresh.push_back(path);
  }
  if (!fresh.empty()) {
    // A failing service writes no verdict: a later call asks again.
    const HeaderMap headers = document_admission->load_headers(fresh, optional);
    // Holds pointers into headers, which therefore has to stay alive and unchanged while this
    // index is used.
    std::unordered_map<std::string, const std::string*> by_path;
    for (const auto& [path, header] : headers) by_path.emplace(path, &header);
    for (const std::string& path : fresh) {
      auto it = by_path.find(path);
      // A file with an empty header is still admitted; it just gets no entry in the header map.
      if (it != by_path.end() && !it->second->empty()) document_headers->set(path, *it->second);
    }
    // Being present in the service's answer is what admits a file, not the text of its header. A
    // path the service left out is stored as refused.
    for (const std::string& path : fresh) admission_verdicts[path] = by_path.count(path) > 0;
  }
  std::set<std::string> kept;
  for (const std::string& path : paths) {
    if (admission_verdicts.at(path)) kept.insert(path);
  }
  return kept;
}

std::vector<CandidateChunk> LocalFsSource::build_chunks(const std::vector<RgMatch>& matches_in,
                                                        const std::vector<std::string>& keywords,
                                                        std::int64_t max_candidate_files,
                                                        std::int64_t max_candidate_chunks,
                                                        const NamedList<double>& kw_weights,
                                                        const BuildChunksOptions& args) {
  // Held for the whole build, because the builder gets raw pointers to caches and sinks that
  // belong to this source.
  std::lock_guard lock(state_mu);
  // Created on the first build and kept, so later builds on the same source reuse what was read.
  if (!chunk_caches) chunk_caches = std::make_shared<ChunkCaches>();
  const std::vector<RgMatch>* matches = &matches_in;
  const MatchGroups* match_groups = args.match_groups ? &*args.match_groups : nullptr;
  std::vector<RgMatch> kept_matches;
  MatchGroups kept_groups;
  if (document_admission) {
    // With groups, the first match of each stands for its file, so the order of the groups, not of
    // the flat matches, decides which files fall within the file budget.
    std::vector<RgMatch> heads;
    if (match_groups != nullptr) {
      for (const auto& group : *match_groups) {
        if (!group.empty()) heads.push_back(group.front());
      }
    }
    const std::set<std::string> kept =
        admitted_paths(match_groups != nullptr ? heads : matches_in, max_candidate_files, /*optional=*/true);
    // Drops files past the budget as well as refused ones. With a budget of 2 and files a, b, c,
    // where b is refused, only a remains: c does not move up into the free place.
    for (const RgMatch& match : matches_in) {
      if (kept.count(match.path) > 0) kept_matches.push_back(match);
    }
    matches = &kept_matches;
    if (match_groups != nullptr) {
      for (const auto& group : *match_groups) {
        // Tests only the group's first match and then keeps or drops the group as a whole.
        if (!group.empty() && kept.count(group.front().path) > 0) kept_groups.push_back(group);
      }
      // The options below keep this pointer, so kept_groups is declared at method level to outlive
      // the builder call.
      match_groups = &kept_groups;
    }
  }
  const bool capture = phase1_capture != nullptr;
  std::set<std::string> attempted_files;
  const Deadline deadline = deadline_at(args.deadline_s);

  CandidateChunkOptions options;
  options.max_candidate_files = max_candidate_files;
  options.max_candidate_chunks = max_candidate_chunks;
  options.kw_weights = kw_weights;
  options.preserve_match_order = args.preserve_match_order;
  options.match_groups = match_groups;
  options.fair_match_group_admission = args.fair_match_group_admission;
  options.fair_file_admission = args.fair_file_admission;
  options.deadline = deadline;
  options.reranker_seats = args.reranker_seats;
  options.window_lines = static_cast<int>(config.search.noindex_window_lines);
  options.max_file_size = config.index.max_file_size;
  options.file_cache = &chunk_caches->file_cache;
  options.hit_window_cache = &chunk_caches->hit_window_cache;
  options.outline_cache = &chunk_caches->outline_cache;
  options.header_cache = &chunk_caches->header_cache;
  options.snippet_cache = &chunk_caches->snippet_cache;
  options.display_meta_cache = &chunk_caches->display_meta_cache;
  options.stale_logged = &stale_logged;
  options.visual_query = visual_query;
  options.candidate_annotator = candidate_annotator ? &candidate_annotator : nullptr;
  options.drop_sink = &materialization_drops;
  // Drop details and attempted files are collected only for a capture; the plain drop sink above
  // is always connected.
  options.drop_detail_sink = capture ? &materialization_drop_details : nullptr;
  options.attempted_file_sink = capture ? &attempted_files : nullptr;

  std::vector<CandidateChunk> candidates = build_candidate_chunks(*matches, path, keywords, options);
  // What follows only describes the finished build for the capture; the candidates are returned
  // the same either way.
  if (!capture) return candidates;

  // Taken from the matches left after admission, so a refused file gets no outcome here.
  const std::vector<std::string> input_files = distinct_paths(*matches, std::nullopt);
  std::unordered_set<std::string> candidate_files;
  for (const CandidateChunk& chunk : candidates) candidate_files.insert(chunk.file_path);
  // Sampled once after the build, so the reasons of all files and the snapshot's complete flag
  // rest on the same answer.
  const bool deadline_hit = deadline.expired();
  const auto [query_abs, query_is_file] = paths::resolve_query_target(path);
  const FileCache& file_cache = chunk_caches->file_cache;
  nlohmann::ordered_json outcomes = nlohmann::ordered_json::array();
  for (const std::string& file : input_files) {
    nlohmann::ordered_json outcome = nlohmann::ordered_json::object();
    outcome["file_path"] = capture_relative_path(file, capture_root);
    std::string status;
    std::optional<std::string> reason;
    // The most specific evidence comes first: a recorded drop names its own reason and wins over
    // everything below. Only then is a file that was never attempted put down to the deadline or
    // the budget.
    if (auto drop = materialization_drop_details.find(file); drop != materialization_drop_details.end()) {
      status = "failure";
      reason = drop->second;
    } else if (attempted_files.count(file) == 0) {
      status = "unprocessed";
      reason = deadline_hit ? "deadline_exhausted" : "candidate_budget_exhausted";
    } else if (auto entry = file_cache.find(file); entry != file_cache.end() && entry->second) {
      // Candidates carry display paths while input files carry match paths, so the name is
      // converted the same way before the lookup. Comparing the raw path could report a
      // materialized file as missing.
      const std::string display =
          paths::normalize_display_path(entry->second->file_abs, query_abs, query_is_file, file).first;
      if (candidate_files.count(display) > 0) {
        status = "materialized";
      } else if (deadline_hit) {
        // The file was read but gave no chunk. After the deadline that says nothing about the
        // file, so it counts as unprocessed; with time left it is a real failure.
        status = "unprocessed";
        reason = "deadline_exhausted";
      } else {
        status = "failure";
        reason = "no_chunk_generated";
      }
    } else {
      // Reached when a file was attempted but has no usable cache entry and no recorded drop.
      status = "failure";
      reason = "negative_cache_without_reason";
    }
    outcome["status"] = status;
    // A materialized file has no reason, and the key is then left out rather than set to null.
    if (reason) outcome["reason"] = *reason;
    outcomes.push_back(std::move(outcome));
  }
  StageSnapshot snapshot;
  snapshot.plan = args.capture_plan;
  snapshot.metadata["input_file_count"] = static_cast<std::int64_t>(input_files.size());
  snapshot.metadata["max_candidate_files"] = max_candidate_files;
  snapshot.metadata["max_candidate_chunks"] = max_candidate_chunks;
  snapshot.metadata["outcomes"] = std::move(outcomes);
  // An expired deadline marks the snapshot incomplete even when every listed file was
  // materialized.
  snapshot.complete = !deadline_hit;
  capture_pipeline_stage(phase1_capture.get(), "materialization", capture_root, args.capture_round, snapshot,
                         candidates);
  return candidates;
}

}  // namespace kavri::local_search::search
