#include "kavri/rank/code_grammars.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "kavri/rt/log.h"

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
  const Parser a = get_parser("go");
  const Parser b = get_parser("go");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(ts_parser_language(a.get()), ts_parser_language(b.get()));  // one cached grammar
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
  // Each unloadable grammar warns once per process, however often it is asked for.
  rt::log::CaptureSink capture;
  EXPECT_EQ(missing_grammars(), expected);
  EXPECT_EQ(missing_grammars(), expected);
  std::map<std::string, int> warnings;
  for (const rt::log::Record& record : capture.records()) {
    EXPECT_EQ(record.name, "kavri.code_grammars");
    ++warnings[record.message];
  }
  for (const auto& [message, count] : warnings) EXPECT_EQ(count, 1) << message;
  // No other test asks for C#, so its one warning falls inside the capture.
  EXPECT_TRUE(warnings.contains("tree-sitter grammar for c_sharp is unavailable (tree_sitter_c_sharp); reinstall kavri2"));
}

}  // namespace
}  // namespace kavri::code_grammars
