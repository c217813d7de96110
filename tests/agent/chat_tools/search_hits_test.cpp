// Search hit entries, snippet budgets and citation keys, on rows over a real tree
// (with a symbolic link) so that path resolution is the real one.

#include "kavri/agent/chat_tools/search_hits.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/text.h"
#include "test_files.h"

namespace kavri::chat_tools {
namespace {

namespace fs = std::filesystem;
using models::SearchResult;
using test_support::TempTree;

// A minimal row with just a path, a line span and a text. Tests that need a project path, a type
// or another score set it on the result afterwards.
SearchResult row(std::string file_path, std::int64_t start, std::int64_t end, std::string content = "body") {
  return SearchResult(-1, std::move(file_path), std::move(content), std::nullopt, std::nullopt, start, end, 0.5);
}

TEST(SearchHitBudget, ShrinksWithTheHitsSharingAPage) {
  // The values follow 18000 divided by the number of hits, rounded down and held between 1200 and
  // 4000. Four hits would give 4500 and are held at 4000; seven give 2571; fifteen reach the floor
  // of 1200 exactly. Zero and negative counts get the largest budget instead of a division.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {-3, 4000}, {0, 4000},  {1, 4000},  {4, 4000},  {5, 3600},  {6, 3000},   {7, 2571},
      {8, 2250},  {9, 2000},  {10, 1800}, {11, 1636}, {12, 1500}, {13, 1384}, {14, 1285},
      {15, 1200}, {50, 1200}, {100000, 1200}};
  for (const auto& [hits, budget] : cases) EXPECT_EQ(detail::search_hit_content_budget(hits), budget) << hits;
}

TEST(SearchHitSnippet, PlainTextAndUrlFocusedExcerpts) {
  struct Case {
    std::string name;
    std::string source;
    std::int64_t budget;
    std::string expected;
  };
  std::string ten;
  for (int i = 0; i < 10; ++i) {
    ten += "  line " + std::to_string(i) + (i == 2 ? " see https://example.org/a" : "") +
           (i == 8 ? " mirror ftp://host/x" : "") + "  \n";
  }
  // Two forms are at work. Text of several lines with an address becomes an excerpt joined by " |
  // ", which may exceed a small budget: the second case has a budget of 5 and is still shown
  // whole. Other text has its line breaks turned into blanks and is cut at the budget. A cut at 12
  // ends in "text ![pic](", whose opened target is dropped, while a cut at 10 ends before any
  // target and stays.
  const std::vector<Case> cases = {
      {"one line with a url stays plain", "see https://x.org/page  and more", 10, "see https:"},
      {"two lines, url on the second", "  intro  \n  at https://a.io/x  ", 5, "intro | at https://a.io/x"},
      {"other scheme and bare host", "alpha\ngit+ssh://repo\nbeta\n", 100, "alpha | git+ssh://repo | beta"},
      {"dotted host without scheme, any case", "x\nDocs.Example.COM here", 100, "x | Docs.Example.COM here"},
      {"host with an unlisted label is no address", "x\nexample.local here", 100, "x example.local here"},
      {"two ranges joined by the ellipsis", ten, 1200,
       "line 1 | line 2 see https://example.org/a | line 3 | line 4 | line 5 | ... | line 7 | line 8 mirror "
       "ftp://host/x | line 9"},
      {"blank lines in a range drop without an ellipsis", "a\n   \nb https://q.dev\n\nc\nd", 100,
       "b https://q.dev | c | d"},
      {"plain lines become one", "alpha\nbeta", 100, "alpha beta"},
      {"carriage return survives the plain form", "alpha\r\nbeta", 100, "alpha\r beta"},
      {"plain cut", "abcdefghij", 4, "abcd"},
      {"cut inside an image target drops the half reference", "text ![pic](http://very/long/path.png) end", 12,
       "text"},
      {"cut inside the image text keeps the fragment", "text ![a long caption](p.png)", 10, "text ![a l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::format_search_hit_snippet(c.source, c.budget), c.expected);
  }

  // A focused excerpt is shown whole up to the largest budget, and cut there.
  for (const auto& [lines, shown] : std::vector<std::pair<int, std::size_t>>{{30, 0}, {50, 4000}}) {
    std::string source;
    for (int i = 0; i < lines; ++i) source += "https://example.com/" + std::string(90, 'p') + "\n";
    const auto excerpt = detail::url_focused_search_excerpt(source);
    ASSERT_TRUE(excerpt);
    const std::string snippet = detail::format_search_hit_snippet(source, 1200);
    if (shown == 0) {
      EXPECT_GT(rt::text::cp_len(*excerpt), 1200u);
      EXPECT_LT(rt::text::cp_len(*excerpt), 4000u);
      EXPECT_EQ(snippet, *excerpt);
    } else {
      EXPECT_GT(rt::text::cp_len(*excerpt), 4000u);
      EXPECT_EQ(snippet, rt::text::cp_prefix(*excerpt, 4000));
    }
  }
  // No excerpt is made for a single line, even with an address, nor for several lines without one;
  // the snippet then takes the plain form.
  EXPECT_EQ(detail::url_focused_search_excerpt("single https://a.com"), std::nullopt);
  EXPECT_EQ(detail::url_focused_search_excerpt("no\naddress\nhere"), std::nullopt);
}

TEST(SearchHitReference, LineSpansLabelsAndResolvedPaths) {
  const TempTree tree("kavri-hits");
  const std::string root = tree.root().string();
  tree.write("src/a.py", "x\n");
  struct Case {
    std::string name;
    SearchResult result;
    std::string expected;
  };
  // Takes the row by value, so each case edits its own copy within the table.
  auto with = [](SearchResult r, auto edit) {
    edit(r);
    return r;
  };
  const std::string a = root + "/src/a.py";
  // An end of 0 or equal to the start gives a single line number; any other end is written out,
  // even 3 after 12. A start of 0 gives the bare path. Where a row has a summary or node label,
  // the label takes the place of the line span.
  const std::vector<Case> cases = {
      {"same start and end", row("src/a.py", 12, 12), a + ":12"},
      {"no end", row("src/a.py", 12, 0), a + ":12"},
      {"a span", row("src/a.py", 12, 20), a + ":12-20"},
      {"end below start is written as is", row("src/a.py", 12, 3), a + ":12-3"},
      {"no span on a file row", row("src/a.py", 0, 0), a},
      {"directory summary", with(row("src", 1, 9), [](auto& r) { r.result_type = "dir"; }),
       root + "/src [directory-summary]"},
      {"virtual file row", with(row("src/a.py", 3, 4), [](auto& r) {
         // Virtual line numbers do not point into the file, so the span 3 to 4 must not appear in
         // the reference.
         r.line_semantics = "virtual";
         r.result_type = "file";
       }),
       a + " [file-summary]"},
      {"derived knowledge without a type", with(row("src/a.py", 3, 4), [](auto& r) {
         // With no result type to name, the label falls back to plain "summary".
         r.source_kind = "derived_knowledge";
         r.result_type = "";
       }),
       a + " [summary]"},
      {"knowledge node", with(row("src/a.py", 3, 4), [](auto& r) { r.result_type = "knowledge-node"; }),
       a + " [knowledge-node]"},
      {"dotted relative path", row("src/../src/./a.py", 2, 2), a + ":2"},
      {"own project path wins", with(row("a.py", 5, 5), [&](auto& r) { r.project_path = root + "/src"; }), a + ":5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case passes a root that does not fit, so it can succeed only if the row's own
    // project path is used to resolve "a.py".
    EXPECT_EQ(detail::search_result_display_ref(c.result, c.name == "own project path wins" ? "/elsewhere" : root),
              c.expected);
  }
  EXPECT_EQ(detail::search_result_source_label(row("src/a.py", 1, 2)), std::nullopt);
  EXPECT_EQ(format_search_hit_entry(3, a + ":12", "snippet"), "[3] " + a + ":12\n    snippet");
}

TEST(SearchHitCitation, AHitAlreadyShownIsRecognisedByItsKey) {
  const TempTree tree("kavri-hits");
  const std::string root = tree.root().string();
  tree.write("proj/lib/util.go", "package lib\n");
  // Gives the same file a second path, through "alias", which resolving must bring back to the one
  // under "proj".
  fs::create_symlink(tree.root() / "proj", tree.root() / "alias");
  const std::string real = root + "/proj/lib/util.go";

  SearchResult base = row("lib/util.go", 10, 14, "func Util() {}");
  base.project_path = root + "/proj";
  base.score = 0.9;

  struct Case {
    std::string name;
    SearchResult result;
    std::string project_root;
    bool same;
  };
  // Starts from a fresh copy of base each time, so a case differs from it just by its own edit.
  auto variant = [&](auto edit) {
    SearchResult r = base;
    edit(r);
    return r;
  };
  // Two rows cite the same thing when the resolved path, the line span and the shown text agree.
  // Scores do not count, nor does the way the path was written. Where the row has its own project
  // path or an absolute path, "/unused" shows that the caller's root plays no part.
  const std::vector<Case> cases = {
      {"another score and page position", variant([](auto& r) {
         r.score = 0.1;
         r.rerank_score = 3;
       }),
       "/unused", true},
      {"absolute path", variant([&](auto& r) {
         r.file_path = real;
         r.project_path.reset();
       }),
       "/unused", true},
      {"through the symbolic link", variant([&](auto& r) { r.project_path = root + "/alias"; }), "/unused", true},
      {"relative to the caller's root", variant([](auto& r) { r.project_path.reset(); }), root + "/proj", true},
      {"empty display content falls back to content", variant([](auto& r) { r.display_content = ""; }), "/unused",
       true},
      {"other span", variant([](auto& r) { r.end_line = 15; }), "/unused", false},
      {"other shown text", variant([](auto& r) { r.display_content = "L10: func Util() {}"; }), "/unused", false},
      {"other root", variant([](auto& r) { r.project_path.reset(); }), root, false},
  };
  const CitationKey shown = detail::search_result_citation_key(base, "/unused");
  // The key holds the resolved path, not the row's relative one, and the text as shown to the
  // model: the display content, or the content when there is none.
  EXPECT_EQ(std::get<0>(shown), real);
  EXPECT_EQ(std::get<3>(shown), "func Util() {}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::search_result_citation_key(c.result, c.project_root) == shown, c.same);
  }

  // Source paths: distinct resolved files, first seen first; the same relative path
  // under two roots is two files.
  SearchResult other_root = row("lib/util.go", 1, 1);
  other_root.project_path = root + "/other";
  // Four rows, two files: the second row is the same file at another line, and the last reaches it
  // through the link. The path under "other" is listed although no such file was written to the
  // tree.
  const std::vector<SearchResult> rows = {base, variant([](auto& r) { r.start_line = 40; }), other_root,
                                          variant([&](auto& r) { r.project_path = root + "/alias"; })};
  EXPECT_EQ(detail::search_source_paths(rows, "/unused"),
            (std::vector<std::string>{real, root + "/other/lib/util.go"}));
  // An empty path stays empty; joining it would turn it into the project root.
  EXPECT_EQ(absolutize_project_path("", root), "");
}

}  // namespace
}  // namespace kavri::chat_tools
