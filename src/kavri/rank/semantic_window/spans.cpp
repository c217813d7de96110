// Definition spans: the enclosing definitions of every line of a code file, taken
// from its syntax tree in one pass so that the tree can be freed right after.
//
// Asking the tree line by line (ts_node_descendant_for_point_range from the root,
// then ts_node_parent up to the root) costs about one more parse per file: both
// calls scan the root's children from the first one every time, and a file has
// thousands of them. The pass below asks the same two questions of tree-sitter
// but starts them lower down, from nodes that provably lie on the answer's path:
//
// - ts_node_descendant_for_point_range(root, from, to) walks down from the root,
//   at each level into the first child whose end reaches `to` (and passes `from`)
//   and whose start is not past `from`. A node X with start <= from, to <= end,
//   start < to and from < end is entered on that walk: every earlier sibling of an
//   ancestor of X ends at or before X's start, so before `to`, and is skipped,
//   while the ancestor itself passes every test. From X on the walk is the same as
//   one that starts at X, so the call from X gives the call from the root.
// - ts_node_parent(n) walks down from the root with ts_node_child_with_descendant;
//   for a node of non-zero width that call takes, at each level, the child that
//   contains it, so the parents of such a node are its structural ancestors. The
//   pass keeps that chain of ancestors (root first) from line to line, cuts it
//   back to the deepest node that still lies on the next line's path, and extends
//   it with the same ts_node_child_with_descendant steps.
//
// A line whose descendant has zero width (a missing token that error recovery
// inserted) is answered by the tree's own line-by-line walk, as is anything the
// chain cannot explain.
#include <algorithm>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

using NodeKinds = std::set<std::string, std::less<>>;

bool point_lt(TSPoint a, TSPoint b) { return a.row < b.row || (a.row == b.row && a.column < b.column); }

// Whether the root's descent for the range (from, to) passes through node.
bool on_descent_path(TSNode node, TSPoint from, TSPoint to) {
  const TSPoint start = ts_node_start_point(node);
  const TSPoint end = ts_node_end_point(node);
  return !point_lt(from, start) && !point_lt(end, to) && point_lt(start, to) && point_lt(from, end);
}

// The ancestors of the current line's descendant, root first, with what
// definition_node_for finds for each (an index into the chain), decided once when
// the node joins the chain.
class Chain {
 public:
  Chain(TSNode root, const NodeKinds& defs) : defs_(defs) { push(root); }

  TSNode back() const { return nodes_.back(); }
  void pop() { nodes_.pop_back(), definitions_.pop_back(); }
  std::size_t size() const { return nodes_.size(); }
  void reset() {
    nodes_.resize(1);
    definitions_.resize(1);
  }

  // Extends the chain (which ends at an ancestor of found, or at found) down to
  // found; false when found has zero width or is not reached.
  bool extend_to(TSNode found) {
    if (ts_node_is_null(found) || ts_node_start_byte(found) == ts_node_end_byte(found)) return false;
    while (!ts_node_eq(nodes_.back(), found)) {
      const TSNode next = ts_node_child_with_descendant(nodes_.back(), found);
      if (ts_node_is_null(next)) return false;
      push(next);
    }
    return true;
  }

  // ast_window_for_hit over the chain: the innermost definition, widened to a
  // decorated_definition around it.
  std::optional<Window> window() const {
    for (std::size_t i = nodes_.size(); i-- > 0;) {
      if (definitions_[i] < 0) continue;
      auto definition = static_cast<std::size_t>(definitions_[i]);
      if (definition > 0 && std::string_view(ts_node_type(nodes_[definition - 1])) == "decorated_definition") {
        --definition;
      }
      return Window{static_cast<int>(ts_node_start_point(nodes_[definition]).row) + 1,
                    static_cast<int>(ts_node_end_point(nodes_[definition]).row) + 1};
    }
    return std::nullopt;
  }

  // collect_definition_ancestors over the chain, as line numbers.
  std::vector<int> ancestors(int total_lines) const {
    std::vector<int> found;
    for (std::size_t i = nodes_.size(); i-- > 0;) {
      if (definitions_[i] < 0) continue;
      const int line_no = static_cast<int>(ts_node_start_point(nodes_[static_cast<std::size_t>(definitions_[i])]).row) + 1;
      if (line_no < 1 || line_no > total_lines) continue;
      if (std::find(found.begin(), found.end(), line_no) != found.end()) continue;
      found.push_back(line_no);
    }
    std::reverse(found.begin(), found.end());
    return found;
  }

 private:
  void push(TSNode node) {
    nodes_.push_back(node);
    const auto definition = detail::chain_definition_index(nodes_, nodes_.size() - 1, defs_);
    definitions_.push_back(definition ? static_cast<std::ptrdiff_t>(*definition) : -1);
  }

  const NodeKinds& defs_;
  std::vector<TSNode> nodes_;
  std::vector<std::ptrdiff_t> definitions_;
};

}  // namespace

DefinitionSpans::DefinitionSpans(TSNode root, const Lines& lines, const NodeKinds& defs)
    : line_count_(static_cast<int>(lines.size())) {
  Chain chain(root, defs);
  for (int row = 0; row < line_count_; ++row) {
    const int line_no = row + 1;
    const auto [from, to] = detail::line_point_range(lines[static_cast<std::size_t>(row)], row);
    while (chain.size() > 1 && !on_descent_path(chain.back(), from, to)) chain.pop();
    if (chain.extend_to(ts_node_descendant_for_point_range(chain.back(), from, to))) {
      append(line_no, chain.window(), chain.ancestors(line_count_));
      continue;
    }
    chain.reset();
    std::vector<int> ancestors;
    for (const auto& [ancestor, text] : detail::collect_definition_ancestors(root, lines, line_no, defs)) {
      ancestors.push_back(ancestor);
    }
    append(line_no, detail::ast_window_for_hit(root, lines, line_no, defs), ancestors);
  }
}

void DefinitionSpans::append(int line, std::optional<Window> window, const std::vector<int>& ancestors) {
  const int start = window ? window->first : 0;
  const int end = window ? window->second : 0;
  std::uint32_t begin = static_cast<std::uint32_t>(ancestor_pool_.size());
  if (!runs_.empty()) {
    const Run& last = runs_.back();
    const auto last_begin = ancestor_pool_.begin() + last.ancestors_begin;
    const bool same_ancestors = last.ancestors_size == ancestors.size() &&
                                std::equal(ancestors.begin(), ancestors.end(), last_begin);
    if (same_ancestors && last.window_start == start && last.window_end == end) return;
    if (same_ancestors) begin = last.ancestors_begin;
  }
  if (begin == ancestor_pool_.size()) ancestor_pool_.insert(ancestor_pool_.end(), ancestors.begin(), ancestors.end());
  runs_.push_back(Run{line, start, end, begin, static_cast<std::uint32_t>(ancestors.size())});
}

const DefinitionSpans::Run* DefinitionSpans::run_at(int hit_line) const {
  if (hit_line < 1 || hit_line > line_count_ || runs_.empty()) return nullptr;
  const auto after = std::upper_bound(runs_.begin(), runs_.end(), hit_line,
                                      [](int line, const Run& run) { return line < run.first_line; });
  return after == runs_.begin() ? nullptr : &*(after - 1);
}

std::optional<Window> DefinitionSpans::definition_window(int hit_line) const {
  const Run* run = run_at(hit_line);
  if (run == nullptr || run->window_start == 0) return std::nullopt;
  return Window{run->window_start, run->window_end};
}

std::vector<int> DefinitionSpans::ancestor_lines(int hit_line) const {
  const Run* run = run_at(hit_line);
  if (run == nullptr) return {};
  const auto first = ancestor_pool_.begin() + run->ancestors_begin;
  return {first, first + run->ancestors_size};
}

}  // namespace kavri::semantic_window
