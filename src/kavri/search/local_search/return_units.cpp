// Fenced return units (see return_units.h).
#include "kavri/search/local_search/return_units.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "kavri/rank/data_uri_sanitize.h"
#include "kavri/rt/fsio.h"
#include "kavri/scan/text_lines.h"
#include "kavri/search/local_search/paths.h"

namespace kavri::local_search::return_units {

namespace fs = std::filesystem;
using semantic_window::MarkdownFenceSpan;

namespace {

std::string ascii_lower(std::string text) {
  // Folds A to Z only, so the result does not depend on the locale and the bytes of multi-byte
  // characters stay as they are.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Matches component by component, so /docs-old does not lie under /docs. A path equal to the root
// does.
bool lies_under(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::optional<std::vector<std::string>> read_source_lines(const fs::path& source, std::int64_t max_source_bytes) {
  // Only a declared encoding: the content is claimed to be the whole block, so a
  // lossy decode must not stand in for it.
  auto lines = text_lines::read_source_lines(source, max_source_bytes, /*strict=*/true);
  if (!lines) return std::nullopt;
  // Fence detection, the size check and the published content all work on these sanitized lines,
  // so they agree with each other even where the file's bytes differ.
  return data_uri_sanitize::sanitize_data_uri_lines(*lines).lines;
}

std::int64_t span_end(const MarkdownFenceSpan& span, std::int64_t line_count) {
  // An unclosed block is taken to run to the last line: opened at 40 in a file of 100 lines, it
  // covers 40 to 100.
  return span.end_line ? *span.end_line : line_count;
}

}  // namespace

namespace detail {

// Tests the row's own fields before any path work. A row turned away here passes through
// materialize_fenced_return_units unchanged.
std::optional<fs::path> eligible_source_path(const SearchResult& result, const fs::path& scope_root) {
  if (result.result_type != "chunk") return std::nullopt;
  if (result.is_web || result.remote_source_kind || result.is_orphan_cache) return std::nullopt;
  // A row that says nothing about its line numbers counts as physical. Any other numbering could
  // not be compared with the lines of the file.
  if (result.line_semantics && *result.line_semantics != "physical") return std::nullopt;
  fs::path path(rt::fsio::expand_user(result.file_path));
  if (!path.is_absolute()) path = scope_root / path;
  // Resolved before the suffix and scope tests, so both judge the path that is later read. It is
  // also the grouping key, so spellings that resolve to one path share one read and one set of
  // claims.
  path = paths::resolve_nonstrict(path);
  const std::string suffix = ascii_lower(path.extension().string());
  if (std::find(std::begin(MARKDOWN_EXTENSIONS), std::end(MARKDOWN_EXTENSIONS), suffix) ==
      std::end(MARKDOWN_EXTENSIONS))
    return std::nullopt;
  if (!lies_under(path, scope_root)) return std::nullopt;
  return path;
}

std::optional<MarkdownFenceSpan> fence_for_result(const std::vector<MarkdownFenceSpan>& spans,
                                                  std::int64_t line_count, const SearchResult& result,
                                                  std::int64_t retrieve_start, std::int64_t retrieve_end) {
  std::vector<std::int64_t> anchors;
  if (result.retrieve_anchor_lines)
    for (std::int64_t line : *result.retrieve_anchor_lines)
      if (line >= 1 && line <= line_count) anchors.push_back(line);

  std::optional<MarkdownFenceSpan> found;
  std::size_t candidates = 0;
  // Counts every block that fits and remembers the last one; the value is used only when the count
  // ends at exactly one.
  const auto consider = [&](const MarkdownFenceSpan& span, bool holds) {
    if (!holds) return;
    ++candidates;
    found = span;
  };
  if (!anchors.empty()) {
    // The anchors decide alone: a range inside one block does not rescue anchors
    // that lie in two.
    for (const auto& span : spans) {
      const std::int64_t end = span_end(span, line_count);
      // Delimiter lines belong to the block: a block at 10 to 20 holds anchors 10 and 20, but not
      // 10 and 21.
      consider(span, std::all_of(anchors.begin(), anchors.end(),
                                 [&](std::int64_t line) { return span.start_line <= line && line <= end; }));
    }
  } else {
    const std::int64_t start = std::min(retrieve_start, retrieve_end);
    const std::int64_t end = std::max(retrieve_start, retrieve_end);
    // A range that does not fit the file as read now cannot be trusted to point at a block, such
    // as 45 to 52 in a file of 50 lines.
    if (start <= 0 || end > line_count) return std::nullopt;
    for (const auto& span : spans) consider(span, span.start_line <= start && end <= span_end(span, line_count));
  }
  // Nested or overlapping candidates are ambiguous, so the row is left alone rather than widened
  // to a guess.
  if (candidates != 1) return std::nullopt;
  return found;
}

}  // namespace detail

std::vector<SearchResult> materialize_fenced_return_units(const std::vector<SearchResult>& results,
                                                          const std::string& search_path, bool enabled,
                                                          std::int64_t max_source_bytes) {
  if (!enabled || results.empty()) return results;

  const auto [target, target_is_file] = paths::resolve_query_target(search_path);
  const fs::path scope_root = paths::query_root_for_target(target, target_is_file);

  // Optional slots let a duplicate be emptied in place, so the positions stored in the groups stay
  // valid until the page is compacted at the end.
  std::vector<std::optional<SearchResult>> out(results.begin(), results.end());
  // Files in order of first appearance, each with its rows' positions in input order.
  std::vector<std::pair<fs::path, std::vector<std::size_t>>> groups;
  std::map<fs::path, std::size_t> group_of;
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto source = detail::eligible_source_path(results[i], scope_root);
    if (!source) continue;
    // Offers the index the next group would get. If the path is already known, emplace keeps the
    // old index and the row joins that group.
    auto [it, inserted] = group_of.emplace(*source, groups.size());
    if (inserted) groups.push_back({*source, {}});
    groups[it->second].second.push_back(i);
  }

  // The file is part of the key, since blocks in different files can have the same line numbers.
  std::set<std::tuple<fs::path, std::int64_t, std::int64_t>> claimed;
  for (const auto& [source, positions] : groups) {
    const auto lines = read_source_lines(source, max_source_bytes);
    if (!lines || lines->empty()) continue;
    const std::vector<MarkdownFenceSpan> spans = semantic_window::markdown_fence_spans(*lines);
    const auto line_count = static_cast<std::int64_t>(lines->size());
    for (std::size_t position : positions) {
      const SearchResult& row = results[position];
      // Zero counts as unset here, and the row's own start line takes its place.
      const std::int64_t retrieve_start =
          row.retrieve_start_line && *row.retrieve_start_line != 0 ? *row.retrieve_start_line : row.start_line;
      const std::int64_t retrieve_end =
          row.retrieve_end_line && *row.retrieve_end_line != 0 ? *row.retrieve_end_line : row.end_line;
      const auto span = detail::fence_for_result(spans, line_count, row, retrieve_start, retrieve_end);
      if (!span) continue;
      const std::int64_t end = span_end(*span, line_count);
      // Claimed before the size checks, so a second row in an unclosed or
      // oversized block is dropped as well.
      if (!claimed.emplace(source, span->start_line, end).second) {
        out[position].reset();
        continue;
      }
      // Shared by all three outcomes. The retrieval window was computed from the untouched row
      // beforehand; without that, overwriting start_line would lose the window of a row that had
      // no retrieve lines.
      const auto widened = [&](SearchResult& r) {
        r.start_line = span->start_line;
        r.end_line = end;
        r.retrieve_start_line = retrieve_start;
        r.retrieve_end_line = retrieve_end;
        r.content_scope = "fenced_block";
      };
      if (!span->end_line) {
        out[position] = models::copy_search_result(row, [&](SearchResult& r) {
          widened(r);
          r.content_complete = false;
          r.truncation_reason = "unclosed_fence";
        });
        continue;
      }
      std::string raw;
      for (std::int64_t line = span->start_line; line <= end; ++line) {
        if (line > span->start_line) raw += '\n';
        raw += (*lines)[static_cast<std::size_t>(line - 1)];
      }
      // The size includes the joining newlines, and a block of exactly 65536 bytes still passes.
      if (raw.size() > MAX_FENCED_RETURN_UNIT_BYTES) {
        out[position] = models::copy_search_result(row, [&](SearchResult& r) {
          widened(r);
          r.content_complete = false;
          r.truncation_reason = "fence_too_large";
        });
        continue;
      }
      const auto display =
          semantic_window::render_complete_line_numbered(*lines, span->start_line, static_cast<int>(end));
      out[position] = models::copy_search_result(row, [&](SearchResult& r) {
        widened(r);
        r.content = std::move(raw);
        r.display_content = display;
        r.content_complete = true;
        // Clears a reason the row may have carried from its bounded window, which would contradict
        // content_complete.
        r.truncation_reason.reset();
      });
    }
  }

  std::vector<SearchResult> page;
  page.reserve(out.size());
  for (auto& row : out)
    if (row) page.push_back(std::move(*row));
  return page;
}

}  // namespace kavri::local_search::return_units
