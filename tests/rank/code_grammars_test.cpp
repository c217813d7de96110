#include "kavri/rank/code_grammars.h"

#include <gtest/gtest.h>

#include <string>

namespace kavri::code_grammars {
namespace {

TEST(CodeGrammarsTest, BuiltInGrammarsParseTheirLanguage) {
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
  };
  for (const auto& [language, code] : cases) {
    const Parser parser = get_parser(language);
    ASSERT_TRUE(parser) << language;
    TSTree* tree = ts_parser_parse_string(parser.get(), nullptr, code.data(), static_cast<std::uint32_t>(code.size()));
    ASSERT_NE(tree, nullptr) << language;
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree))) << language;
    ts_tree_delete(tree);
  }
}

TEST(CodeGrammarsTest, EachCallGivesItsOwnParser) {
  const Parser a = get_parser("python");
  const Parser b = get_parser("python");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
}

TEST(CodeGrammarsTest, UnknownOrUnbuiltLanguagesHaveNoParser) {
  // Exact lookup: no aliases, no case folding; rows without a built grammar and
  // languages without a row both answer none.
  for (const std::string name : {"", "Python", "py", "proto", "r", "kotlin", "objc"}) {
    EXPECT_FALSE(get_parser(name)) << name;
  }
}

TEST(CodeGrammarsTest, MissingGrammarsListsUnbuiltRowsInTableOrder) {
  const std::vector<std::string> expected = {"c_sharp", "ruby", "swift", "kotlin", "scala", "php",
                                             "lua",     "sql",  "dart",  "zig",    "elixir", "objc"};
  EXPECT_EQ(missing_grammars(), expected);
}

}  // namespace
}  // namespace kavri::code_grammars
