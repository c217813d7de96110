// File kinds, query tokens and text scores shared by every source map mode.
#include <gtest/gtest.h>

#include "kavri/search/source_map/file_kinds.h"

namespace kavri::source_map {
namespace {

using Tokens = std::vector<std::string>;

TEST(SourceMapFileKinds, ExtensionOfTheNameDecidesTextLike) {
  // The extension starts at the last dot of the last path component. A dot that opens the name
  // does not count, so ".md" has none while "..md" has one; a directory called dir.md lends
  // nothing to the Makefile in it.
  const std::vector<std::pair<std::string, bool>> cases{
      {"README.MD", true},      {"config.YML", true},   {"docs/guide.rst", true},   {"src/app.tsx", true},
      {"a/b.c/notes.txt", true}, {"..md", true},         {"x.tar.json", true},       {"Makefile", false},
      {"archive.tar.gz", false}, {".md", false},         {"dir.md/Makefile", false}, {"notes.", false},
      {"main.c", false},         {"settings.toml", true}, {"Doc.MarkDown", true}};
  for (const auto& [path, textlike] : cases) EXPECT_EQ(is_textlike(path), textlike) << path;
  // Pins the size of the set, so adding or removing an extension has to be a deliberate change
  // here too.
  EXPECT_EQ(TEXTLIKE_EXTS.size(), 21u);
  EXPECT_EQ(lower_extension("src/Parser.PY"), ".py");
  EXPECT_EQ(lower_extension(".bashrc"), "");
  EXPECT_TRUE(is_markdown_ext(".org"));
  EXPECT_FALSE(is_markdown_ext(".txt"));
  EXPECT_TRUE(is_code_ext(".kt"));
  EXPECT_FALSE(is_code_ext(".json"));
}

TEST(SourceMapFileKinds, QueryTokensAreDistinctLowerCasedWordRuns) {
  // Tokens keep the order of their first appearance. An underscore belongs to a word and a hyphen
  // splits it, and lower-casing does not fold "ß" into "ss".
  const std::vector<std::pair<std::string, Tokens>> cases{
      {"parser Parser PARSER", {"parser"}},
      {"?!... --- ()", {}},
      {"", {}},
      {"a b a", {"a", "b"}},
      {"read_file(path) x2", {"read_file", "path", "x2"}},
      {"配置文件 Config-settings", {"配置文件", "config", "settings"}},
      {"ÄPFEL Straße STRASSE", {"äpfel", "straße", "strasse"}},
      {"\xff" "bad\xfe", {"bad"}},  // bytes that are not UTF-8 split runs, never fail
  };
  for (const auto& [query, tokens] : cases) EXPECT_EQ(query_tokens(query), tokens) << query;
}

TEST(SourceMapFileKinds, ScoreCountsEveryTokenFoundAnywhere) {
  struct Case {
    std::string text;
    Tokens tokens;
    double score;
    Tokens reasons;
  };
  // Tokens of one or two characters add 0.5 here and those of four or more add 1.0. For "Ab", both
  // "ab" and "b" count although they overlap, which makes 1.0. The missing "zz" adds neither score
  // nor reason.
  const std::vector<Case> cases{
      {"app main.py", {"ap"}, 0.5, {"match:ap"}},
      {"src/Config/Settings.txt", {"config", "settings", "zz"}, 2.0, {"match:config", "match:settings"}},
      {"anything", {}, 0.0, {}},
      {"", {"a"}, 0.0, {}},
      {"Ab", {"ab", "b"}, 1.0, {"match:ab", "match:b"}},
      {"配置说明", {"配置"}, 0.5, {"match:配置"}},  // two characters, however many bytes
      {"ÜBER", {"über"}, 1.0, {"match:über"}},
  };
  for (const Case& c : cases) {
    const TextScore got = score_text(c.text, c.tokens);
    // Exact comparison works because sums of halves have no rounding error in binary.
    EXPECT_EQ(got.first, c.score) << c.text;
    EXPECT_EQ(got.second, c.reasons) << c.text;
  }
}

}  // namespace
}  // namespace kavri::source_map
