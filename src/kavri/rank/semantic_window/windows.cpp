// Window finding: the per-hit strategies (definition, Markdown table or section,
// paragraph, fixed window), cluster widening, truncation and merge.
#include <algorithm>
#include <map>

#include "kavri/rt/text.h"
#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

// These node kinds count as a definition through the parent that binds them to a name, unless the
// caller's own set lists them; see definition_node_for.
const std::set<std::string_view> JS_CALLABLE_NODES{"arrow_function", "function", "function_expression"};
const std::set<std::string_view> JS_NAMED_BINDING_PARENTS{"assignment_expression", "field_definition", "pair",
                                                          "public_field_definition", "variable_declarator"};

// In these formats each line is a record of its own, so find_semantic_windows returns single lines
// and skips widening and merging.
const std::set<std::string_view> LINE_RECORD_EXTS{".jsonl", ".ndjson"};

bool is_markdown_ext(std::string_view ext) { return ext == ".md" || ext == ".markdown"; }

bool fenced(const std::vector<bool>& mask, int line_no) {
  // A line outside the mask counts as not fenced, so a short or empty mask is accepted.
  return line_no >= 1 && static_cast<std::size_t>(line_no) <= mask.size() && mask[static_cast<std::size_t>(line_no - 1)];
}

const std::string& line_at(const Lines& lines, int line_no) { return lines[static_cast<std::size_t>(line_no - 1)]; }

// "^(?:\t|    |  |\u3000\u3000)": a tab, two spaces or two ideographic spaces.
bool is_indented(std::string_view line) {
  // The four-space case of the pattern needs no test of its own, since such a line also starts
  // with two spaces.
  return line.starts_with("\t") || line.starts_with("  ") || line.starts_with("\u3000\u3000");
}

// True for the first line of an indented run; i is a 0-based index. Later lines of the same run
// are not boundaries.
bool is_indent_boundary(const Lines& lines, std::size_t i) {
  if (!is_indented(lines[i])) return false;
  return i == 0 || !is_indented(lines[i - 1]);
}

// Counts code points, without line breaks, over the 1-based inclusive range, which is clipped to
// the file.
std::size_t line_span_chars(const Lines& lines, int start, int end) {
  std::size_t count = 0;
  const std::size_t from = static_cast<std::size_t>(std::max(0, start - 1));
  const std::size_t to = std::min(lines.size(), static_cast<std::size_t>(std::max(0, end)));
  for (std::size_t i = from; i < to; ++i) count += rt::text::cp_len(lines[i]);
  return count;
}

}  // namespace

namespace detail {

int hit_within_lines(int hit, const Lines& lines) {
  // For an empty file this gives 1, which is not a valid line, so callers must handle that case
  // first.
  return std::max(1, std::min(hit, static_cast<int>(lines.size())));
}

// Columns are byte offsets, as tree-sitter counts them. Leading whitespace is skipped because a
// range that included the indentation would begin before the line's own node and match an
// enclosing one instead. A blank line gives an empty range at its end.
std::pair<TSPoint, TSPoint> line_point_range(std::string_view line, int row) {
  std::uint32_t start = 0;
  while (start < line.size()) {
    const char c = line[start];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') break;
    ++start;
  }
  const auto r = static_cast<std::uint32_t>(row);
  return {TSPoint{r, start}, TSPoint{r, static_cast<std::uint32_t>(line.size())}};
}

// For a JavaScript function bound to a name the parent is returned, so in "const f = () => 1" the
// definition is the variable_declarator, which includes the name, and not the bare arrow function.
std::optional<TSNode> definition_node_for(TSNode node, const std::set<std::string, std::less<>>& defs) {
  const std::string_view kind = ts_node_type(node);
  if (defs.count(kind) > 0) return node;
  if (JS_CALLABLE_NODES.count(kind) > 0) {
    const TSNode parent = ts_node_parent(node);
    if (!ts_node_is_null(parent) && JS_NAMED_BINDING_PARENTS.count(ts_node_type(parent)) > 0) return parent;
  }
  return std::nullopt;
}

// The same decision as definition_node_for, but the parent is read from chain[i - 1] instead of
// being asked of the tree. The chain must therefore run from parent to child without gaps, and the
// two functions must be changed together.
std::optional<std::size_t> chain_definition_index(const std::vector<TSNode>& chain, std::size_t i,
                                                  const std::set<std::string, std::less<>>& defs) {
  const std::string_view kind = ts_node_type(chain[i]);
  if (defs.count(kind) > 0) return i;
  if (JS_CALLABLE_NODES.count(kind) > 0 && i > 0 && JS_NAMED_BINDING_PARENTS.count(ts_node_type(chain[i - 1])) > 0) {
    return i - 1;
  }
  return std::nullopt;
}

std::optional<Window> ast_window_for_hit(TSNode root, const Lines& lines, int hit_line,
                                         const std::set<std::string, std::less<>>& defs) {
  const int row = hit_line - 1;
  if (row < 0 || row >= static_cast<int>(lines.size())) return std::nullopt;
  const auto [from, to] = line_point_range(lines[static_cast<std::size_t>(row)], row);
  TSNode node = ts_node_descendant_for_point_range(root, from, to);
  std::optional<TSNode> definition;
  while (!ts_node_is_null(node)) {
    // The walk goes upward and stops at the first match, so the innermost definition wins.
    if ((definition = definition_node_for(node, defs))) break;
    node = ts_node_parent(node);
  }
  if (!definition) return std::nullopt;
  // The decorators lie outside the inner definition node, so the window is taken from the wrapper
  // to include them.
  const TSNode parent = ts_node_parent(*definition);
  if (!ts_node_is_null(parent) && std::string_view(ts_node_type(parent)) == "decorated_definition") definition = parent;
  return Window{static_cast<int>(ts_node_start_point(*definition).row) + 1,
                static_cast<int>(ts_node_end_point(*definition).row) + 1};
}

std::optional<Window> markdown_table_window_for_hit(const Lines& lines, int hit, int total,
                                                    const std::vector<bool>* fences) {
  if (hit < 1 || hit > total || hit > static_cast<int>(lines.size())) return std::nullopt;
  // A line without a pipe is ruled out before the fence mask has to be computed for the whole
  // file.
  if (line_at(lines, hit).find('|') == std::string::npos) return std::nullopt;
  std::vector<bool> computed;
  if (fences == nullptr) {
    computed = fenced_line_mask(lines);
    fences = &computed;
  }
  if (fenced(*fences, hit)) return std::nullopt;
  const int count = static_cast<int>(lines.size());
  // rows_from: the first line of the run of row lines that ends at the hit line
  // (hit + 1 when the hit line is no row). A header whose body would have to
  // cross a non-row line to reach the hit cannot hold it, and neither can any
  // header above it, so the upward search stops there.
  int rows_from = hit + 1;
  while (rows_from > 1 && is_markdown_table_row_line(line_at(lines, rows_from - 1))) --rows_from;
  for (int header = hit; header >= 1; --header) {
    if (hit > header + 1 && header + 2 < rows_from) break;
    // The last line cannot be a header, and skipping it keeps the read of header + 1 in range.
    if (header >= count || fenced(*fences, header)) continue;
    if (!is_markdown_table_row_line(line_at(lines, header))) continue;
    if (!is_markdown_table_separator_line(line_at(lines, header + 1))) continue;
    // The body runs on past the hit to the last consecutive row line. Any body rows between the
    // separator and the hit have passed the check above, so the window contains the hit.
    int last = header + 1;
    while (last + 1 <= count && is_markdown_table_row_line(line_at(lines, last + 1))) ++last;
    return Window{header, last};
  }
  return std::nullopt;
}

// A table around the hit takes precedence over its section. Otherwise the section runs from the
// nearest heading at or above the hit to the line before the next heading of the same or a smaller
// level number, so deeper subsections stay inside. Fenced lines are skipped so that a "#" line in
// a code block does not pass for a heading.
Window markdown_window_for_hit(const Lines& lines, int hit, int total, const std::vector<bool>* fences) {
  std::vector<bool> computed;
  if (fences == nullptr) {
    computed = fenced_line_mask(lines);
    fences = &computed;
  }
  if (const auto table = markdown_table_window_for_hit(lines, hit, total, fences)) return *table;
  int start = 1;
  int level = 0;
  for (int n = hit; n >= 1; --n) {
    if (fenced(*fences, n)) continue;
    if (const auto found = heading_level(line_at(lines, n))) {
      start = n;
      level = *found;
      break;
    }
  }
  int end = total;
  for (int n = hit + 1; n <= total; ++n) {
    if (fenced(*fences, n)) continue;
    const auto found = heading_level(line_at(lines, n));
    if (found && (level == 0 || *found <= level)) {
      end = n - 1;
      break;
    }
  }
  return {start, end};
}

// Checks a given window instead of searching for one. A null fences skips the fence test here,
// whereas markdown_table_window_for_hit computes the mask itself.
bool window_is_markdown_table(const Lines& lines, Window window, const std::vector<bool>* fences) {
  const auto [start, end] = window;
  const int count = static_cast<int>(lines.size());
  if (start < 1 || end < start || end > count) return false;
  if (fences != nullptr) {
    for (int n = start; n <= end; ++n) {
      if (fenced(*fences, n)) return false;
    }
  }
  // The separator is read from start + 1, which must exist.
  if (start >= count) return false;
  if (!is_markdown_table_row_line(line_at(lines, start))) return false;
  if (!is_markdown_table_separator_line(line_at(lines, start + 1))) return false;
  for (int n = start + 2; n <= end; ++n) {
    if (!is_markdown_table_row_line(line_at(lines, n))) return false;
  }
  return true;
}

std::optional<Window> markdown_context_prefix_before_block(const Lines& lines, int block_start, int hit, int max_lines,
                                                           const std::vector<bool>* fences) {
  if (block_start <= 1 || max_lines <= 0) return std::nullopt;
  int end = std::min(block_start - 1, static_cast<int>(lines.size()));
  while (end >= 1 && is_blank(line_at(lines, end))) --end;
  if (end < 1) return std::nullopt;
  const std::vector<int> outline = markdown_outline_lines_for_hit(lines, hit, fences);
  const int parent_start = outline.size() >= 2 ? outline[outline.size() - 2] + 1 : 1;
  int start = std::max(parent_start, end - max_lines + 1);
  while (start <= end && is_blank(line_at(lines, start))) ++start;
  if (start > end) return std::nullopt;
  return Window{start, end};
}

// A short section near the top of the file that opens with a heading of level 2 or deeper grows
// downward, line by line, until it has enough characters or the file ends. The growth does not
// stop at headings, so it can take in the sections that follow.
Window expand_short_leading_markdown_window(const Lines& lines, Window window, int total) {
  auto [start, end] = window;
  if (start < 1 || start > static_cast<int>(lines.size())) return window;
  const auto level = heading_level(line_at(lines, start));
  if (!level || *level < 2) return window;
  if (start > MARKDOWN_LEADING_SECTION_MAX_START_LINE) return window;
  std::size_t chars = line_span_chars(lines, start, end);
  while (end < total && chars < MARKDOWN_LEADING_SECTION_MIN_CHARS) {
    ++end;
    chars += line_span_chars(lines, end, end);
  }
  return {start, end};
}

Window indent_window_for_hit(const Lines& lines, int hit, int total) {
  int start = 1;
  for (int i = hit - 1; i >= 0; --i) {
    if (is_indent_boundary(lines, static_cast<std::size_t>(i))) {
      start = i + 1;
      break;
    }
  }
  int end = total;
  for (int i = hit; i < total; ++i) {
    if (is_indent_boundary(lines, static_cast<std::size_t>(i))) {
      // The 0-based index of the boundary equals the 1-based number of the line before it, so no
      // adjustment is needed.
      end = i;
      break;
    }
  }
  return {start, end};
}

// The hit line itself is not tested for being blank, so a hit on a single blank line between two
// paragraphs returns both of them.
Window paragraph_window_for_hit(const Lines& lines, int hit, int total) {
  int start = 1;
  for (int n = hit - 1; n >= 1; --n) {
    if (is_blank(line_at(lines, n))) {
      start = n + 1;
      break;
    }
  }
  int end = total;
  for (int n = hit + 1; n <= total; ++n) {
    if (is_blank(line_at(lines, n))) {
      end = n - 1;
      break;
    }
  }
  // No blank line separates anything from the hit, so indentation is tried as the paragraph mark
  // instead of returning the whole file.
  if (start == 1 && end == total) return indent_window_for_hit(lines, hit, total);
  return {start, end};
}

Window text_window_for_hit(const Lines& lines, int hit, std::string_view ext, int total,
                           const std::vector<bool>* fences) {
  if (is_markdown_ext(ext)) return markdown_window_for_hit(lines, hit, total, fences);
  return paragraph_window_for_hit(lines, hit, total);
}

Window truncate_window(Window window, int hit, int total_lines, int max_chunk_lines) {
  const auto [start, end] = window;
  if (end - start + 1 <= max_chunk_lines) return window;
  // A hit near the start keeps the head of the window; one further down gets a window centred on
  // it. With a limit of 80 and a window of 1 to 200, hit 50 gives 1 to 80 and hit 150 gives 110 to
  // 189. The centred window is capped by the file's length, not by the old window's end.
  if (hit - start < max_chunk_lines) return {start, std::min(total_lines, start + max_chunk_lines - 1)};
  const int new_start = std::max(1, hit - max_chunk_lines / 2);
  return {new_start, std::min(total_lines, new_start + max_chunk_lines - 1)};
}

// Returns sorted windows that do not overlap. A max_span of zero or less means no limit, and
// merge_adjacent also joins windows that merely touch, such as {1, 5} and {6, 9}.
std::vector<Window> merge_windows(std::vector<Window> windows, int max_span, bool merge_adjacent) {
  std::vector<Window> merged;
  if (windows.empty()) return merged;
  std::sort(windows.begin(), windows.end());
  auto [cur_start, cur_end] = windows.front();
  for (std::size_t i = 1; i < windows.size(); ++i) {
    const auto [start, end] = windows[i];
    const int threshold = merge_adjacent ? cur_end + 1 : cur_end;
    if (start > threshold) {
      merged.emplace_back(cur_start, cur_end);
      cur_start = start;
      cur_end = end;
      continue;
    }
    const int new_end = std::max(cur_end, end);
    // When joining would exceed the span, the next window keeps only its part after the current
    // one. With a max_span of 100, {1, 60} and {50, 120} become {1, 60} and {61, 120}, so no line
    // appears twice.
    if (max_span > 0 && new_end - cur_start + 1 > max_span) {
      // The current window can exceed max_span by itself; one contained in it adds no lines, and
      // going on would create a reversed range.
      if (end <= cur_end) continue;
      merged.emplace_back(cur_start, cur_end);
      cur_start = cur_end + 1;
      cur_end = end;
    } else {
      cur_end = new_end;
    }
  }
  merged.emplace_back(cur_start, cur_end);
  return merged;
}

std::unordered_map<int, Window> build_cluster_map(const std::vector<int>& hint_lines, int gap, int min_hits) {
  std::unordered_map<int, Window> map;
  if (hint_lines.empty()) return map;
  std::vector<int> distinct = hint_lines;
  std::sort(distinct.begin(), distinct.end());
  // Repeated hints on one line must not count towards min_hits.
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<std::vector<int>> clusters{{distinct.front()}};
  for (std::size_t i = 1; i < distinct.size(); ++i) {
    if (distinct[i] - clusters.back().back() <= gap) {
      clusters.back().push_back(distinct[i]);
    } else {
      clusters.push_back({distinct[i]});
    }
  }
  for (const auto& cluster : clusters) {
    // Lines of a cluster that is too small get no entry, which leaves their windows unwidened.
    if (static_cast<int>(cluster.size()) < min_hits) continue;
    for (const int line : cluster) map[line] = {cluster.front(), cluster.back()};
  }
  return map;
}

}  // namespace detail

// Tries the enclosing definition, then the text strategies for text files, then a fixed number of
// lines around the hit. The flag is true only for a definition, and find_semantic_windows uses it
// to leave such windows unwidened.
std::pair<Window, bool> resolve_hit_window(int hit, const Lines& lines, const SemanticFile& semantic_file,
                                           int fallback_window, HitWindowCache* hit_window_cache) {
  if (hit_window_cache != nullptr) {
    // The key is the line alone, so one cache must serve a single file and a single
    // fallback_window.
    if (const auto it = hit_window_cache->find(hit); it != hit_window_cache->end()) return it->second;
  }
  if (lines.empty()) return {{1, 1}, false};
  const int clamped = detail::hit_within_lines(hit, lines);
  const int total = static_cast<int>(lines.size());
  std::optional<Window> window;
  bool is_ast = false;
  if (semantic_file.definition_spans) {
    window = semantic_file.definition_spans->definition_window(clamped);
    is_ast = window.has_value();
  }
  if (!window && semantic_file.is_text) {
    window = detail::text_window_for_hit(lines, clamped, semantic_file.ext, total,
                                         semantic_file.fence_mask ? &*semantic_file.fence_mask : nullptr);
  }
  if (!window) window = Window{std::max(1, clamped - fallback_window), std::min(total, clamped + fallback_window)};
  std::pair<Window, bool> answer{*window, is_ast};
  // Stored under the clamped line, so the keys added here are real line numbers.
  if (hit_window_cache != nullptr) (*hit_window_cache)[clamped] = answer;
  return answer;
}

std::vector<Window> find_semantic_windows(const Lines& lines, const std::vector<int>& hit_lines,
                                          const std::string& file_path, const WindowSearchOptions& options) {
  if (hit_lines.empty() || lines.empty()) return {};
  const WindowLimits limits = options.limits.value_or(compute_window_limits());
  const int total = static_cast<int>(lines.size());
  std::optional<SemanticFile> own;
  if (options.prepared == nullptr) own = prepare_semantic_file(lines, file_path);
  // When nothing was prepared, the reference points into own, which has to stay alive for the rest
  // of the function.
  const SemanticFile& file = options.prepared != nullptr ? *options.prepared : *own;

  if (LINE_RECORD_EXTS.count(file.ext) > 0) {
    // The set sorts the hits and removes duplicates; hits outside the file are dropped rather than
    // clamped. Neighbouring records stay separate windows.
    std::set<int> records;
    for (const int hit : hit_lines) {
      if (hit >= 1 && hit <= total) records.insert(hit);
    }
    std::vector<Window> windows;
    for (const int hit : records) windows.emplace_back(hit, hit);
    return windows;
  }

  const bool use_hints = options.cluster_hint_lines != nullptr && !options.cluster_hint_lines->empty();
  // Hint lines replace the hit lines as the source of clusters. A hit is then widened only if it
  // is itself among the hints, because the lookup below is by the hit's own line.
  const auto clusters = detail::build_cluster_map(use_hints ? *options.cluster_hint_lines : hit_lines);

  std::vector<Window> cut;
  cut.reserve(hit_lines.size());
  for (const int hit : hit_lines) {
    auto [window, is_ast] = resolve_hit_window(hit, lines, file, options.fallback_window, options.hit_window_cache);
    if (!is_ast && is_markdown_ext(file.ext)) window = detail::expand_short_leading_markdown_window(lines, window, total);
    if (!is_ast) {
      if (const auto it = clusters.find(hit); it != clusters.end()) {
        const int cluster_start = std::max(1, it->second.first - limits.context_lines);
        const int cluster_end = std::min(total, it->second.second + limits.context_lines);
        // The union with the resolved window means a cluster can only widen it.
        window = {std::min(window.first, cluster_start), std::max(window.second, cluster_end)};
      }
    }
    // Truncation comes after widening, so a long section or cluster cannot push one hit's window
    // beyond max_chunk_lines. Merging may then join several of these, up to twice that length.
    cut.push_back(detail::truncate_window(window, hit, total, limits.max_chunk_lines));
  }
  std::vector<Window> kept;
  for (const Window& window : detail::merge_windows(std::move(cut), 2 * limits.max_chunk_lines)) {
    // Splitting in merge_windows can leave a tail whose hit lies in the window before it, so
    // pieces that hold no hit are dropped.
    const bool supported = std::any_of(hit_lines.begin(), hit_lines.end(), [&](int hit) {
      return window.first <= hit && hit <= window.second;
    });
    if (supported) kept.push_back(window);
  }
  return kept;
}

}  // namespace kavri::semantic_window
