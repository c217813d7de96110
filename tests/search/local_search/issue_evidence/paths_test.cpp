/*
 * Tests how path mentions in issue text become files of the repository. The listing is first
 * normalized and indexed by base name; text is then cut into path-like tokens, and a token is
 * resolved to one listed file or to nothing. Extraction chains these steps and returns distinct
 * files in order of first mention.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace kavri::local_search::issue_evidence::detail {
namespace {

using Paths = std::vector<std::string>;

// Ten entries shrink to eight: the blank one goes, and "./src/foo.py" and "src/foo.py" become the
// same path.
KnownPaths sample_index() {
  return KnownPaths::build(normalize_known_paths({"./src/foo.py", "src\\bar.py", "lib/util.py", "pkg/lib/util.py",
                                                  "README.md", "docs/README.md", "top.py", "a/b/c.py", "src/foo.py",
                                                  ""}));
}

TEST(KnownPathIndex, NormalizesTheListingAndIndexesByName) {
  // One leading "./" is removed, not all of them: "././a.py" becomes "./a.py". Backslashes turn
  // into slashes, and letter case is kept.
  EXPECT_EQ(normalize_known_paths({"./src/foo.py", "src\\bar.py", "././a.py", "", "src/foo.py", "A.py"}),
            (Paths{"src/foo.py", "src/bar.py", "./a.py", "A.py"}));
  const KnownPaths known = sample_index();
  EXPECT_EQ(known.paths.size(), 8u);
  EXPECT_EQ(known.by_basename.at("util.py"), (Paths{"lib/util.py", "pkg/lib/util.py"}));
  EXPECT_EQ(known.by_basename.at("README.md"), (Paths{"README.md", "docs/README.md"}));
}

TEST(KnownPathIndex, ResolvesEachNotationToOneListedFile) {
  const KnownPaths known = sample_index();
  // An exact path wins over a shared name, so README.md resolves despite docs/README.md. A longer
  // path matches by its tail, but that tail must include a directory: /home/u/proj/top.py finds
  // nothing. When lib/util.py and pkg/lib/util.py both fit, the longer one is chosen. A partial
  // path such as b/c.py is not completed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"foo.py", "src/foo.py"},
      {"util.py", std::nullopt},  // two listed files bear the name
      {"README.md", "README.md"},
      {"Foo.py", std::nullopt},
      {"/home/u/proj/src/foo.py:12:3", "src/foo.py"},
      {"file:///home/u/proj/src/foo.py", "src/foo.py"},
      {"webpack:///./src/foo.py?x=1#y", "src/foo.py"},
      {"webpack-internal:///./src/foo.py", "src/foo.py"},
      {"`src/foo.py`,", "src/foo.py"},
      {"C:\\x\\proj\\src\\bar.py", "src/bar.py"},
      {"src//foo.py", "src/foo.py"},
      {"src/./foo.py", "src/foo.py"},
      {"src/../src/foo.py", "src/foo.py"},
      {"top.py", "top.py"},
      {"./top.py", "top.py"},
      {"/top.py", std::nullopt},
      {"/home/u/proj/top.py", std::nullopt},
      {"/r/a/b/c.py", "a/b/c.py"},
      {"x/a/b/c.py", "a/b/c.py"},
      {"b/c.py", std::nullopt},
      {"/site-packages/pkg/lib/util.py", "pkg/lib/util.py"},
      {"https://github.com/o/r/blob/main/lib/util.py#L3", "lib/util.py"},
      {"top.py:1:2:3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(resolve_known_path(raw, known), expected) << raw;
  EXPECT_EQ(resolve_known_path("src/foo.py", KnownPaths::build({})), std::nullopt);
}

TEST(PathTokens, ShapesOfPathMentions) {
  // Tokens are candidates only: "e.g" and "1.2.3" are let through and left to the resolver. Up to
  // two trailing numbers stay attached, while a query string is cut off. Directories, names
  // without an extension and dotfiles give no token.
  const std::vector<std::pair<std::string, Paths>> cases = {
      {"Error in src/foo/bar.py:12 now", {"src/foo/bar.py:12"}},
      {"e.g. version 1.2.3 of foo.py", {"e.g", "1.2.3", "foo.py"}},
      {"foo.py.", {"foo.py"}},
      {"/abs/x.py:10:20:30", {"/abs/x.py:10:20"}},
      {"webpack:///./src/app.tsx?abc", {"webpack:///./src/app.tsx"}},
      {"path/to/dir/ a/b/c .gitignore src/.env", {}},
  };
  for (const auto& [text, tokens] : cases) EXPECT_EQ(path_tokens(text), tokens) << text;
}

TEST(PathTokens, OnlyTheTailOfALongRunIsScanned) {
  const KnownPaths known = sample_index();
  const std::string tail = "/src/foo.py";
  // The path has 11 characters, so 289 letters bring the unbroken run to 300. At the end of the
  // run it is found; at the start, in the second string, it lies outside the scanned tail.
  const std::string ends_in_path = std::string(300 - tail.size(), 'a') + tail;
  EXPECT_EQ(extract_repo_paths(ends_in_path, known), (Paths{"src/foo.py"}));
  const std::string begins_with_path = tail + std::string(300 - tail.size(), 'a');
  EXPECT_TRUE(path_tokens(begins_with_path).empty());
}

TEST(RepoPathExtraction, FirstMentionOrderEachOnce) {
  const KnownPaths known = sample_index();
  // The absolute mention resolves to the same file as foo.py and adds nothing, and util.py is left
  // out because two listed files share that name.
  EXPECT_EQ(extract_repo_paths("see foo.py, then /home/u/proj/src/foo.py:3 and a/b/c.py; util.py", known),
            (Paths{"src/foo.py", "a/b/c.py"}));
  EXPECT_TRUE(extract_repo_paths("", known).empty());
}

}  // namespace
}  // namespace kavri::local_search::issue_evidence::detail
