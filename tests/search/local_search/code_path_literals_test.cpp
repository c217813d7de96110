/*
 * Feeds literal strings to the helpers that judge a query or a path by its text, so no files are
 * needed. The first tests cover the query side: splitting it into lower-case terms, scoring a text
 * by how many terms it contains, and telling a pasted issue from a short question. The rest cover
 * the path side: two related path roles, and the directories where the source belonging to a test
 * file may lie. Order matters in the term and directory lists, which are compared element by
 * element.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_paths.h"

namespace kavri::local_search::code_paths {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(CodeFileRescueQueryTerms, TermsPiecesStopwordsAndDigits) {
  // A dotted name yields the whole term first and then its pieces, while a slash only separates.
  // The pieces db and py are too short to stay.
  EXPECT_THAT(code_file_rescue_query_terms("Fix QuerySet.filter() crash in db/migrations/serializer.py"),
              ElementsAre("fix", "queryset.filter", "queryset", "filter", "crash", "migrations", "serializer.py",
                          "serializer"));
  // A bare number such as 2024 is dropped but the dotted 1.2.3 stays, and the full stop after
  // failed is trimmed.
  EXPECT_THAT(code_file_rescue_query_terms("The value of MAX_RETRIES is 2024 and 1.2.3 failed."),
              ElementsAre("max_retries", "max", "retries", "1.2.3", "failed"));
  // queryset comes up twice, as a piece and as a word, and is listed once at its first place.
  EXPECT_THAT(code_file_rescue_query_terms("Queryset_filter queryset"),
              ElementsAre("queryset_filter", "queryset", "filter"));
  // bc has two characters and is dropped; de-f survives as a whole although its pieces are too
  // short.
  EXPECT_THAT(code_file_rescue_query_terms("a bc de-f"), ElementsAre("de-f"));
  EXPECT_THAT(code_file_rescue_query_terms("?! a b"), IsEmpty());
}

TEST(CodeFileRescueTextEvidence, CountsSubstringsOverACappedDenominator) {
  EXPECT_EQ(code_file_rescue_text_evidence({"log"}, ""), (types::CodeFileRescueEvidence{0, 0.0}));
  EXPECT_EQ(code_file_rescue_text_evidence({}, "anything"), (types::CodeFileRescueEvidence{0, 0.0}));
  // log and cat both occur inside CATALOG, whatever the case and without word boundaries: 2 of 5
  // terms gives 0.4.
  EXPECT_EQ(code_file_rescue_text_evidence({"log", "cat", "zzz", "yyy", "xxx"}, "CATALOG"),
            (types::CodeFileRescueEvidence{2, 0.4}));
  std::vector<std::string> twenty;
  // The closing x keeps one term from being found inside another: without it t1 would match in
  // t10.
  for (int i = 0; i < 20; ++i) twenty.push_back("t" + std::to_string(i) + "x");
  std::string text;
  for (int i = 0; i < 15; ++i) text += "t" + std::to_string(i) + "x ";
  // 15 hits out of 20 terms would be 0.75 with a plain ratio; the cap on the denominator lifts it
  // to 1.0.
  EXPECT_EQ(code_file_rescue_text_evidence(twenty, text), (types::CodeFileRescueEvidence{15, 1.0}));
}

TEST(QueryIsIssueShaped, LinesOrWords) {
  std::string words39;
  for (int i = 0; i < 39; ++i) words39 += "w ";
  EXPECT_TRUE(query_is_issue_shaped("two words\nmore words"));
  // The Unicode line separator U+2028 ends a line just as a newline does.
  EXPECT_TRUE(query_is_issue_shaped("one line\u2028second line"));
  EXPECT_FALSE(query_is_issue_shaped(words39));
  // The added w is the fortieth word, which is where a single line starts to count as
  // issue-shaped.
  EXPECT_TRUE(query_is_issue_shaped(words39 + "w"));
  // Blank lines do not count, so this is still one line.
  EXPECT_FALSE(query_is_issue_shaped("single line\n\n   \n"));
  EXPECT_FALSE(query_is_issue_shaped(""));
}

TEST(CodeSupportVictimPath, NarrowerThanSupport) {
  struct Case {
    const char* path;
    bool victim;
    bool support;
  };
  // Each victim row is also a support row, but demo, .github, .mdx and stories paths are support
  // only. Case is ignored, as Docs/ and Widget.Test.TS show.
  for (const Case& c : std::initializer_list<Case>{{"pkg/tests/x.py", true, true},
                                                  {"Docs/guide.txt", true, true},
                                                  {"demo/app.js", false, true},
                                                  {".github/workflows/ci.py", false, true},
                                                  {"notes.mdx", false, true},
                                                  {"README.md", true, true},
                                                  {"src/Widget.Test.TS", true, true},
                                                  {"src/widget.stories.ts", false, true},
                                                  {"src/test_util.py", true, true},
                                                  {"src/widget.ts", false, false}}) {
    EXPECT_EQ(is_code_support_victim_path(c.path), c.victim) << c.path;
    EXPECT_EQ(is_code_support_path(c.path), c.support) << c.path;
  }
}

TEST(CodeCounterpartCandidateDirs, MirrorsThenOwnDirectory) {
  using Dirs = std::vector<std::string>;
  // Joins the segments with slashes so that the lists read as paths; an empty string stands for
  // the repository root.
  auto joined = [](std::string_view path) {
    Dirs out;
    for (const auto& parts : code_counterpart_candidate_dirs(path)) {
      std::string text;
      for (const auto& part : parts) text += (text.empty() ? "" : "/") + part;
      out.push_back(text);
    }
    return out;
  };
  EXPECT_THAT(joined("tests/unit/test_models.py"),
              ElementsAre("unit", "src/unit", "lib/unit", "app/unit", "apps/unit", "tests/unit"));
  EXPECT_THAT(joined("tests/test_models.py"), ElementsAre("", "src", "lib", "app", "apps", "tests"));
  // Dropping test leaves specs/models, and specs is then dropped as well, which gives a second
  // round under models. The file's own directory closes the list.
  EXPECT_THAT(joined("test/specs/models/user_spec.js"),
              ElementsAreArray(Dirs{"specs/models", "src/specs/models", "lib/specs/models", "app/specs/models",
                                    "apps/specs/models", "models", "src/models", "lib/models", "app/models",
                                    "apps/models", "test/specs/models"}));
  // Removing either segment leaves the same directory test, which is listed once. The source roots
  // then appear on both sides of the segment that was kept: test/src and src/test.
  EXPECT_THAT(joined("test/test/x.py"),
              ElementsAreArray(Dirs{"test", "test/src", "test/lib", "test/app", "test/apps", "src/test", "lib/test",
                                    "app/test", "apps/test", "test/test"}));
  // The test segment is recognised in any case, and the remaining segments keep their spelling.
  EXPECT_THAT(joined("Tests/Unit/FooTest.php"),
              ElementsAre("Unit", "src/Unit", "lib/Unit", "app/Unit", "apps/Unit", "Tests/Unit"));
  // Without a test segment there is nothing to mirror, so only the file's own directory is left.
  EXPECT_THAT(joined("src/models/user.py"), ElementsAre("src/models"));
  EXPECT_THAT(joined("setup.py"), ElementsAre(""));
}

}  // namespace
}  // namespace kavri::local_search::code_paths
