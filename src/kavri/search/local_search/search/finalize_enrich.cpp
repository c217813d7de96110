// Final rows re-rendered from the per-search file cache over the candidate windows
// of their line space, and rows that converged on the same lines collapsed.
#include <algorithm>
#include <set>
#include <tuple>

#include "kavri/search/local_search/search/finalize.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::local_search::search {

namespace sw = semantic_window;

// Only the last path component counts, and case does not matter: "logs/Run.JSONL" gives the name
// "Run.JSONL", the extension ".jsonl" and true. A dot in a directory name has no influence.
bool is_line_record_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A leading dot alone names a hidden file, not an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = rt::text::lower(name.substr(dot));
  return ext == ".jsonl" || ext == ".ndjson";
}

// Maps each row to an enriched copy, then drops a later row whose line space and range were
// already seen, so the output keeps the input order but can be shorter. With no results or no
// candidates the input comes back untouched, without that collapse.
Rows enrich_results_from_candidates(const Rows& results, const std::vector<CandidateChunk>& all_candidates,
                                    const FileCache& file_cache, int window_lines) {
  if (results.empty() || all_candidates.empty()) return results;
  // The groups hold pointers into all_candidates, which must stay unchanged until the last row is
  // enriched.
  std::unordered_map<std::string, std::vector<const CandidateChunk*>> groups;
  for (const CandidateChunk& candidate : all_candidates)
    groups[line_space_key(candidate.file_path, candidate.source_kind)].push_back(&candidate);
  for (auto& [key, group] : groups) {
    // Ascending start lines are what allows the scan in enrich to stop at the first candidate that
    // begins too far down.
    std::stable_sort(group.begin(), group.end(), [](const CandidateChunk* x, const CandidateChunk* y) {
      return x->start_line < y->start_line;
    });
  }
  const sw::WindowLimits limits = sw::compute_window_limits(window_lines);

  auto enrich = [&](const SearchResult& row) -> SearchResult {
    const std::string key = line_space_key(row.file_path, row.source_kind);
    const auto group = groups.find(key);
    if (group == groups.end()) return row;
    const std::int64_t own_start = row.start_line;
    const std::int64_t own_end = row.end_line;
    std::int64_t start = own_start;
    std::int64_t end = own_end;
    // A gap of 1 lets a window that merely touches the row join it: a row at 10-20 and a candidate
    // at 21-30 give 10-30. In line-record files the gap is 0, so a neighbouring record stays out
    // unless the ranges share a line.
    const std::int64_t gap = is_line_record_path(row.file_path) ? 0 : 1;
    std::set<std::int64_t> anchors;
    if (row.retrieve_anchor_lines) anchors.insert(row.retrieve_anchor_lines->begin(), row.retrieve_anchor_lines->end());
    for (const CandidateChunk* candidate : group->second) {
      // Both tests use the row's own range, not the growing one, so windows do not chain: a row at
      // 10-20 with candidates 21-30 and 31-40 ends at 30. This one skips rather than stops,
      // because a later start can still have a later end.
      if (candidate->end_line < own_start - gap) continue;
      if (candidate->start_line > own_end + gap) break;
      // Anchors are taken before the containment test, so a candidate inside the row still
      // contributes its matches although it cannot widen the range.
      anchors.insert(candidate->retrieve_anchor_lines.begin(), candidate->retrieve_anchor_lines.end());
      if (candidate->start_line >= own_start && candidate->end_line <= own_end) continue;
      start = std::min(start, candidate->start_line);
      end = std::max(end, candidate->end_line);
    }
    const auto cached = file_cache.find(key);
    if (cached == file_cache.end() || !cached->second) return row;
    const FileCacheEntry& entry = *cached->second;
    if (entry.lines.empty()) return row;

    std::vector<int> hits;
    for (std::int64_t line : anchors)
      if (line >= start && line <= end) hits.push_back(static_cast<int>(line));
    // When no anchor falls inside the widened range, the row's own first and last lines stand in,
    // so the renderer gets at least one hit line.
    if (hits.empty()) hits = {static_cast<int>(own_start), static_cast<int>(own_end)};
    const sw::HitTermsByLine hit_terms(entry.file_hit_terms.begin(), entry.file_hit_terms.end());
    sw::SnippetOptions options;
    options.fallback_window = window_lines;
    options.prepared = &entry.semantic_file;
    options.limits = limits;
    options.hit_terms_by_line = &hit_terms;
    const sw::RenderedSnippet snippet = sw::render_candidate_snippet(
        entry.lines, hits, row.file_path, sw::Window{static_cast<int>(start), static_cast<int>(end)}, options);
    std::string content = rt::text::strip(snippet.raw_content);
    // A snippet that is blank after stripping would erase the row's text, so the row stays as it
    // was, with its old range.
    if (content.empty()) return row;
    sw::HeaderOptions header_options;
    header_options.prepared = &entry.semantic_file;
    // The header is looked up from the row's own start, not from the widened one.
    const std::optional<std::string> header =
        sw::extract_structural_header(entry.lines, static_cast<int>(own_start), row.file_path, header_options);
    return models::copy_search_result(row, [&](SearchResult& r) {
      r.content = std::move(content);
      r.display_content = snippet.display_content;
      if (header && !header->empty()) r.header = *header;
      r.start_line = snippet.primary_start_line;
      r.end_line = snippet.primary_end_line;
    });
  };

  Rows out;
  out.reserve(results.size());
  std::set<std::tuple<std::string, std::int64_t, std::int64_t>> seen;
  for (const SearchResult& row : results) {
    SearchResult enriched = enrich(row);
    // The key is taken after enrichment because rows with different ranges can render to the same
    // lines. The first one in result order wins.
    if (!seen.emplace(line_space_key(enriched.file_path, enriched.source_kind), enriched.start_line,
                      enriched.end_line)
             .second)
      continue;
    out.push_back(std::move(enriched));
  }
  return out;
}

}  // namespace kavri::local_search::search
