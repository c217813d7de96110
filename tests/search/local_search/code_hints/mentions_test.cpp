// Reading code file mentions out of query text, and the two cleaners that blank
// dependency paths and web addresses for the name legs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"

namespace {

namespace ch = kavri::local_search::code_hints;
using Strings = std::vector<std::string>;

// Gives the matched text as written, before any check that such a file exists.
Strings mentions(const std::string& query) {
  Strings out;
  for (const auto& match : ch::QUERY_CODE_PATH_RE().finditer(query)) out.push_back(*match.group());
  return out;
}

// Alternation takes the first branch that fits, so `tsx` has to stand before `ts`. Equal lengths
// are sorted alphabetically, which keeps the pattern stable.
TEST(QueryCodePathMentions, ExtensionAlternationIsLongestFirst) {
  EXPECT_EQ(ch::QUERY_CODE_PATH_EXT_RE(),
            "proto|scala|swift|dart|java|cjs|cpp|cts|exs|jsx|lua|mjs|mts|php|sql|tsx|zig|cc|cs|ex|go|js|kt|py|rb|rs|"
            "ts|c|r");
}

TEST(QueryCodePathMentions, FindsPathsAndBareNames) {
  struct Case {
    std::string query;
    Strings found;
  };
  // Line and column numbers stay outside the match. After the extension a dot is allowed, so
  // `foo.py.bak` gives `foo.py`, but a letter, a tilde or a hyphen rejects the name. Extensions
  // must be lower case. Non-ASCII letters and backslashes are no path characters: `módulo.py`
  // starts again after the accent, and the Windows path shrinks to `x.py`.
  const Case cases[] = {
      {"see src/app/models.py:42 and lib.rs:12:5", {"src/app/models.py", "lib.rs"}},
      {"./pkg/mod.go fails", {"./pkg/mod.go"}},
      {"foo.py.bak x.pyc x.py~ foo.js-bar", {"foo.py"}},
      {"App.PY versus App.py", {"App.py"}},
      {"módulo.py app.tsé", {"dulo.py", "app.ts"}},
      {"C:\\venv\\lib\\x.py", {"x.py"}},
      {"https://github.com/o/r/blob/main/src/x.ts#L3 and a.rb?raw", {"github.com/o/r/blob/main/src/x.ts", "a.rb"}},
      {"C:/proj/x.py", {"C:/proj/x.py"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(mentions(c.query), c.found) << c.query;
}

TEST(QueryCodePathMentions, SplitsMentionsIntoParts) {
  // Dot segments are dropped, not resolved: `lib` stays although `..` follows it.
  EXPECT_EQ(ch::query_code_path_parts("src/./lib/../x.py"), (Strings{"src", "lib", "x.py"}));
  EXPECT_EQ(ch::query_code_path_parts("C:/proj/x.py"), (Strings{"proj", "x.py"}));
  EXPECT_EQ(ch::query_code_path_parts("a\\b\\c.go"), (Strings{"a", "b", "c.go"}));
  EXPECT_TRUE(ch::query_code_path_parts("").empty());
  EXPECT_TRUE(ch::query_code_path_parts("//").empty());
  EXPECT_TRUE(ch::query_code_path_parts("./..").empty());
}

TEST(QueryCodePathMentions, CleanersBlankDependencyPathsAndAddresses) {
  EXPECT_EQ(ch::strip_query_code_dependency_paths(""), "");
  // The whole path goes, including the part before `site-packages`, and one space replaces it;
  // with the spaces on either side that makes three.
  EXPECT_EQ(ch::strip_query_code_dependency_paths("error in lib/python3.12/site-packages/pkg/mod.py line 5"),
            "error in   line 5");
  EXPECT_EQ(ch::strip_query_code_dependency_paths("x Node_Modules/pkg/index.js y src/app.ts"), "x   y src/app.ts");
  EXPECT_EQ(ch::strip_query_code_dependency_paths("C:\\venv\\lib\\x.py"), "C:\\venv\\lib\\x.py");

  EXPECT_EQ(ch::strip_query_url_hints(""), "");
  EXPECT_EQ(ch::strip_query_url_hints("see (https://example.com/a/b.py) now"), "see ( ) now");
  EXPECT_EQ(ch::strip_query_url_hints("api.host.tld/users failing"), "  failing");
  // `python3.12/` reads like a host name with a path, so this cleaner leaves `lib/` behind. Run
  // first, it would take away the `site-packages` that the dependency cleaner looks for.
  EXPECT_EQ(ch::strip_query_url_hints("lib/python3.12/site-packages/pkg/mod.py"), "lib/ ");
  EXPECT_EQ(ch::strip_query_url_hints("visit www.example.org today"), "visit   today");
}

}  // namespace
