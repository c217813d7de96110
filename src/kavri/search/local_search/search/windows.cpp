// Ranked match groups to a bounded pool of annotated candidate chunks: sequential
// admission with reranker seats, or fair rotation over the groups or their files.
#include <unordered_map>
#include <unordered_set>

#include "kavri/search/local_search/paths.h"
#include "kavri/search/local_search/search/chunks.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/rt/text.h"

namespace kavri::local_search::search {
namespace {

using Group = std::pair<std::string, std::vector<RgMatch>>;

// An annotator that is null, or that points to an empty callable, counts as absent, so a caller
// may invoke it only after this returns true.
bool has_annotator(const CandidateAnnotator* annotator) { return annotator != nullptr && *annotator; }

// The eligible chunks of a raw stream: annotated, with rejected ones skipped.
CandidateStream eligible_candidates(CandidateStream raw, const CandidateAnnotator* annotator) {
  if (!has_annotator(annotator)) return raw;
  // The stream holds the annotator as a bare pointer, so the options it came from must outlive
  // every draw.
  return [raw = std::move(raw), annotator]() -> std::optional<CandidateChunk> {
    // Rejected chunks are passed over inside one call, because a nullopt from this stream has to
    // mean that it is exhausted, not that one chunk was refused.
    while (std::optional<CandidateChunk> chunk = raw()) {
      if (std::optional<CandidateChunk> annotated = (*annotator)(*chunk)) return annotated;
    }
    return std::nullopt;
  };
}

// The streams of one path, one after the other in group order.
CandidateStream chained(std::vector<CandidateStream> parts) {
  // The position lives behind a shared pointer, so copies of the returned callable advance one
  // common cursor instead of each replaying the parts.
  auto state = std::make_shared<std::pair<std::vector<CandidateStream>, std::size_t>>(std::move(parts), 0);
  return [state]() -> std::optional<CandidateChunk> {
    auto& [streams, at] = *state;
    while (at < streams.size()) {
      if (std::optional<CandidateChunk> chunk = streams[at]()) return chunk;
      streams[at] = nullptr;  // an exhausted stream lets go of its file
      ++at;
    }
    return std::nullopt;
  };
}

// Explicit groups win over both other modes and are copied in their order. With preserved order
// each match becomes a group of its own; otherwise matches merge by path in first-seen order.
// Matches in files a, b, a thus give three groups when order is preserved, and a with two matches,
// then b with one, when it is not.
std::vector<Group> group_matches(const std::vector<RgMatch>& matches, const MatchGroups* match_groups,
                                 bool preserve_match_order) {
  std::vector<Group> groups;
  if (match_groups != nullptr) {
    for (std::size_t i = 0; i < match_groups->size(); ++i) {
      const auto& group = (*match_groups)[i];
      if (group.empty()) continue;
      // The index before the NUL keeps two groups of the same file distinct. Such a key is not a
      // path, so readers must take the path from the group's first match.
      std::string key = std::to_string(i);
      key.push_back('\0');
      key += group.front().path;
      groups.emplace_back(std::move(key), group);
    }
  } else if (preserve_match_order) {
    for (std::size_t i = 0; i < matches.size(); ++i) {
      std::string key = std::to_string(i);
      key.push_back('\0');
      key += matches[i].path;
      groups.emplace_back(std::move(key), std::vector<RgMatch>{matches[i]});
    }
  } else {
    std::unordered_map<std::string, std::size_t> at;
    for (const RgMatch& match : matches) {
      // The map stores a position in groups. The size taken before the append is the index the new
      // group will get, and a repeated path keeps its first index.
      auto [it, fresh] = at.emplace(match.path, groups.size());
      if (fresh) groups.emplace_back(match.path, std::vector<RgMatch>{});
      groups[it->second].second.push_back(match);
    }
  }
  return groups;
}

}  // namespace

std::vector<CandidateChunk> build_candidate_chunks(const std::vector<RgMatch>& matches, const std::string& query_path,
                                                   const std::vector<std::string>& keywords,
                                                   const CandidateChunkOptions& options) {
  // Empty matches end the build here even when options.match_groups holds groups.
  if (matches.empty() || options.max_candidate_files <= 0 || options.max_candidate_chunks <= 0 ||
      options.deadline.expired()) {
    return {};
  }
  auto ctx = std::make_shared<detail::BuildContext>();
  ctx->file_cache = options.file_cache;
  ctx->hit_window_cache = options.hit_window_cache;
  ctx->outline_cache = options.outline_cache;
  ctx->header_cache = options.header_cache;
  ctx->snippet_cache = options.snippet_cache;
  ctx->display_meta_cache = options.display_meta_cache;
  ctx->window_lines = options.window_lines;
  ctx->max_file_size = options.max_file_size;
  ctx->visual_query = options.visual_query;
  ctx->deadline = options.deadline;
  ctx->drop_sink = options.drop_sink;
  ctx->drop_detail_sink = options.drop_detail_sink;
  ctx->attempted_file_sink = options.attempted_file_sink;
  ctx->keywords = fast_search::normalize_rg_keywords(keywords);
  ctx->limits = semantic_window::compute_window_limits(options.window_lines);
  std::tie(ctx->query_abs, ctx->query_is_file) = paths::resolve_query_target(query_path);
  ctx->query_root = paths::query_root_for_target(ctx->query_abs, ctx->query_is_file);
  // Supplied groups force this flag because their keys carry an index prefix; the code below uses
  // a key as a path only when the flag is off.
  ctx->preserve_match_order = options.preserve_match_order || options.match_groups != nullptr;

  const std::vector<Group> file_groups = group_matches(matches, options.match_groups, ctx->preserve_match_order);
  const nlp::KeywordWeights kw_weights =
      options.kw_weights ? *options.kw_weights : nlp::compute_keyword_weights(ctx->keywords);
  if (!kw_weights.empty()) {
    nlp::KeywordWeights coverage;
    for (const auto& [keyword, weight] : kw_weights) {
      std::string key = rt::text::lower(rg_contract::normalize_rg_keyword(keyword));
      if (key.empty()) continue;
      // Keywords that normalize to the same key share one entry, which keeps the first one's
      // position and takes the last one's weight: "Foo" at 0.4 followed by "foo" at 0.9 leaves foo
      // at 0.9.
      auto it = std::find_if(coverage.begin(), coverage.end(), [&](const auto& e) { return e.first == key; });
      if (it != coverage.end()) {
        it->second = weight;
      } else {
        coverage.emplace_back(std::move(key), weight);
      }
    }
    ctx->coverage_weights = std::move(coverage);
  }
  // The context keeps only a pointer to this set, so it has to be declared at function scope; a
  // narrower block would leave that pointer dangling while streams are drawn.
  std::set<std::string> local_stale;
  ctx->stale_logged_set = options.stale_logged != nullptr ? options.stale_logged : &local_stale;
  const CandidateAnnotator* annotator = options.candidate_annotator;

  {
    // The files the build may load, in the order it loads them, prepared ahead.
    const bool fair = options.fair_match_group_admission && options.match_groups != nullptr;
    std::vector<std::string> upcoming;
    std::unordered_set<std::string> listed;
    const auto note = [&](const std::string& path) {
      // The size test runs before the insert, so the list stops at max_candidate_files distinct
      // paths and repeats take no place.
      if (static_cast<std::int64_t>(listed.size()) < options.max_candidate_files && listed.insert(path).second) {
        upcoming.push_back(path);
      }
    };
    if (fair) {
      for (const auto& group : *options.match_groups) {
        if (!group.empty()) note(group.front().path);
      }
    } else {
      for (const auto& [key, group] : file_groups) {
        if (!group.empty()) note(ctx->preserve_match_order ? group.front().path : key);
      }
    }
    detail::start_group_file_prefetch(*ctx, upcoming);
  }

  // This branch returns on its own, so the reranker seats and the repeated-window check further
  // down do not apply to fair admission.
  if (options.fair_match_group_admission && options.match_groups != nullptr) {
    std::vector<CandidateGroupStream> streams;
    for (const auto& group : *options.match_groups) {
      if (group.empty()) continue;
      streams.push_back({group.front().path, eligible_candidates(detail::iter_candidate_group(ctx, group), annotator)});
    }
    if (options.fair_file_admission) {
      std::vector<std::pair<std::string, std::vector<CandidateStream>>> by_path;
      std::unordered_map<std::string, std::size_t> at;
      // Groups of one file are folded into a single stream, which gives each file one place in the
      // rotation instead of one per group: groups in a, a, b become two streams, a with its two
      // parts chained, and b.
      for (CandidateGroupStream& stream : streams) {
        auto [it, fresh] = at.emplace(stream.match_path, by_path.size());
        if (fresh) by_path.emplace_back(stream.match_path, std::vector<CandidateStream>{});
        by_path[it->second].second.push_back(std::move(stream.chunks));
      }
      streams.clear();
      for (auto& [path, parts] : by_path) streams.push_back({path, chained(std::move(parts))});
    }
    return round_robin_candidate_iterators(streams, options.max_candidate_files, options.max_candidate_chunks,
                                           ctx->query_abs, ctx->query_is_file, options.file_cache, options.deadline);
  }

  std::vector<CandidateChunk> candidates;
  std::unordered_set<std::string> processed_files;
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> seen_candidate_windows;
  // Seats let the pool grow past max_candidate_chunks until enough files are represented. With a
  // limit of 3, seats {3, 2} and files A and B of five windows each, A gives three chunks but only
  // two seats, so its stream is left; B's first chunk brings the third seat and the build returns
  // four. The default {0, 0} returns as soon as the limit is reached.
  const auto [seat_target, seats_per_file] = options.reranker_seats.value_or(std::pair<std::int64_t, std::int64_t>{0, 0});
  std::unordered_map<std::string, std::int64_t> file_chunks;
  std::int64_t seats = 0;
  const auto chunks_full = [&] { return static_cast<std::int64_t>(candidates.size()) >= options.max_candidate_chunks; };

  for (const auto& [key, group] : file_groups) {
    // The deadline is tested between groups, and the candidates built so far are still returned.
    if (options.deadline.expired()) break;
    if (group.empty()) continue;
    const std::string match_path = ctx->preserve_match_order ? group.front().path : key;
    // With preserved order a file can come back in a later group, so its count resumes where the
    // earlier group left it.
    std::int64_t built = file_chunks.count(match_path) ? file_chunks[match_path] : 0;
    // Once the pool is full, only files with seats left are opened. Testing this before the file
    // limit keeps a skipped file from using up a file place.
    if (chunks_full() && built >= seats_per_file) continue;
    if (processed_files.count(match_path) == 0) {
      // A new path beyond the limit ends the whole loop. An admitted path keeps its place even if
      // its stream yields nothing.
      if (static_cast<std::int64_t>(processed_files.size()) >= options.max_candidate_files) break;
      processed_files.insert(match_path);
    }
    CandidateStream stream = detail::iter_candidate_group(ctx, group);
    while (std::optional<CandidateChunk> raw = stream()) {
      if (ctx->preserve_match_order) {
        auto window_key = std::make_tuple(line_space_key(raw->file_path, raw->source_kind), raw->start_line,
                                          raw->end_line);
        // Separate groups of one file can produce the same window. Dropping the repeat before
        // annotation saves the annotator call, and a window that the annotator rejected is not
        // offered to it again.
        if (!seen_candidate_windows.insert(std::move(window_key)).second) continue;
      }
      std::optional<CandidateChunk> annotated;
      if (has_annotator(annotator)) {
        annotated = (*annotator)(*raw);
        if (!annotated) continue;
      } else {
        annotated = std::move(raw);
      }
      candidates.push_back(std::move(*annotated));
      ++built;
      file_chunks[match_path] = built;
      // Chunks beyond the per-file share still enter the pool but earn no seat.
      if (built <= seats_per_file) ++seats;
      if (chunks_full()) {
        if (seats >= seat_target) return candidates;
        if (built >= seats_per_file) break;
      }
    }
  }
  return candidates;
}

}  // namespace kavri::local_search::search
