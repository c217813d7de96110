// Snippet rendering: the candidate renderer, the code, text and plain-window
// renderers, evidence expansion, fence trimming, the image pin and the shared
// finishing step with its byte-capped line selection.
#include <algorithm>
#include <limits>
#include <map>

#include "kavri/rt/re.h"
#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace detail {
namespace {

// Turns hit lines and a candidate window into a raw and a display snippet.
// render_candidate_snippet clamps the window, filters the hits and picks a renderer by file kind;
// the renderer sorts its units into fixed ranges shown whole and evidence specs shown around hits.
// finalize_rendered_snippet merges these, trims partial fences, adds an image pin to the display
// form and renders both forms under a byte cap. When a form is too big, select_capped_line_numbers
// admits lines through SnippetByteBudget, whose cost model has to match the text that
// render_selected_lines_with_markers builds.
const rt::re::Pattern& image_ref_re() {
  static const rt::re::Pattern re = rt::re::compile(R"(!\[[^\]\n]*\]\(images/g-[0-9a-f]{24}/)");
  return re;
}

constexpr std::string_view BARE_MARKER = "[truncated]";

// The finished text is stripped at both ends, so these two counts tell the budget how many bytes
// of an edge line will vanish.
std::size_t lead_ws_bytes(const std::string& part) { return part.size() - rt::text::lstrip(part).size(); }
std::size_t trail_ws_bytes(const std::string& part) { return part.size() - rt::text::rstrip(part).size(); }

// One window line as it appears in a view.
std::string view_part(const Lines& lines, int line_no, std::size_t width, bool display,
                      const HitTermsByLine* hit_terms_by_line) {
  std::string text = render_line_for_snippet(lines[static_cast<std::size_t>(line_no - 1)], line_no, hit_terms_by_line);
  return display ? display_line(line_no, width, text) : text;
}

std::vector<int> sorted_distinct(std::vector<int> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

// ---- Line ranges ----

std::vector<Window> normalize_ranges(const std::vector<Window>& ranges, int total_lines) {
  // Both ends are clamped to the file, so a range wholly past the end shrinks to the last line
  // instead of vanishing: 50-60 in a 20-line file gives 20-20. A range still reversed after
  // clamping is dropped. Order and overlaps are left for merge_windows.
  std::vector<Window> out;
  for (const auto& [start, end] : ranges) {
    const int s = std::max(1, std::min(start, total_lines));
    const int e = std::max(1, std::min(end, total_lines));
    if (s <= e) out.emplace_back(s, e);
  }
  return out;
}

int range_total_lines(const std::vector<Window>& ranges) {
  // Ends are inclusive, and overlapping ranges are counted twice, so callers that need a count of
  // distinct lines must merge first.
  int total = 0;
  for (const auto& [start, end] : ranges) total += end - start + 1;
  return total;
}

std::vector<int> line_numbers_from_ranges(const std::vector<Window>& ranges) {
  std::vector<int> out;
  // Lines keep the order in which the ranges first name them, which lets a caller give some ranges
  // priority by listing them first; the set only filters repeats.
  std::set<int> seen;
  for (const auto& [start, end] : ranges) {
    for (int n = start; n <= end; ++n) {
      if (seen.insert(n).second) out.push_back(n);
    }
  }
  return out;
}

std::vector<int> structural_line_numbers(const Lines& lines, const std::vector<Window>& ranges) {
  if (ranges.empty()) return {};
  // A short structure is mandatory as a whole. Above the limit it is thinned to headings and table
  // lines, so that long fixed ranges cannot use up the byte budget before the lines nearest to the
  // hits get their turn.
  if (range_total_lines(ranges) <= MAX_MANDATORY_STRUCTURAL_LINES) return line_numbers_from_ranges(ranges);
  std::vector<int> out;
  for (const auto& [start, end] : ranges) {
    for (int n = start; n <= end; ++n) {
      const std::string& line = lines[static_cast<std::size_t>(n - 1)];
      if (heading_level(line) || is_markdown_table_separator_line(line) || is_markdown_table_row_line(line)) {
        out.push_back(n);
      }
    }
  }
  return out;
}

// ---- Evidence and fences ----

std::vector<Window> expand_evidence_specs(const std::vector<EvidenceSpec>& specs, int total_lines) {
  std::vector<Window> ranges;
  for (const EvidenceSpec& spec : specs) {
    const int radius = std::max(0, spec.radius);
    for (const int hit : spec.hits) {
      // The context is cut at the unit's own borders before it is cut at the file's. Hit 50 with
      // radius 3 and clip range 48-100 gives 48-53. A hit too far outside its clip range gives
      // start > end and adds nothing.
      const int start = std::max(spec.clip_start, hit - radius);
      const int end = std::min(spec.clip_end, hit + radius);
      if (start <= end) ranges.emplace_back(std::max(1, start), std::min(total_lines, end));
    }
  }
  return merge_windows(std::move(ranges), 0, true);
}

std::vector<Window> drop_unanchored_partial_fence_context(const std::vector<Window>& ranges,
                                                          const std::vector<int>& hit_lines,
                                                          const std::vector<MarkdownFenceSpan>& spans,
                                                          int total_lines) {
  const std::set<int> hits(hit_lines.begin(), hit_lines.end());
  std::vector<Window> out;
  // The pair is copied, so the trimming below leaves the input ranges unchanged.
  for (auto [start, end] : ranges) {
    for (const MarkdownFenceSpan& span : spans) {
      // A fence without an end line is taken to run to the end of the file.
      const int span_end = span.end_line.value_or(total_lines);
      const auto anchor = hits.lower_bound(span.start_line);
      // The first hit at or after the fence start decides: if it lies no later than the fence end,
      // the fence holds a hit and its partial context stays.
      if (anchor != hits.end() && *anchor <= span_end) continue;
      if (start <= span.start_line && span_end <= end) continue;
      // Cuts off the part of the range that overlaps a fence it shows only partly. Range 5-20 with
      // fence 15-30 becomes 5-14. A range wholly inside the fence fails both ways, ending with
      // start past end, and the check after the loop drops it.
      if (span.start_line <= start && start <= span_end) start = span_end + 1;
      if (span.start_line <= end && end <= span_end) end = span.start_line - 1;
    }
    if (start <= end) out.emplace_back(start, end);
  }
  return out;
}

std::vector<Window> find_image_pins(const Lines& lines, const std::vector<Window>& final_ranges,
                                    const std::vector<int>& hit_lines) {
  if (hit_lines.empty()) return {};
  const int first_hit = *std::min_element(hit_lines.begin(), hit_lines.end());
  if (first_hit < 1) return {};
  const auto covered = [&](int n) {
    return std::any_of(final_ranges.begin(), final_ranges.end(),
                       [n](const Window& range) { return range.first <= n && n <= range.second; });
  };
  const int lower = std::max(1, first_hit - IMAGE_PIN_MAX_LOOKBACK);
  // Walks upwards from the line above the first hit, so the nearest matching image wins and at
  // most one pin is returned. Lines already shown are skipped without ending the search, so an
  // image further up can still be pinned.
  for (int n = std::min(first_hit - 1, static_cast<int>(lines.size())); n >= lower; --n) {
    if (covered(n)) continue;
    if (image_ref_re().search(lines[static_cast<std::size_t>(n - 1)])) return {{n, n}};
  }
  return {};
}

// ---- Byte budget ----

SnippetByteBudget::SnippetByteBudget(std::vector<std::size_t> line_bytes, std::vector<std::size_t> lead_ws,
                                     std::vector<std::size_t> trail_ws, std::size_t window_size,
                                     std::size_t marker_bytes)
    : line_bytes_(std::move(line_bytes)),
      lead_ws_(std::move(lead_ws)),
      trail_ws_(std::move(trail_ws)),
      window_(window_size),
      marker_bytes_(marker_bytes) {}

// Works out how many markers adding pos would add or remove, and the first and last selected
// positions afterwards. Positions index the window's line list, and pos must not be selected yet.
// A marker stands for each run of skipped positions, before, between or after the selected ones.
// With 10 positions and {2, 6} selected there are three markers; adding 4 splits the middle gap
// and gives +1, adding 3 only shortens it and gives 0.
SnippetByteBudget::Delta SnippetByteBudget::marker_delta(std::size_t pos) const {
  const auto at = std::lower_bound(positions_.begin(), positions_.end(), pos);
  const bool has_prev = at != positions_.begin();
  const bool has_next = at != positions_.end();
  const auto flag = [](bool value) { return value ? 1L : 0L; };
  // The first line gets a marker on each side where positions are left out, so a middle line
  // starts with two.
  if (positions_.empty()) return {flag(pos > 0) + flag(pos + 1 < window_), pos, pos};
  const std::size_t old_first = positions_.front();
  const std::size_t old_last = positions_.back();
  long delta = 0;
  const std::size_t prev = has_prev ? *(at - 1) : 0;
  const std::size_t next = has_next ? *at : 0;
  if (!has_prev) {
    delta += flag(pos > 0) - flag(old_first > 0);
  } else if (!has_next) {
    delta += flag(pos + 1 < window_) - flag(old_last + 1 < window_);
  } else if (next > prev + 1) {
    // The gap between the two neighbours had one marker. It is taken away here, and the two checks
    // below add one back for each side that still has a gap. Filling a one-line gap therefore
    // gives -1.
    delta -= 1;
  }
  if (has_prev && pos > prev + 1) delta += 1;
  if (has_next && next > pos + 1) delta += 1;
  return {delta, std::min(old_first, pos), std::max(old_last, pos)};
}

// Predicts the byte size of the joined and stripped text: line bytes, marker bytes and one line
// feed between parts. A single 20-byte line in the middle of the window has two 11-byte markers
// and two line feeds, so it costs 20 + 22 + 2 = 44.
std::size_t SnippetByteBudget::cost_with(std::size_t extra_line_bytes, long extra_markers, std::size_t first,
                                         std::size_t last, bool adds_line) const {
  const long count = static_cast<long>(positions_.size()) + (adds_line ? 1 : 0);
  const long markers = markers_ + extra_markers;
  const long parts = count + markers;
  if (parts <= 0) return 0;
  long total = static_cast<long>(total_ + extra_line_bytes) + markers * static_cast<long>(marker_bytes_) + (parts - 1);
  // Edge whitespace is stripped only where a real line is at the edge. If the first or last
  // position is unselected, a marker stands there and shields the whitespace next to it.
  if (first == 0) total -= static_cast<long>(lead_ws_[first]);
  if (last + 1 == window_) total -= static_cast<long>(trail_ws_[last]);
  // A lone whitespace line has the same bytes counted as leading and as trailing, so the sum can
  // fall below zero: 3 spaces give 3 - 6. The clamp keeps the cast to an unsigned type from
  // wrapping.
  return static_cast<std::size_t>(std::max(0L, total));
}

std::size_t SnippetByteBudget::cost() const {
  // Needed because front() and back() have no meaning on an empty list.
  if (positions_.empty()) return 0;
  return cost_with(0, 0, positions_.front(), positions_.back(), false);
}

// The delta must come from marker_delta on the state just before this call; after the insertion
// the neighbours differ and the marker count would drift. The insertion point keeps positions_
// sorted, which the binary searches rely on.
void SnippetByteBudget::insert(std::size_t pos, const Delta& delta) {
  positions_.insert(std::lower_bound(positions_.begin(), positions_.end(), pos), pos);
  total_ += line_bytes_[pos];
  markers_ += delta.markers;
}

// A refusal leaves the budget unchanged, so the caller can go on to try shorter lines. Once an
// empty part is accepted it is in positions_, and its line feed then counts in the cost of later
// additions.
bool SnippetByteBudget::try_add(std::size_t pos, std::size_t max_bytes) {
  const Delta delta = marker_delta(pos);
  // An empty part adds no line feed of its own at admission.
  if (cost_with(line_bytes_[pos], delta.markers, delta.first, delta.last, line_bytes_[pos] > 0) > max_bytes) {
    return false;
  }
  insert(pos, delta);
  return true;
}

// Skips the limit check, so the cost may end above the cap; the caller's final truncation brings
// the text back under it.
void SnippetByteBudget::force_add(std::size_t pos) { insert(pos, marker_delta(pos)); }

// ---- Capped rendering ----

std::string render_selected_lines_with_markers(const Lines& lines, const std::vector<int>& all_line_numbers,
                                               const std::set<int>& selected_line_numbers, bool display,
                                               const HitTermsByLine* hit_terms_by_line) {
  const std::size_t width = digit_count(lines.size());
  std::vector<std::string> parts;
  std::optional<std::size_t> previous;
  for (std::size_t pos = 0; pos < all_line_numbers.size(); ++pos) {
    const int line_no = all_line_numbers[pos];
    if (selected_line_numbers.count(line_no) == 0) continue;
    // Gaps are measured in list positions, not line numbers. If the list is 3, 40, 41, selecting 3
    // and 40 puts no marker between them, while selecting 3 and 41 does. This must agree with
    // marker_delta, or the budget would misjudge the size.
    if (previous ? pos > *previous + 1 : pos > 0) parts.emplace_back(BARE_MARKER);
    parts.push_back(view_part(lines, line_no, width, display, hit_terms_by_line));
    previous = pos;
  }
  // Nothing was selected from the list, so the whole window is one gap.
  if (!previous) return std::string(BARE_MARKER);
  if (*previous + 1 < all_line_numbers.size()) parts.emplace_back(BARE_MARKER);
  return rt::text::strip(rt::text::join("\n", parts));
}

// Chooses the lines to keep in falling priority: hits, then structural lines, then the rest by
// closeness to a hit. It returns nullopt when there are no lines, when everything fits, or when no
// hit is among the lines; the caller then truncates the full rendering instead.
std::optional<std::set<int>> select_capped_line_numbers(const Lines& lines, const std::vector<int>& all_line_numbers,
                                                        const std::vector<Window>& structural_ranges,
                                                        const std::vector<int>& hit_lines, std::size_t max_bytes,
                                                        bool display, const HitTermsByLine* hit_terms_by_line) {
  if (all_line_numbers.empty()) return std::nullopt;
  const std::size_t width = digit_count(lines.size());
  const std::size_t count = all_line_numbers.size();
  std::vector<std::size_t> line_bytes(count);
  std::vector<std::size_t> lead_ws(count);
  std::vector<std::size_t> trail_ws(count);
  std::map<int, std::size_t> position_by_line;
  std::size_t full = 0;
  for (std::size_t pos = 0; pos < count; ++pos) {
    const std::string part = view_part(lines, all_line_numbers[pos], width, display, hit_terms_by_line);
    line_bytes[pos] = part.size();
    lead_ws[pos] = lead_ws_bytes(part);
    trail_ws[pos] = trail_ws_bytes(part);
    position_by_line.emplace(all_line_numbers[pos], pos);
    full += part.size();
  }
  full += count - 1;
  const std::size_t trimmed = lead_ws.front() + trail_ws.back();
  // The stripped bytes are added to the limit rather than taken from full, which avoids unsigned
  // underflow when a window is mostly whitespace.
  if (full <= max_bytes + trimmed) return std::nullopt;

  std::vector<int> ordered_hits;
  for (const int hit : sorted_distinct(hit_lines)) {
    // Keeping only hits that have a position means the map lookups by hit below cannot insert a
    // false position 0.
    if (position_by_line.count(hit) > 0) ordered_hits.push_back(hit);
  }
  if (ordered_hits.empty()) return std::nullopt;

  SnippetByteBudget budget(std::move(line_bytes), std::move(lead_ws), std::move(trail_ws), count, BARE_MARKER.size());
  std::set<int> selected;
  for (const int hit : ordered_hits) {
    // A hit too long for the remaining budget is passed over, and later hits still get their
    // chance.
    if (budget.try_add(position_by_line[hit], max_bytes)) selected.insert(hit);
  }
  // If no hit fits, the first one is forced in, so the snippet still shows part of a hit after the
  // final cut.
  if (budget.positions().empty()) {
    budget.force_add(position_by_line[ordered_hits.front()]);
    selected.insert(ordered_hits.front());
  }
  const std::set<int> hit_set(ordered_hits.begin(), ordered_hits.end());
  for (const int line_no : structural_line_numbers(lines, structural_ranges)) {
    const auto it = position_by_line.find(line_no);
    // Structural ranges may name lines that fence trimming removed from the list, so a missing
    // position is skipped. Hits are skipped too, as they have had their turn.
    if (it == position_by_line.end() || hit_set.count(line_no) > 0 || selected.count(line_no) > 0) continue;
    if (budget.try_add(it->second, max_bytes)) selected.insert(line_no);
  }
  const auto distance = [&](int line_no) {
    const auto at = std::lower_bound(ordered_hits.begin(), ordered_hits.end(), line_no);
    int best = std::numeric_limits<int>::max();
    if (at != ordered_hits.end()) best = std::min(best, *at - line_no);
    if (at != ordered_hits.begin()) best = std::min(best, line_no - *(at - 1));
    return best;
  };
  std::vector<std::pair<int, int>> candidates;  // (distance, line number)
  for (const int line_no : all_line_numbers) {
    if (selected.count(line_no) == 0) candidates.emplace_back(distance(line_no), line_no);
  }
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [gap, line_no] : candidates) {
    if (budget.try_add(position_by_line[line_no], max_bytes)) selected.insert(line_no);
  }
  return selected;
}

std::string render_ranges_with_hit_aware_cap(const Lines& lines, const std::vector<Window>& ranges,
                                             const std::vector<Window>& structural_ranges,
                                             const std::vector<int>& hit_lines, std::size_t max_bytes, bool display,
                                             const HitTermsByLine* hit_terms_by_line) {
  const std::string rendered = display ? render_display_ranges(lines, ranges, hit_terms_by_line)
                                       : render_raw_ranges(lines, ranges, hit_terms_by_line);
  // The normal case ends here; line selection runs only when the full rendering is over the cap.
  if (rendered.size() <= max_bytes) return rendered;
  const auto cap = static_cast<std::ptrdiff_t>(max_bytes);
  const std::vector<int> all_line_numbers = line_numbers_from_ranges(ranges);
  const auto selected = select_capped_line_numbers(lines, all_line_numbers, structural_ranges, hit_lines, max_bytes,
                                                   display, hit_terms_by_line);
  // Both paths end in a cut at the cap: this one has no selection to work with, and the other may
  // hold a forced hit longer than the cap.
  if (!selected) return truncate_utf8_bytes(rendered, cap);
  return truncate_utf8_bytes(
      render_selected_lines_with_markers(lines, all_line_numbers, *selected, display, hit_terms_by_line), cap);
}

// ---- Finishing step ----

RenderedSnippet finalize_rendered_snippet(const Lines& lines, const FinalizeInput& input) {
  const int total = static_cast<int>(lines.size());
  static const std::vector<int> no_hits;
  const std::vector<int>& hits = input.hit_lines != nullptr ? *input.hit_lines : no_hits;

  // Kept apart from the evidence because these ranges also serve as the structural lines when the
  // byte cap makes a choice necessary.
  const std::vector<Window> fixed = merge_windows(normalize_ranges(input.fixed_ranges, total), 0, true);
  const std::vector<Window> evidence = expand_evidence_specs(input.evidence_specs, total);
  std::vector<Window> combined = fixed;
  combined.insert(combined.end(), evidence.begin(), evidence.end());
  std::vector<Window> final_ranges = merge_windows(std::move(combined), 0, true);
  // The fallback has to be applied before fence trimming, so that it is trimmed like other ranges.
  if (final_ranges.empty()) final_ranges = merge_windows(normalize_ranges({input.fallback_primary}, total), 0, true);
  if (input.markdown_fences != nullptr) {
    final_ranges = drop_unanchored_partial_fence_context(final_ranges, hits, *input.markdown_fences, total);
  }

  // Pins are looked up after trimming, when it is settled which lines are shown. They go into the
  // display ranges alone; the raw text, the primary lines and the line count stay as they were.
  const std::vector<Window> pins = find_image_pins(lines, final_ranges, hits);
  std::vector<Window> display_ranges = final_ranges;
  std::vector<Window> display_structure = fixed;
  if (!pins.empty()) {
    std::vector<Window> with_pin = pins;
    with_pin.insert(with_pin.end(), final_ranges.begin(), final_ranges.end());
    display_ranges = merge_windows(std::move(with_pin), 0, false);
    // The pin is listed ahead of the fixed ranges, so under the cap it is tried before them as
    // long as the structure is small enough to be taken whole.
    display_structure = pins;
    display_structure.insert(display_structure.end(), fixed.begin(), fixed.end());
  }

  // Primary lines come from the units shown whole and the evidence around hits, leaving out helper
  // ranges such as outlines, prefixes and prototypes. If nothing remains, before or after fence
  // trimming, the final ranges stand in.
  std::vector<Window> primary = normalize_ranges(input.primary_fixed_ranges, total);
  primary.insert(primary.end(), evidence.begin(), evidence.end());
  primary = merge_windows(std::move(primary), 0, true);
  if (primary.empty()) {
    primary = final_ranges;
  } else if (input.markdown_fences != nullptr) {
    primary = drop_unanchored_partial_fence_context(primary, hits, *input.markdown_fences, total);
    if (primary.empty()) primary = final_ranges;
  }

  RenderedSnippet snippet;
  snippet.raw_content = render_ranges_with_hit_aware_cap(lines, final_ranges, fixed, hits, MAX_RENDERED_SNIPPET_BYTES,
                                                         false, input.hit_terms_by_line);
  snippet.display_content = render_ranges_with_hit_aware_cap(lines, display_ranges, display_structure, hits,
                                                             MAX_RENDERED_SNIPPET_BYTES, true, input.hit_terms_by_line);
  if (!primary.empty()) {
    // The two numbers span from the first primary range to the last, so lines between them may be
    // absent from the snippet.
    snippet.primary_start_line = primary.front().first;
    snippet.primary_end_line = primary.back().second;
  }
  // Counts the lines chosen before the byte cap, without the pin, so the rendered text may hold
  // fewer.
  snippet.selected_line_count = range_total_lines(final_ranges);
  return snippet;
}

// ---- Per-kind renderers ----

RenderedSnippet render_code_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                    const SemanticFile& semantic_file, int fallback_window, const WindowLimits& limits,
                                    const HitWindowCache* hit_window_cache, const HitTermsByLine* hit_terms_by_line) {
  std::map<Window, std::vector<int>> definitions;
  std::vector<int> module_hits;
  for (const int hit : hit_lines) {
    std::optional<Window> definition;
    const auto cached = hit_window_cache != nullptr ? hit_window_cache->find(hit) : HitWindowCache::const_iterator{};
    if (hit_window_cache != nullptr && cached != hit_window_cache->end()) {
      // A cache entry settles the matter even when its flag is false: the hit then counts as
      // module level, and the definition spans are not asked.
      if (cached->second.second) definition = cached->second.first;
    } else if (semantic_file.definition_spans) {
      definition = semantic_file.definition_spans->definition_window(hit);
    }
    if (definition) {
      definitions[*definition].push_back(hit);
    } else {
      module_hits.push_back(hit);
    }
  }
  FinalizeInput input;
  for (const auto& [range, hits] : definitions) {
    const auto [start, end] = range;
    if (end - start + 1 <= limits.max_chunk_lines) {
      input.fixed_ranges.push_back(range);
      input.primary_fixed_ranges.push_back(range);
    } else {
      // A definition too long to show whole keeps its opening lines, so the reader sees what the
      // evidence belongs to. The -1 is there because the end is inclusive.
      input.fixed_ranges.emplace_back(start, std::min(end, start + CODE_PROTOTYPE_MAX_LINES - 1));
      input.evidence_specs.push_back({sorted_distinct(hits), start, end, limits.context_lines});
    }
  }
  // Hits outside a definition share one spec clipped to the candidate window, with fallback_window
  // as the radius. Definition ranges are not clipped to that window and may reach beyond it.
  if (!module_hits.empty()) {
    input.evidence_specs.push_back(
        {sorted_distinct(module_hits), window.first, window.second, std::max(0, fallback_window)});
  }
  input.fallback_primary = window;
  input.hit_lines = &hit_lines;
  input.hit_terms_by_line = hit_terms_by_line;
  return finalize_rendered_snippet(lines, input);
}

RenderedSnippet render_text_snippet(const Lines& lines, const std::vector<int>& hit_lines,
                                    const SemanticFile& semantic_file, const WindowLimits& limits,
                                    const HitTermsByLine* hit_terms_by_line) {
  std::map<Window, std::vector<int>> paragraphs;
  const int total = static_cast<int>(lines.size());
  for (const int hit : hit_lines) {
    // Hits with the same text window share one entry, so a paragraph with several hits is added
    // once. The window may extend past the candidate's own borders.
    paragraphs[text_window_for_hit(lines, hit, semantic_file.ext, total)].push_back(hit);
  }
  FinalizeInput input;
  for (const auto& [range, hits] : paragraphs) {
    if (range.second - range.first + 1 <= limits.max_chunk_lines) {
      input.fixed_ranges.push_back(range);
      input.primary_fixed_ranges.push_back(range);
    } else {
      input.evidence_specs.push_back({sorted_distinct(hits), range.first, range.second, limits.context_lines});
    }
  }
  // hit_lines must hold at least one line, since both iterators are dereferenced.
  const auto [lowest, highest] = std::minmax_element(hit_lines.begin(), hit_lines.end());
  input.fallback_primary = {*lowest, *highest};
  input.hit_lines = &hit_lines;
  input.hit_terms_by_line = hit_terms_by_line;
  return finalize_rendered_snippet(lines, input);
}

RenderedSnippet render_fallback_snippet(const Lines& lines, const std::vector<int>& hit_lines, Window window,
                                        int fallback_window, const WindowLimits& limits,
                                        const HitTermsByLine* hit_terms_by_line) {
  FinalizeInput input;
  // With no structure to go by, the window itself is the unit: shown whole if it fits, otherwise
  // reduced to context around the hits.
  if (window.second - window.first + 1 <= limits.max_chunk_lines) {
    input.fixed_ranges = {window};
    input.primary_fixed_ranges = {window};
  } else {
    input.evidence_specs.push_back({sorted_distinct(hit_lines), window.first, window.second, std::max(0, fallback_window)});
  }
  input.fallback_primary = window;
  input.hit_lines = &hit_lines;
  input.hit_terms_by_line = hit_terms_by_line;
  return finalize_rendered_snippet(lines, input);
}

}  // namespace detail

RenderedSnippet render_candidate_snippet(const Lines& lines, const std::vector<int>& hit_lines,
                                         const std::string& file_path, Window window, const SnippetOptions& options) {
  if (lines.empty()) return {};
  const WindowLimits limits = options.limits.value_or(compute_window_limits());
  const int total = static_cast<int>(lines.size());
  // A window of 0-500 over 120 lines becomes 1-120, and one that starts past the end becomes the
  // last line. The end is held at or above the start, so the range has at least one line.
  const int start = std::max(1, std::min(window.first, total));
  const int end = std::max(start, std::min(window.second, total));
  std::set<int> kept_set;
  for (const int hit : hit_lines) {
    // Hits outside the window are dropped. The set also sorts and removes repeats, so the
    // renderers receive ascending, distinct hits.
    if (start <= hit && hit <= end) kept_set.insert(hit);
  }
  // Without a hit there is nothing to rank lines by, so the whole window is returned here,
  // bypassing the finishing step and its line selection.
  if (kept_set.empty()) {
    RenderedSnippet snippet;
    std::vector<std::string> window_lines(lines.begin() + (start - 1), lines.begin() + end);
    snippet.raw_content = rt::text::strip(rt::text::join("\n", window_lines));
    snippet.display_content = detail::render_display_ranges(lines, {{start, end}});
    snippet.primary_start_line = start;
    snippet.primary_end_line = end;
    snippet.selected_line_count = end - start + 1;
    return snippet;
  }
  const std::vector<int> kept(kept_set.begin(), kept_set.end());
  // Holds the locally prepared file for the rest of the call, because file below may refer to it.
  // A prepared file from the options takes precedence and saves the work.
  std::optional<SemanticFile> own;
  if (options.prepared == nullptr) own = prepare_semantic_file(lines, file_path);
  const SemanticFile& file = options.prepared != nullptr ? *options.prepared : *own;
  const Window clamped{start, end};
  // The order of these tests matters: definition spans win over the extension, and Markdown is
  // tested before is_text so that it gets section and table handling rather than plain paragraphs.
  if (file.definition_spans) {
    return detail::render_code_snippet(lines, kept, clamped, file, options.fallback_window, limits,
                                       options.hit_window_cache, options.hit_terms_by_line);
  }
  if (file.ext == ".md" || file.ext == ".markdown") {
    return detail::render_markdown_snippet(lines, kept, clamped, file, limits, options.outline_cache,
                                           options.hit_window_cache, options.hit_terms_by_line);
  }
  if (file.is_text) return detail::render_text_snippet(lines, kept, file, limits, options.hit_terms_by_line);
  return detail::render_fallback_snippet(lines, kept, clamped, options.fallback_window, limits,
                                         options.hit_terms_by_line);
}

}  // namespace kavri::semantic_window
