// The Markdown snippet renderer: whole small sections and tables, outlined
// evidence windows of large ones.
#include <algorithm>
#include <map>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window::detail {

// Renders the Markdown evidence around a set of hits. Hits are grouped by the table or section
// window that holds them; a group whose window fits max_chunk_lines becomes a fixed range shown
// whole, and a larger one becomes outline lines plus an evidence spec around its hits. Both kinds
// collect in one FinalizeInput, which finalize_rendered_snippet merges, trims at fences and caps.
// hit_lines must not be empty, because its minimum and maximum are dereferenced.
RenderedSnippet render_markdown_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                        const SemanticFile& semantic_file, const WindowLimits& limits,
                                        OutlineCache* outline_cache, const HitWindowCache* hit_window_cache,
                                        const HitTermsByLine* hit_terms_by_line) {
  // This local has to live until the return: spans may point at it, and the finishing step reads
  // it through input.markdown_fences.
  std::vector<MarkdownFenceSpan> own_spans;
  const std::vector<MarkdownFenceSpan>* spans = semantic_file.markdown_fences ? &*semantic_file.markdown_fences : nullptr;
  if (spans == nullptr) {
    own_spans = markdown_fence_spans(lines);
    spans = &own_spans;
  }
  std::vector<bool> own_mask;
  const std::vector<bool>* mask = semantic_file.fence_mask ? &*semantic_file.fence_mask : nullptr;
  if (mask == nullptr) {
    own_mask = fenced_line_mask(lines, spans);
    mask = &own_mask;
  }
  const int total = static_cast<int>(lines.size());

  // Unit window -> its hits in grouping order; std::map walks units by (start, end).
  std::map<Window, std::vector<int>> table_hits;
  std::map<Window, std::vector<int>> section_hits;
  for (const int given : hit_lines) {
    const int hit = hit_within_lines(given, lines);
    std::optional<Window> unit;
    if (hit_window_cache != nullptr) {
      if (const auto it = hit_window_cache->find(hit); it != hit_window_cache->end()) unit = it->second.first;
    }
    if (!unit) unit = markdown_window_for_hit(lines, hit, total, mask);
    // A hit inside the candidate window widens its unit to cover that window too. With unit 10-20,
    // window 15-40 and hit 18, the unit becomes 10-40, and that wider range is what the table test
    // and the size limit see.
    if (window.first <= hit && hit <= window.second) {
      unit = Window{std::min(unit->first, window.first), std::max(unit->second, window.second)};
    }
    if (window_is_markdown_table(lines, *unit, mask)) {
      table_hits[*unit].push_back(hit);
    } else {
      section_hits[*unit].push_back(hit);
    }
  }

  FinalizeInput input;
  const auto add_outline = [&](const std::vector<int>& hits) {
    for (const int hit : hits) {
      for (const int line_no : cached_markdown_outline(lines, hit, outline_cache, mask)) {
        input.fixed_ranges.emplace_back(line_no, line_no);
      }
    }
  };
  const auto ascending = [](std::vector<int> hits) {
    std::sort(hits.begin(), hits.end());
    hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    return hits;
  };
  for (const auto& [unit, hits] : table_hits) {
    const auto [start, end] = unit;
    if (end - start + 1 <= limits.max_chunk_lines) {
      const int lowest = *std::min_element(hits.begin(), hits.end());
      if (const auto prefix =
              markdown_context_prefix_before_block(lines, start, lowest, limits.context_lines, mask)) {
        // The prefix is fixed but not primary, so it is shown without moving the reported primary
        // lines by itself.
        input.fixed_ranges.push_back(*prefix);
      }
      input.fixed_ranges.push_back(unit);
      input.primary_fixed_ranges.push_back(unit);
    } else {
      add_outline(hits);
      // The first two lines are kept because a Markdown table has its header and separator rows
      // there; without them the evidence rows would lose their column names.
      input.fixed_ranges.emplace_back(start, std::min(end, start + 1));
      input.evidence_specs.push_back({ascending(hits), start, end, limits.context_lines});
    }
  }
  for (const auto& [unit, hits] : section_hits) {
    const auto [start, end] = unit;
    if (end - start + 1 <= limits.max_chunk_lines) {
      input.fixed_ranges.push_back(unit);
      input.primary_fixed_ranges.push_back(unit);
    } else {
      add_outline(hits);
      input.evidence_specs.push_back({ascending(hits), start, end, limits.context_lines});
    }
  }
  const auto [lowest, highest] = std::minmax_element(hit_lines.begin(), hit_lines.end());
  // Used by the finishing step when the fixed ranges and the expanded evidence are both empty.
  input.fallback_primary = {*lowest, *highest};
  input.hit_lines = &hit_lines;
  input.hit_terms_by_line = hit_terms_by_line;
  input.markdown_fences = spans;
  return finalize_rendered_snippet(lines, input);
}

}  // namespace kavri::semantic_window::detail
