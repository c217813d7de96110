/*
 * Holds the precomputed definition spans to the syntax tree they stand in for. A helper prepares
 * the lines, parses them a second time into a tree of its own and asks both the same two questions
 * line by line: which definition window holds the line, and which lines head its enclosing
 * definitions. The tests feed it small samples in many languages, broken code and a long file, and
 * also check how few runs the spans need and what an empty file or an unsupported extension gives.
 */
#include <gtest/gtest.h>

#include "kavri/rank/semantic_window/semantic_window.h"

namespace kavri::semantic_window {
namespace {

// The spans must give, for every line (and for lines outside the file), exactly
// what the syntax tree gives when asked line by line.
void expect_spans_match_tree(const Lines& lines, const std::string& path) {
  const SemanticFile file = prepare_semantic_file(lines, path);
  // The language is chosen from the path, so a sample under an extension without a grammar stops
  // here instead of dereferencing an empty optional below.
  ASSERT_TRUE(file.lang) << path;
  ASSERT_TRUE(file.definition_spans) << path;
  const auto tree = detail::parse_ast(lines, *file.lang);
  ASSERT_TRUE(tree) << path;
  const DefinitionSpans& spans = *file.definition_spans;
  EXPECT_EQ(spans.line_count(), static_cast<int>(lines.size()));
  // Starts at -1 and ends one past the last line: for 9 lines it asks -1 to 10, so -1, 0 and 10
  // lie outside the file and must get the tree's answer too.
  for (int line = -1; line <= static_cast<int>(lines.size()) + 1; ++line) {
    EXPECT_EQ(spans.definition_window(line), detail::ast_window_for_hit(tree->root(), lines, line, file.ast_defs))
        << path << ":" << line;
    std::vector<int> ancestors;
    // The tree walk also returns the text of each ancestor line. The spans answer with line
    // numbers only, so the text is dropped before comparing, while the order is kept.
    for (const auto& [line_no, text] :
         detail::collect_definition_ancestors(tree->root(), lines, line, file.ast_defs)) {
      ancestors.push_back(line_no);
    }
    EXPECT_EQ(spans.ancestor_lines(line), ancestors) << path << ":" << line;
  }
}

TEST(DefinitionSpansTest, EveryLineAnswersAsTheTreeDoes) {
  struct Case {
    std::string path;
    Lines lines;
  };
  // The samples hold no expected windows, since the tree supplies the answers; a new case needs
  // just a path with the right extension and its lines. They mix nested, one-line and bodiless
  // definitions, decorators, and blank lines between and after definitions, because a run of equal
  // answers starts or ends at such places.
  const std::vector<Case> cases = {
      {"store.py",
       {"", "import os", "", "class Store:", "    '''Doc.'''", "", "    @property", "    def size(self):",
        "        return 1", "", "    def put(self, k, v):", "        def inner():", "            pass", "",
        "        self.d[k] = v", "", "", "@cached", "def load(path):", "    return open(path).read()", "  ", ""}},
      {"app.js",
       {"function outer() {", "  items.forEach(function (x) {", "    use(x);", "  });", "}", "",
        "const load = async () => {", "  return 1;", "};", "export class A {", "  m() { return 2; }", "}",
        "obj = { f: function () {", "  return 3; } };"}},
      {"app.ts",
       {"interface Shape {", "  area(): number;", "}", "type T = {", "  a: string;", "};",
        "export function f<T>(x: T): T {", "  return x;", "}", "abstract class B {", "  abstract g(): void;", "}"}},
      {"view.tsx", {"function View() {", "  return (", "    <div>", "      hi", "    </div>", "  );", "}"}},
      {"main.go",
       {"package main", "", "type S struct {", "\tA int", "}", "", "func (s *S) M() int {", "\treturn s.A", "}",
        "", "func main() {", "\tf := func() {}", "\tf()", "}"}},
      {"lib.rs",
       {"struct P { x: i32 }", "impl P {", "    fn new() -> Self {", "        P { x: 0 }", "    }", "}",
        "macro_rules! m {", "    () => {};", "}", "trait T {", "    fn t(&self);", "}", "enum E { A, B }"}},
      {"A.java",
       {"public class A {", "  record R(int x) {", "    R {", "      if (x < 0) throw new E();", "    }", "  }",
        "  A() {}", "  enum K { X }", "  void m() {", "    int y = 1;", "  }", "}"}},
      {"core.c",
       {"#include <x.h>", "", "struct s {", "\tint a;", "};", "", "static int f(int x)", "{", "\tif (x)",
        "\t\treturn 1;", "", "\treturn 0;", "}", "enum e { A, B };", "", "int g(void) { return f(1); }", ""}},
      {"m.cpp",
       {"namespace n {", "class C {", " public:", "  int m() {", "    return 1;", "  }", "};",
        "struct D { int v; };", "}  // namespace n", "int main() {", "  return n::C().m();", "}"}},
      {"Store.kt",
       {"class Store {", "    constructor(n: Int) : this() {}", "    fun put(k: String) {", "        d[k] = 1",
        "    }", "}", "object Registry {", "    fun all() = listOf<Store>()", "}"}},
      {"Shape.swift",
       {"protocol Area {", "    func area() -> Int", "}", "class Shape: Area {", "    init() {}", "    deinit {}",
        "    subscript(i: Int) -> Int { return i }", "    func area() -> Int {", "        return 1", "    }", "}"}},
      {"Store.m",
       {"@interface Store : NSObject", "- (void)put:(id)k;", "@end", "", "@implementation Store",
        "- (void)put:(id)k {", "    [self.d addObject:k];", "}", "@end", "static int helper(void) { return 0; }"}},
      // Broken code: error recovery inserts missing tokens of zero width, which the
      // spans answer like the tree walk does.
      {"broken.c",
       {"int f(void) {", "\treturn 1", "}", "", "int g(void) {", "\tif (x {", "", "\t}", "", "struct {",
        "\tint", "", ""}},
      {"broken.py", {"def f(:", "    return (", "", "class C", "    def g(self):", "        x = [", ""}},
      {"broken.js", {"function f() {", "  if (x) {", "", "const g = () => {", "  return", ""}},
      {"broken.rs", {"fn f() {", "    let x = ", "", "impl T for {", "    fn g(", ""}},
      // Whitespace-only and carriage-return lines.
      {"ws.c", {"  ", "int f(void)\r", "{\r", "\t\r", "  \t  ", "\treturn 0;\r", "}\r", "\t", ""}},
  };
  for (const auto& c : cases) expect_spans_match_tree(c.lines, c.path);
}

TEST(DefinitionSpansTest, LinesSharingAnAnswerShareOneRun) {
  Lines lines = {"int f(void)", "{"};
  for (int i = 0; i < 500; ++i) lines.push_back("\tx();");
  lines.push_back("}");
  for (int i = 0; i < 100; ++i) lines.push_back("int g" + std::to_string(i) + "(void) { return 0; }");
  const SemanticFile file = prepare_semantic_file(lines, "big.c");
  ASSERT_TRUE(file.definition_spans);
  // One run for the body of f, one per one-line definition: a few per definition, not one per line.
  EXPECT_LE(file.definition_spans->run_count(), 3u + 100u);
  EXPECT_EQ(file.definition_spans->definition_window(300), (Window{1, 503}));
  EXPECT_EQ(file.definition_spans->ancestor_lines(300), std::vector<int>{1});
  EXPECT_EQ(file.definition_spans->definition_window(504), (Window{504, 504}));
  // A small run count would be worthless if lines were joined wrongly, so the same file is also
  // compared line by line.
  expect_spans_match_tree(lines, "big.c");
}

TEST(DefinitionSpansTest, EmptyFileAndFailedOrMissingParses) {
  const SemanticFile empty = prepare_semantic_file({}, "e.c");
  ASSERT_TRUE(empty.definition_spans);
  EXPECT_EQ(empty.definition_spans->line_count(), 0);
  EXPECT_EQ(empty.definition_spans->definition_window(1), std::nullopt);
  EXPECT_TRUE(empty.definition_spans->ancestor_lines(1).empty());
  // An extension without a grammar language (a header) has no spans.
  EXPECT_FALSE(prepare_semantic_file({"int f(void);"}, "api.h").definition_spans);
}

}  // namespace
}  // namespace kavri::semantic_window
