// Structural headers: the enclosing definitions or headings of a hit line.
#include <algorithm>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace detail {

std::vector<int> markdown_outline_lines_for_hit(const Lines& lines, int hit, const std::vector<bool>* fences) {
  std::vector<bool> computed;
  if (fences == nullptr) {
    computed = fenced_line_mask(lines);
    fences = &computed;
  }
  const int upper = std::min(hit, static_cast<int>(lines.size()));
  std::vector<std::pair<int, int>> stack;  // (level, line number)
  for (int n = 1; n <= upper; ++n) {
    const auto index = static_cast<std::size_t>(n - 1);
    // A number sign inside a fenced block, such as a shell comment, is not a heading. The size
    // test allows for a mask shorter than the file.
    if (index < fences->size() && (*fences)[index]) continue;
    const auto level = heading_level(lines[index]);
    if (!level) continue;
    while (!stack.empty() && stack.back().first >= *level) stack.pop_back();
    stack.emplace_back(*level, n);
  }
  std::vector<int> outline;
  outline.reserve(stack.size());
  for (const auto& entry : stack) outline.push_back(entry.second);
  return outline;
}

// The key is the hit line alone, so a cache must serve the lines of a single file. A null cache
// computes the outline on each call.
std::vector<int> cached_markdown_outline(const Lines& lines, int hit, OutlineCache* cache,
                                         const std::vector<bool>* fences) {
  if (cache != nullptr) {
    if (const auto it = cache->find(hit); it != cache->end()) return it->second;
  }
  std::vector<int> outline = markdown_outline_lines_for_hit(lines, hit, fences);
  if (cache != nullptr) (*cache)[hit] = outline;
  return outline;
}

// Starts at the smallest syntax node covering the hit line's range and climbs to the root,
// collecting definition lines from the inside out; the final reverse puts the outermost first.
std::vector<std::pair<int, std::string>> collect_definition_ancestors(TSNode root, const Lines& lines, int hit_line,
                                                                      const std::set<std::string, std::less<>>& defs) {
  const int row = hit_line - 1;
  if (row < 0 || row >= static_cast<int>(lines.size())) return {};
  const auto [from, to] = line_point_range(lines[static_cast<std::size_t>(row)], row);
  TSNode node = ts_node_descendant_for_point_range(root, from, to);
  std::vector<std::pair<int, std::string>> found;
  std::set<int> seen;
  for (; !ts_node_is_null(node); node = ts_node_parent(node)) {
    const auto definition = definition_node_for(node, defs);
    if (!definition) continue;
    // Tree-sitter rows start at 0, line numbers at 1.
    const int line_no = static_cast<int>(ts_node_start_point(*definition).row) + 1;
    // Nested definitions can begin on one line, as an export statement and its class do; that line
    // is listed once.
    if (line_no < 1 || line_no > static_cast<int>(lines.size()) || !seen.insert(line_no).second) continue;
    found.emplace_back(line_no, lines[static_cast<std::size_t>(line_no - 1)]);
  }
  std::reverse(found.begin(), found.end());
  return found;
}

std::optional<std::string> format_header_lines(const std::vector<std::pair<int, std::string>>& ancestors,
                                               int total_lines) {
  if (ancestors.empty()) return std::nullopt;
  // Padded to the digits of the file's line count, not of the largest ancestor, so headers from
  // one file line up: 120 lines give width 3.
  const std::size_t width = digit_count(static_cast<std::size_t>(std::max(0, total_lines)));
  std::string out;
  for (const auto& [line_no, text] : ancestors) {
    if (!out.empty()) out += '\n';
    // A minified definition or a converted document's heading can be one line of
    // hundreds of kilobytes; it is cut like a snippet line without a matched term.
    out += display_line(line_no, width, render_line_for_snippet(text, line_no, nullptr));
  }
  return out;
}

}  // namespace detail

// Uses definition spans when the file has them, the heading outline for Markdown, and otherwise
// yields no header.
std::optional<std::string> extract_structural_header(const Lines& lines, int hit_line, const std::string& file_path,
                                                     const HeaderOptions& options) {
  if (lines.empty() || hit_line < 1 || hit_line > static_cast<int>(lines.size())) return std::nullopt;
  // Keyed by hit line only, so the cache belongs to one file. A stored empty result counts as a
  // hit, which spares repeated work for lines without a header.
  if (options.header_cache != nullptr) {
    if (const auto it = options.header_cache->find(hit_line); it != options.header_cache->end()) return it->second;
  }
  // Declared outside the branch so that the file prepared here outlives the reference bound to it
  // below.
  std::optional<SemanticFile> own;
  if (options.prepared == nullptr) own = prepare_semantic_file(lines, file_path);
  const SemanticFile& file = options.prepared != nullptr ? *options.prepared : *own;
  const int total = static_cast<int>(lines.size());
  std::optional<std::string> header;
  // Both tests matter: preparation sets ast_defs even when parsing gave no spans.
  if (file.definition_spans && !file.ast_defs.empty()) {
    std::vector<std::pair<int, std::string>> ancestors;
    for (const int line_no : file.definition_spans->ancestor_lines(hit_line)) {
      if (line_no <= total) ancestors.emplace_back(line_no, lines[static_cast<std::size_t>(line_no - 1)]);
    }
    header = detail::format_header_lines(ancestors, total);
  } else if (file.ext == ".md" || file.ext == ".markdown") {
    const auto outline = detail::cached_markdown_outline(lines, hit_line, options.outline_cache,
                                                         file.fence_mask ? &*file.fence_mask : nullptr);
    std::vector<std::pair<int, std::string>> pairs;
    for (const int line_no : outline) {
      // A heading is not its own ancestor, so a hit on one shows just the headings above it.
      if (line_no != hit_line) pairs.emplace_back(line_no, lines[static_cast<std::size_t>(line_no - 1)]);
    }
    header = detail::format_header_lines(pairs, total);
  }
  if (options.header_cache != nullptr) (*options.header_cache)[hit_line] = header;
  return header;
}

}  // namespace kavri::semantic_window
