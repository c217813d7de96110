/*
 * Checks how a hit line becomes a window of lines, from the single steps up to the whole search.
 * Windows are 1-based and include both ends. The first tests call the steps directly: definitions,
 * paragraphs, cutting, merging and hint clusters. The find_semantic_windows tests then send hits
 * through the choice of a window, the cut and the merge, and the Markdown tests return to single
 * steps. Code samples put the same question to the syntax tree and to the prepared spans and want
 * one answer from both.
 */
#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

using Windows = std::vector<Window>;

// The number in each line runs from 1, like the line numbers, and no line is blank; a count of 0
// gives no lines.
Lines numbered(int count, const std::string& stem = "line") {
  Lines lines;
  for (int i = 1; i <= count; ++i) lines.push_back(stem + " " + std::to_string(i));
  return lines;
}

// Two tests share this sample, and their expected windows are positions in it, so a line added or
// removed here shifts the numbers in both.
const Lines PY = {
    "import os",                      // 1
    "",                               // 2
    "class Store:",                   // 3
    "    def get(self, key):",        // 4
    "        value = self.d[key]",    // 5
    "",                               // 6
    "        return value",           // 7
    "",                               // 8
    "    def put(self, key, v):",     // 9
    "        self.d[key] = v",        // 10
    "",                               // 11
    "@cached",                        // 12
    "@traced",                        // 13
    "def load(path):",                // 14
    "    return open(path).read()",   // 15
};

TEST(DefinitionWindowTest, PythonDefinitions) {
  const SemanticFile file = prepare_semantic_file(PY, "store.py");
  ASSERT_TRUE(file.definition_spans);
  const auto tree = detail::parse_ast(PY, "python");
  ASSERT_TRUE(tree);
  // The node points into the tree, so the tree has to stay alive as long as root is used.
  const TSNode root = tree->root();
  struct Case {
    int hit;
    std::optional<Window> window;
  };
  const std::vector<Case> cases = {
      {4, Window{4, 7}},    // indented signature resolves to the method, not the class
      {5, Window{4, 7}},    {6, Window{4, 7}},  // blank line inside the body
      {8, Window{3, 10}},   // blank line between methods belongs to the class
      {12, Window{12, 15}}, {15, Window{12, 15}},  // decorators start the window
      {1, std::nullopt},    // module-level import
      {0, std::nullopt},    {16, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::ast_window_for_hit(root, PY, c.hit, file.ast_defs), c.window) << c.hit;
    EXPECT_EQ(file.definition_spans->definition_window(c.hit), c.window) << c.hit;
  }
}

TEST(DefinitionWindowTest, JavaScriptNamedCallablesAndExports) {
  const Lines js = {
      "function outer() {",              // 1
      "  items.forEach(function (x) {",  // 2
      "    use(x);",                     // 3
      "  });",                           // 4
      "}",                               // 5
      "const load = async () => {",      // 6
      "  return 1;",                     // 7
      "};",                              // 8
      "export const config = {",         // 9
      "  a: 1,",                         // 10
      "};",                              // 11
  };
  const SemanticFile file = prepare_semantic_file(js, "app.js");
  ASSERT_TRUE(file.definition_spans);
  const auto tree = detail::parse_ast(js, "javascript");
  ASSERT_TRUE(tree);
  const TSNode root = tree->root();
  EXPECT_EQ(detail::ast_window_for_hit(root, js, 3, file.ast_defs), (Window{1, 5}));
  EXPECT_EQ(detail::ast_window_for_hit(root, js, 7, file.ast_defs), (Window{6, 8}));
  EXPECT_EQ(detail::ast_window_for_hit(root, js, 10, file.ast_defs), (Window{9, 11}));
  EXPECT_EQ(file.definition_spans->definition_window(3), (Window{1, 5}));
  EXPECT_EQ(file.definition_spans->definition_window(7), (Window{6, 8}));
  EXPECT_EQ(file.definition_spans->definition_window(10), (Window{9, 11}));

  // TypeScript does not count export statements; an interface is a definition.
  Lines ts = js;
  ts.push_back("interface Shape {");  // 12
  ts.push_back("  area(): number;");  // 13
  ts.push_back("}");                  // 14
  const SemanticFile tsf = prepare_semantic_file(ts, "app.ts");
  ASSERT_TRUE(tsf.definition_spans);
  const auto ts_tree = detail::parse_ast(ts, "typescript");
  ASSERT_TRUE(ts_tree);
  EXPECT_EQ(detail::ast_window_for_hit(ts_tree->root(), ts, 10, tsf.ast_defs), std::nullopt);
  EXPECT_EQ(detail::ast_window_for_hit(ts_tree->root(), ts, 13, tsf.ast_defs), (Window{12, 14}));
  EXPECT_EQ(tsf.definition_spans->definition_window(10), std::nullopt);
  EXPECT_EQ(tsf.definition_spans->definition_window(13), (Window{12, 14}));
}

TEST(TextWindowTest, ParagraphAndIndentWindows) {
  const Lines txt = {"a", "b", "", "c", "d", " ", "e"};
  EXPECT_EQ(detail::paragraph_window_for_hit(txt, 4, 7), (Window{4, 5}));
  EXPECT_EQ(detail::paragraph_window_for_hit(txt, 7, 7), (Window{7, 7}));
  EXPECT_EQ(detail::paragraph_window_for_hit(txt, 1, 7), (Window{1, 2}));
  EXPECT_EQ(detail::paragraph_window_for_hit({"a", "", "b"}, 1, 3), (Window{1, 1}));
  // A blank hit line between two non-blank lines: the paragraph is the whole file.
  EXPECT_EQ(detail::paragraph_window_for_hit({"a", "\u3000", "b"}, 2, 3), (Window{1, 3}));

  // Paragraphs marked only by an indented first line.
  const Lines indented = {"\u3000\u3000First", "more", "\tSecond", "more", "more", "  Third"};
  EXPECT_EQ(detail::paragraph_window_for_hit(indented, 2, 6), (Window{1, 2}));
  EXPECT_EQ(detail::paragraph_window_for_hit(indented, 3, 6), (Window{3, 5}));
  EXPECT_EQ(detail::paragraph_window_for_hit(indented, 6, 6), (Window{6, 6}));
  // A run of indented lines is one paragraph; one leading space is no indent.
  EXPECT_EQ(detail::paragraph_window_for_hit({"x", "    a", "    b", " c", "  d"}, 3, 5), (Window{2, 4}));
}

TEST(TruncateAndMergeTest, Rules) {
  // The arguments are the window, the hit, the number of lines and the longest length allowed. The
  // cut starts half that length before the hit but not before the window: 15 - 20 is below 10, so
  // it starts at 10 and takes 40 lines, to 49.
  EXPECT_EQ(detail::truncate_window({10, 100}, 15, 500, 40), (Window{10, 49}));
  // Starts at 90 - 20 = 70 and takes 40 lines to 109, past the window's own end at 100; only the
  // end of the file, 500, bounds it.
  EXPECT_EQ(detail::truncate_window({10, 100}, 90, 500, 40), (Window{70, 109}));
  // 80 to 119 is clipped to the last line, 100. The start does not move back to make up for it, so
  // 21 lines remain.
  EXPECT_EQ(detail::truncate_window({1, 100}, 100, 100, 40), (Window{80, 100}));
  // Half of 1 rounds down to 0, so the window is the hit alone.
  EXPECT_EQ(detail::truncate_window({1, 100}, 50, 100, 1), (Window{50, 50}));
  // Exactly 40 lines is still within the limit, so the window stays as it is although the hit is
  // on its last line.
  EXPECT_EQ(detail::truncate_window({5, 44}, 44, 100, 40), (Window{5, 44}));

  const Windows w = {{15, 30}, {10, 20}, {31, 35}};
  // The input is out of order on purpose. 10 to 20 and 15 to 30 overlap and become one; 31 to 35
  // only touches the result and stays apart unless the last argument asks for neighbours to be
  // joined.
  EXPECT_EQ(detail::merge_windows(w), (Windows{{10, 30}, {31, 35}}));
  EXPECT_EQ(detail::merge_windows(w, 0, true), (Windows{{10, 35}}));
  // Joined, 10 to 30 would be 21 lines, more than the 15 allowed. The windows stay two, and the
  // second starts at 21, so no line appears twice.
  EXPECT_EQ(detail::merge_windows(w, 15), (Windows{{10, 20}, {21, 30}, {31, 35}}));
  // The inner window adds no line beyond 50 and disappears. The limit holds back joining but does
  // not cut the 50-line window that came in.
  EXPECT_EQ(detail::merge_windows({{1, 50}, {10, 20}}, 30), (Windows{{1, 50}}));
  EXPECT_EQ(detail::merge_windows({{4, 9}, {4, 9}}), (Windows{{4, 9}}));
  EXPECT_EQ(detail::merge_windows({}), Windows{});
}

TEST(ClusterMapTest, ChainsOfHintsWithinTheGap) {
  // A step of 50 still links two hints, but 60 to 111 is 51 and breaks the chain. The two hints
  // left are too few for a cluster.
  EXPECT_TRUE(detail::build_cluster_map({10, 60, 111}).empty());
  // Repeated hints count once, so three hits on one line are no cluster.
  EXPECT_TRUE(detail::build_cluster_map({7, 7, 7}).empty());
  // Given out of order, the hints still chain by steps of 50 and 50, and each of them maps to the
  // whole stretch.
  const auto map = detail::build_cluster_map({110, 10, 60});
  ASSERT_EQ(map.size(), 3u);
  for (const int line : {10, 60, 110}) EXPECT_EQ(map.at(line), (Window{10, 110}));
}

TEST(FindSemanticWindowsTest, LineRecordsAndEmptyInput) {
  const Lines records = numbered(30, "{}");
  EXPECT_EQ(find_semantic_windows(records, {5, 5, 4, 40}, "events.jsonl"), (Windows{{4, 4}, {5, 5}}));
  EXPECT_EQ(find_semantic_windows(numbered(9), {3, 3, 7, 12}, "x.ndjson"), (Windows{{3, 3}, {7, 7}}));
  EXPECT_TRUE(find_semantic_windows({}, {1}, "a.txt").empty());
  EXPECT_TRUE(find_semantic_windows(records, {}, "a.txt").empty());
}

TEST(FindSemanticWindowsTest, FixedWindowsClustersTruncationAndMerge) {
  const Lines log = numbered(500);
  // The candidate builder's path: radius and context both 20.
  EXPECT_EQ(find_semantic_windows(log, {100}, "app.log", {.fallback_window = 20, .limits = compute_window_limits(20)}),
            (Windows{{80, 119}}));
  // Three hints within 50 lines widen to the cluster window, are cut and merged.
  EXPECT_EQ(find_semantic_windows(log, {100, 120, 140}, "app.log", {.limits = compute_window_limits(20)}),
            (Windows{{80, 159}}));
  // Hint lines from outside the capped hit list keep the density signal.
  const std::vector<int> hints = {100, 130, 160};
  // The single hit is the same in both calls. With the hints, whose steps are 30, it gets 40
  // lines; without them it gets the fixed window of 10 lines either way, 90 to 110.
  EXPECT_EQ(find_semantic_windows(log, {100}, "app.log", {.cluster_hint_lines = &hints}), (Windows{{80, 119}}));
  EXPECT_EQ(find_semantic_windows(log, {100}, "app.log"), (Windows{{90, 110}}));
  // Context 0: one line per distinct hit, neighbours apart.
  EXPECT_EQ(find_semantic_windows(log, {10, 11, 11}, "app.log", {.limits = compute_window_limits(0)}),
            (Windows{{10, 10}, {11, 11}}));
}

TEST(FindSemanticWindowsTest, OutOfRangeHitsSurviveOnlyWithARealHit) {
  const Lines lines = numbered(900);
  EXPECT_TRUE(find_semantic_windows(lines, {1000}, "a.log").empty());
  EXPECT_EQ(find_semantic_windows(lines, {895, 1000}, "a.log"), (Windows{{885, 900}}));
}

TEST(FindSemanticWindowsTest, CodeWindowsComeFromDefinitions) {
  const SemanticFile file = prepare_semantic_file(PY, "store.py");
  HitWindowCache cache;
  // file and cache are passed by pointer and must outlive the call. The cache is filled on the
  // way, under the hit line.
  const auto windows = find_semantic_windows(PY, {5, 14}, "store.py", {.prepared = &file, .hit_window_cache = &cache});
  EXPECT_EQ(windows, (Windows{{4, 7}, {12, 15}}));
  EXPECT_EQ(cache.at(5), (std::pair<Window, bool>{{4, 7}, true}));
  // A module-level hit gets the fixed window (hit +- 10, clipped).
  EXPECT_EQ(find_semantic_windows(PY, {1}, "store.py", {.prepared = &file}), (Windows{{1, 11}}));
}

TEST(FindSemanticWindowsTest, KotlinSwiftAndObjectiveCWindowsFollowTheirDefinitions) {
  // A hit in a method body gets the method; a hit between members gets the type.
  struct Case {
    std::string path;
    Lines lines;
    int hit;
    Window window;
  };
  const std::vector<Case> cases = {
      {"Store.kt",
       {"package demo", "", "class Store {", "    fun put(key: String, v: Int) {", "        data[key] = v",
        "    }", "", "    fun size(): Int {", "        return data.size", "    }", "}"},
       5, {4, 6}},
      {"Store.kt",
       {"package demo", "", "class Store {", "    fun put(key: String, v: Int) {", "        data[key] = v",
        "    }", "", "    fun size(): Int {", "        return data.size", "    }", "}"},
       7, {3, 11}},
      {"Shape.swift",
       {"import Foundation", "", "class Shape {", "    init(side: Int) {", "        self.side = side", "    }", "",
        "    func area() -> Int {", "        return side * side", "    }", "}"},
       9, {8, 10}},
      {"Store.m",
       {"#import \"Store.h\"", "", "@implementation Store", "- (void)put:(id)key value:(id)v {",
        "    [self.data setObject:v forKey:key];", "}", "", "- (NSUInteger)size {", "    return self.data.count;", "}",
        "@end"},
       9, {8, 10}},
  };
  for (const auto& c : cases) {
    const SemanticFile file = prepare_semantic_file(c.lines, c.path);
    ASSERT_TRUE(file.definition_spans) << c.path;
    EXPECT_EQ(find_semantic_windows(c.lines, {c.hit}, c.path, {.prepared = &file}), (Windows{c.window}))
        << c.path << ":" << c.hit;
  }
}

TEST(FindSemanticWindowsTest, CacheIsReadBeforeAnyStrategy) {
  const Lines lines = numbered(100);
  const SemanticFile file = prepare_semantic_file(lines, "a.log");
  HitWindowCache cache;
  EXPECT_EQ(resolve_hit_window(50, lines, file, 10, &cache).first, (Window{40, 60}));
  // A radius of 5 would give 45 to 55, so the answer shows that the stored window was used. The
  // key is the line alone, without the radius, so a cache must not be shared by calls with
  // different radii or files.
  EXPECT_EQ(resolve_hit_window(50, lines, file, 5, &cache).first, (Window{40, 60}));
  EXPECT_EQ(resolve_hit_window(50, lines, file, 5).first, (Window{45, 55}));
  // An out-of-range hit is clamped for the strategy and stored under the clamped line.
  HitWindowCache other;
  EXPECT_EQ(resolve_hit_window(400, lines, file, 10, &other).first, (Window{90, 100}));
  EXPECT_EQ(other.count(100), 1u);
  // There is no line to clamp to in an empty file; the result is still a window, 1 to 1, so
  // callers need not handle a missing one.
  EXPECT_EQ(resolve_hit_window(1, {}, file).first, (Window{1, 1}));
}

// Three traps for simple matching are built in: a "#" line inside a fence, barred prose next to a
// real table, and a separator row with only one column.
const Lines MD = {
    "# Guide",            // 1
    "intro",              // 2
    "## Setup",           // 3
    "step",               // 4
    "```sh",              // 5
    "# not a heading",    // 6
    "```",                // 7
    "### Detail",         // 8
    "more",               // 9
    "## Tables",          // 10
    "text | with bar",    // 11
    "",                   // 12
    "| a | b |",          // 13
    "|---|---|",          // 14
    "| 1 | 2 |",          // 15
    "| 3 | 4 |",          // 16
    "",                   // 17
    "prose | bar",        // 18
    "| one |",            // 19
    "|---|",              // 20
};

TEST(MarkdownWindowTest, SectionsAndTables) {
  const auto mask = detail::fenced_line_mask(MD);
  struct Case {
    int hit;
    Window window;
  };
  const std::vector<Case> cases = {
      {2, {1, 20}},    // level 1 runs to the end
      {4, {3, 9}},     // the subsection stays inside; the fenced "#" line is no heading
      {6, {3, 9}},     {3, {3, 9}},  // a hit on the heading starts there
      {9, {8, 9}},     {13, {13, 16}}, {14, {13, 16}}, {16, {13, 16}},
      {17, {10, 20}},  // blank line after a table
      {18, {10, 20}},  // a barred prose line after a blank line is no table row
      {11, {10, 20}},  {19, {10, 20}},  // a one-column table is no table
  };
  for (const auto& c : cases) EXPECT_EQ(detail::markdown_window_for_hit(MD, c.hit, 20, &mask), c.window) << c.hit;
  EXPECT_EQ(detail::markdown_window_for_hit(MD, 4, 20), (Window{3, 9}));  // mask computed when absent
  // Above the first heading: from line 1 to before the next heading of any level.
  EXPECT_EQ(detail::markdown_window_for_hit({"a", "b", "### c", "d"}, 1, 4), (Window{1, 2}));
  // A table inside a fence is no table.
  const Lines fenced = {"```", "| a | b |", "|---|---|", "```"};
  // The two functions treat a missing mask differently: this one still notices the fence, while
  // window_is_markdown_table needs the mask handed to it.
  EXPECT_EQ(detail::markdown_table_window_for_hit(fenced, 2, 4), std::nullopt);
  EXPECT_TRUE(detail::window_is_markdown_table(fenced, {2, 3}, nullptr));  // fences ignored without a mask
  const auto fmask = detail::fenced_line_mask(fenced);
  EXPECT_FALSE(detail::window_is_markdown_table(fenced, {2, 3}, &fmask));
}

TEST(MarkdownWindowTest, ContextPrefixBeforeATable) {
  Lines lines = {"# Parent", "", "", "", "## Section", "text six", "text seven", "text eight", "",
                 "| a | b |", "|---|---|", "| 1 | 2 |"};
  EXPECT_EQ(detail::markdown_context_prefix_before_block(lines, 10, 12, 20), (Window{5, 8}));
  EXPECT_EQ(detail::markdown_context_prefix_before_block(lines, 10, 12, 3), (Window{6, 8}));
  EXPECT_EQ(detail::markdown_context_prefix_before_block(lines, 10, 12, 0), std::nullopt);
  EXPECT_EQ(detail::markdown_context_prefix_before_block(lines, 1, 12, 20), std::nullopt);
  EXPECT_EQ(detail::markdown_context_prefix_before_block({"", " ", "| a | b |"}, 3, 3, 20), std::nullopt);
}

TEST(MarkdownWindowTest, ShortLeadingSectionWidening) {
  Lines lines = {"# Title", "", "## Intro", std::string(200, 'x')};
  for (int i = 0; i < 30; ++i) lines.push_back(std::string(50, 'y'));
  const int total = static_cast<int>(lines.size());
  // 8 + 200 chars, then 50 per line until at least 900.
  EXPECT_EQ(detail::expand_short_leading_markdown_window(lines, {3, 4}, total), (Window{3, 18}));
  EXPECT_EQ(detail::expand_short_leading_markdown_window(lines, {1, 4}, total), (Window{1, 4}));
  Lines late(20, "filler");
  late.push_back("## Late");
  late.push_back("x");
  EXPECT_EQ(detail::expand_short_leading_markdown_window(late, {21, 22}, 22), (Window{21, 22}));
  // The window already ends on the last line, so it stays short of 900 characters.
  EXPECT_EQ(detail::expand_short_leading_markdown_window({"## a", "b"}, {1, 2}, 2), (Window{1, 2}));
}

}  // namespace
}  // namespace kavri::semantic_window
