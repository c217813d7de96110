/*
 * Checks the building blocks of the page reorder: turning paths into display keys, finding the
 * first row of a file, moving chosen files to the front, building the evidence texts for a page,
 * and matching query words against file names. The display key ties the row and chunk helpers
 * together, since the same file may arrive as an absolute or a root-relative path and must still
 * meet itself. The cases call the functions directly on rows held in memory; a repository on disk
 * is created just where paths have to be resolved.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kavri/search/local_search/code_rescue/reorder.h"
#include "kavri/rt/errors.h"
#include "rescue_fixture.h"

namespace kavri::local_search::code_rescue {
namespace {

using kavri::testing::RepoFixture;
using ::testing::ElementsAre;

CandidateChunk chunk(const std::string& path, std::int64_t start, std::int64_t end, double lexical,
                     const std::string& content) {
  return CandidateChunk(path, content, std::nullopt, std::nullopt, start, end, lexical, 0.0);
}

// A path becomes root-relative only when a root is given and the file lies under it. An input that
// is already relative passes through, even if no such file exists.
TEST(DisplayKey, RelativeUnderTheRootElseTheInputUnchanged) {
  RepoFixture repo;
  repo.write("src/a.py", "x");
  const std::string abs = repo.abs("src/a.py").string();
  EXPECT_EQ(display_key(abs, repo.root()), "src/a.py");
  EXPECT_EQ(display_key("src/a.py", repo.root()), "src/a.py");
  EXPECT_EQ(display_key(abs, std::nullopt), abs);
  EXPECT_EQ(display_key("src/missing.py", repo.root()), "src/missing.py");
  RepoFixture other;
  other.write("b.py", "x");
  // A file of another repository keeps its absolute path, so it cannot be taken for an equally
  // named file under this root.
  EXPECT_EQ(display_key(other.abs("b.py").string(), repo.root()), other.abs("b.py").string());
}

TEST(ScanUniqueFiles, FirstRowWinsAndTheScanStopsAtTheCap) {
  // The final lower-case a is a file of its own, because keys are compared by exact case.
  const std::vector<SearchResult> rows = rows_of({"A", "A", "B", "A", "C", "a"});
  const UniqueFileScan two = scan_unique_files(rows, 2);
  EXPECT_THAT(two.unique_files, ElementsAre("A", "B"));
  // The indexes point into the input rows, not into the unique list: B is the second file found
  // but sits at row 2, after the repeated A.
  EXPECT_EQ(two.first_index_by_file, (std::map<std::string, std::size_t>{{"A", 0}, {"B", 2}}));
  EXPECT_THAT(scan_unique_files(rows, 10).unique_files, ElementsAre("A", "B", "C", "a"));
  EXPECT_TRUE(scan_unique_files({}, 3).unique_files.empty());
  // The key is called once per visited row and never after the cap.
  std::size_t calls = 0;
  scan_unique_files(rows, 2, [&](const SearchResult& r) {
    ++calls;
    return r.file_path;
  });
  // Rows 0 to 2 are visited (A, A, B). B fills the cap of 2, so row 3 is not looked at.
  EXPECT_EQ(calls, 3u);
}

TEST(MaterializeUniqueFilePrefix, MovesFirstRowsInPreferredOrderWithSteppedScores) {
  std::vector<SearchResult> rows = {row("A", 0.9), row("C", 0.8), row("B", 0.5), row("A", 0.4), row("B", 0.3)};
  // The second B and the unknown file have no effect, so B (row 2) and A (row 0) move and the
  // other three rows follow in their old order. A would carry 0.9 behind B's 0.5, so it is lowered
  // to 0.5 - 1e-06 and the prefix stays in descending order.
  const auto out = materialize_unique_file_prefix(rows, {"B", "B", "A", "missing"}, 3);
  ASSERT_EQ(out.size(), rows.size());
  EXPECT_THAT(files_of(out), ElementsAre("B", "A", "C", "A", "B"));
  EXPECT_DOUBLE_EQ(out[0].score, 0.5);
  EXPECT_DOUBLE_EQ(out[1].score, 0.5 - 1e-06);
  EXPECT_DOUBLE_EQ(out[2].score, 0.8);  // rows after the prefix keep their own scores
  EXPECT_DOUBLE_EQ(out[3].score, 0.4);
  EXPECT_EQ(rows[2].score, 0.5);  // the input is not changed

  // Nothing to move: the input comes back as it was.
  EXPECT_EQ(materialize_unique_file_prefix(rows, {"A"}, 0), rows);
  // A already leads with 0.9, so the rows come out equal whether the unknown file uses up the
  // single slot or A takes it.
  EXPECT_EQ(materialize_unique_file_prefix(rows, {"missing", "A"}, 1), rows);
  EXPECT_TRUE(materialize_unique_file_prefix({}, {"A"}, 3).empty());
}

TEST(MaterializeUniqueFilePrefix, MovedRowsCarryTheirDisplayKey) {
  RepoFixture repo;
  repo.write("src/a.py", "x");
  const std::vector<SearchResult> rows = {row(repo.abs("src/a.py").string(), 0.7), row("other.py", 0.6)};
  // The row is stored under its absolute path and asked for by its relative one. It is matched
  // through the root and leaves with the relative path; as the first moved row it keeps its own
  // score.
  const auto out = materialize_unique_file_prefix(rows, {"src/a.py"}, 5, repo.root());
  EXPECT_THAT(files_of(out), ElementsAre("src/a.py", "other.py"));
  EXPECT_DOUBLE_EQ(out[0].score, 0.7);
}

TEST(PageEvidenceDocs, PageRowFirstThenBestChunksWithOtherRanges) {
  SearchResult page_row = row("src/b.py");
  page_row.content = "import os";
  page_row.start_line = 1;
  page_row.end_line = 5;
  page_row.judge_context = "context line";
  SearchResult nameless = row("");
  nameless.content = "L3: body";
  const std::map<std::string, SearchResult> first = {{"src/a.py", row("src/a.py")}, {"src/b.py", page_row},
                                                     {"", nameless}};
  const std::vector<CandidateChunk> candidates = {
      chunk("src/b.py", 10, 12, 0.2, "c1"),  chunk("src/b.py", 1, 5, 0.95, "same range"),
      chunk("src/b.py", 20, 22, 0.9, "c2"),  chunk("src/b.py", 30, 32, 0.9, "c3"),
      chunk("src/b.py", 1, 6, 0.5, "c4"),    chunk("src/zz.py", 1, 2, 1.0, "off page"),
  };
  // With a budget of 3, src/b.py gets its page row and two chunks. The 0.95 chunk repeats the page
  // row's range 1-5 and is skipped, c2 and c3 tie at 0.9 and keep their input order, and c4 (0.5)
  // and c1 (0.2) no longer fit.
  const auto docs = detail::code_page_evidence_docs({"src/b.py", "src/a.py", ""}, first, candidates, std::nullopt, 3);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].first, "src/b.py");  // keys follow the given order
  EXPECT_THAT(docs[0].second, ElementsAre("[src/b.py]\ncontext line\nimport os", "[src/b.py]\nc2", "[src/b.py]\nc3"));
  EXPECT_THAT(docs[1].second, ElementsAre("[src/a.py]\ntext of src/a.py"));
  EXPECT_THAT(docs[2].second, ElementsAre("body"));  // no bracketed line, numbers stripped

  // A budget of one (or less) leaves the page row alone; a range one line longer counts.
  for (const std::int64_t budget : {1, 0, -2}) {
    EXPECT_EQ(detail::code_page_evidence_docs({"src/b.py"}, first, candidates, std::nullopt, budget)[0].second.size(),
              1u);
  }
  // Ranges are equal only if both ends agree: 1-5 repeats the page row and is dropped despite its
  // better score, while 1-6 counts as new text.
  const std::vector<CandidateChunk> longer = {chunk("src/b.py", 1, 5, 0.9, "dup"), chunk("src/b.py", 1, 6, 0.8, "c4")};
  EXPECT_THAT(detail::code_page_evidence_docs({"src/b.py"}, first, longer, std::nullopt, 2)[0].second,
              ElementsAre("[src/b.py]\ncontext line\nimport os", "[src/b.py]\nc4"));
  // A file without its row is a caller error.
  EXPECT_THROW(detail::code_page_evidence_docs({"nope"}, first, {}, std::nullopt, 3), rt::KeyError);
}

TEST(PageEvidenceDocs, ChunksJoinTheirFileThroughTheDisplayKey) {
  RepoFixture repo;
  repo.write("src/a.py", "x");
  const std::map<std::string, SearchResult> first = {{"src/a.py", row("src/a.py")}};
  const auto docs = detail::code_page_evidence_docs(
      {"src/a.py"}, first, {chunk(repo.abs("src/a.py").string(), 4, 9, 0.3, "deep")}, repo.root(), 3);
  // The chunk is joined to its file by display key, but its header prints the path the chunk
  // itself carries, here the absolute one.
  EXPECT_THAT(docs[0].second, ElementsAre("[src/a.py]\ntext of src/a.py", "[" + repo.abs("src/a.py").string() + "]\ndeep"));
}

// Variants are made from the path component and not from the query: Parser2 is trimmed,
// lower-cased and also tried as parser, whereas the query word parsers is not cut down to match
// parser.
TEST(QueryMentions, WholeTokenVariantsOfAtLeastFourCharacters) {
  struct Case {
    std::string query;
    std::string component;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"the Parser breaks", "parser", true},
      {"the parser2 breaks", "parser2", true},
      {"the parser breaks", " Parser2 ", true},  // trailing digits dropped
      {"parsers break", "parser", false},       // no stemming of the query
      {"every test fails", "tests", true},      // plural dropped
      {"the bus fails", "bus", false},          // too short
      {"fix data loader and data-loader", "data_loader", true},
      {"xdata_loader", "data_loader", false},
      {"see src/order_builder.py", "order_builder", true},
      {"core is broken", "core", false},  // anchor stopword
      {"anything", "", false},
      {"io2 fails", "io2", false},
      {"café.menu", "menu", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(query_mentions_path_component(c.query, c.component), c.expected) << c.query << " / " << c.component;
  }
}

TEST(CompoundOwner, OnlyCompoundNamedStemsTheQueryMentions) {
  struct Case {
    std::string path;
    bool expected;
  };
  // The query contains loader, XMLParser, 3dObject, __init__ and index word for word, so those
  // cases fail because of the stem itself. OtherThing is the opposite case: a compound name that
  // the query does not mention.
  const std::string query = "OrderBuilder order_builder order-builder md5sum Vector2d loader XMLParser 3dObject "
                            "__init__ index b.test";
  const std::vector<Case> cases = {
      {"pkg/OrderBuilder.js", true}, {"pkg/order_builder.py", true}, {"pkg/order-builder.ts", true},
      {"md5sum.c", true},            {"a/Vector2d.ts", true},       {"src/loader.py", false},
      {"XMLParser.java", false},     {"3dObject.ts", false},        {"pkg/__init__.py", false},
      {"index.ts", false},           {"src/OtherThing.ts", false},
  };
  for (const Case& c : cases) EXPECT_EQ(query_names_compound_code_owner(query, c.path), c.expected) << c.path;
}

}  // namespace
}  // namespace kavri::local_search::code_rescue
