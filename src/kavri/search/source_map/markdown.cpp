/*
 * Renders one source map result as Markdown text: a header of request and scan facts, a blank
 * line, then one block per node in the order given. Optional lines are left out when their value
 * is empty, zero or false, so a reader can't tell an absent summary from an empty one. Lines are
 * collected and joined at the end, so the text has no trailing newline.
 */
#include <fmt/format.h>

#include "kavri/rt/text.h"
#include "kavri/search/source_map/source_map.h"

namespace kavri::source_map {

namespace {

// How many reasons a node block shows.
constexpr std::size_t SHOWN_REASONS = 3;

// Gives "a.md:L3-L9" when both line numbers are set; with either missing, the plain path.
std::string node_location(const SourceMapNode& node) {
  if (node.start_line && node.end_line) return fmt::format("{}:L{}-L{}", node.path, *node.start_line, *node.end_line);
  return node.path;
}

}  // namespace

std::string source_map_to_markdown(const SourceMapResult& result) {
  std::vector<std::string> lines;
  lines.emplace_back("# Source Map");
  lines.push_back("- root: " + result.root);
  lines.push_back("- path: " + result.path);
  lines.push_back("- query: " + (result.query.empty() ? std::string("(none)") : result.query));
  lines.push_back(fmt::format("- budget: max_nodes={}, max_depth={}, max_files_scanned={}", result.budget.max_nodes,
                              result.budget.max_depth, result.budget.max_files_scanned));
  lines.push_back(fmt::format("- scanned_files: {}", result.scanned_files));
  lines.push_back(fmt::format("- total_candidates: {}", result.total_candidates));
  if (result.truncated) lines.emplace_back("- truncated: true");
  if (!result.diagnostics.empty()) lines.push_back("- diagnostics: " + rt::text::join("; ", result.diagnostics));
  lines.emplace_back();
  // An empty map still prints its header, so the diagnostics that explain it stay visible.
  if (result.nodes.empty()) {
    lines.emplace_back("(no map nodes)");
    return rt::text::join("\n", lines);
  }
  for (const SourceMapNode& node : result.nodes) {
    // The id goes out in full, because it is what a caller passes back as node_id to open that
    // node.
    lines.push_back(
        fmt::format("- {} `{}` score={:.3f} path={}", node.kind, node.id, node.score, node_location(node)));
    if (node.summary && !node.summary->empty()) lines.push_back("  summary: " + *node.summary);
    if (node.hit_count != 0) lines.push_back(fmt::format("  hits: {}", node.hit_count));
    if (node.children_count != 0) lines.push_back(fmt::format("  children: {}", node.children_count));
    if (!node.reasons.empty()) {
      // The minimum keeps the iterator range inside a shorter list; reasons beyond the third are
      // dropped without a mark.
      const std::size_t shown = std::min(node.reasons.size(), SHOWN_REASONS);
      const std::vector<std::string> head(node.reasons.begin(), node.reasons.begin() + shown);
      lines.push_back("  reasons: " + rt::text::join(", ", head));
    }
    if (!node.actions.empty()) {
      lines.emplace_back("  actions:");
      for (const std::string& action : node.actions) lines.push_back("    - " + action);
    }
  }
  return rt::text::join("\n", lines);
}

}  // namespace kavri::source_map
