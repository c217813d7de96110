#include "kavri/rank/code_grammars.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kavri/rt/log.h"

namespace kavri::code_grammars {
namespace {

TEST(CodeGrammarsTest, EveryGrammarParsesItsLanguage) {
  // A small real snippet per row of the table; each must parse without an error
  // node, which also proves the grammar's ABI fits the runtime.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"python", "def f():\n    return 1\n"},
      {"javascript", "const f = () => 1;\n"},
      {"typescript", "interface A { x: number }\n"},
      {"tsx", "const a = <div/>;\n"},
      {"go", "package main\nfunc f() {}\n"},
      {"rust", "fn f() {}\n"},
      {"java", "class A { void f() {} }\n"},
      {"c", "int f(void) { return 0; }\n"},
      {"cpp", "namespace n { int f() { return 0; } }\n"},
      {"c_sharp", "namespace N { class A { int F() { return 1; } } }\n"},
      {"ruby", "class Store\n  def put(key, value)\n    @data[key] = value\n  end\nend\n"},
      {"swift", "struct P {\n  init() {}\n  func area() -> Int { return 1 }\n}\n"},
      {"kotlin", "class A {\n  fun f(): Int = 1\n}\nobject O\n"},
      {"scala", "object Main {\n  def f(x: Int): Int = x + 1\n}\n"},
      {"php", "<?php\nfunction f($x) { return $x; }\nclass A { public function g() {} }\n"},
      {"lua", "local function f(x)\n  return x + 1\nend\n"},
      {"sql", "SELECT id, name FROM users WHERE id = 1;\n"},
      {"dart", "class A {\n  int f() => 1;\n}\nvoid main() {}\n"},
      {"zig", "pub fn main() void {\n    const x: u32 = 1;\n    _ = x;\n}\n"},
      {"elixir", "defmodule M do\n  def f(x), do: x + 1\nend\n"},
      {"objc", "@interface A : NSObject\n- (int)f;\n@end\n@implementation A\n- (int)f { return 1; }\n@end\n"},
  };
  for (const auto& [language, code] : cases) {
    const Parser parser = get_parser(language);
    ASSERT_TRUE(parser) << language;
    TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
    ASSERT_NE(tree, nullptr) << language;
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree))) << language;
    ts_tree_delete(tree);
  }
  EXPECT_TRUE(missing_grammars().empty());
}

TEST(CodeGrammarsTest, EachCallGivesItsOwnParser) {
  const Parser a = get_parser("go");
  const Parser b = get_parser("go");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(ts_parser_language(a.get()), ts_parser_language(b.get()));  // one cached grammar
}

TEST(CodeGrammarsTest, LanguagesWithoutARowHaveNoParser) {
  // Exact lookup: no aliases, no case folding; proto and r have no grammar at all.
  rt::log::CaptureSink capture;
  for (const std::string name : {"", "Python", "py", "cs", "proto", "r"}) {
    EXPECT_FALSE(get_parser(name)) << name;
  }
  EXPECT_TRUE(capture.records().empty());  // an unknown name is not a failed load
}

}  // namespace
}  // namespace kavri::code_grammars
