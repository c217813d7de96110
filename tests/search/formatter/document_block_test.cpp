/*
 * Fixes the exact text of two output forms: the tagged document block for one result and the
 * tab-separated listing for many. Whole strings are compared, so a change in field order, label,
 * rounding or line end fails. Each case starts from a small chunk and sets the optional fields it
 * needs.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "kavri/search/formatter/formatter.h"

namespace kavri::formatter {
namespace {

SearchResult chunk(std::string path, std::string content, std::int64_t start, std::int64_t end, double score) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, start, end, score);
}

TEST(DocumentBlock, FieldsInTheirFixedOrderEachOnlyWhenSet) {
  // With no optional field set, type, source and content remain, and the content line is printed
  // even when empty.
  SearchResult bare = chunk("a.md", "", 3, 5, 0.5);
  EXPECT_EQ(format_enhanced_chunk(bare),
            "++++++BeginDocument++++++\nSource-Type: chunk\nSource: a.md:3-5\n<Content>: \n++++++EndDocument++++++");

  SearchResult full = chunk("docs/guide.md", "raw body", 7, 7, 0.9);
  full.result_type = "file";
  full.display_content = "shown\nbody";
  full.structure_context = "ctx";
  full.domain_context_preview = "domain";
  full.short_summary = "sum";
  full.title = "Guide";
  full.header = "H1\nH2";
  full.hierarchy_applied = true;
  full.section_id = 0;
  full.nav_path = "Guide > Intro";
  full.path_score = 0.123456;
  EXPECT_EQ(format_enhanced_chunk(full),
            "++++++BeginDocument++++++\n"
            "Source-Type: file-summary\n"
            "Structure-Context: ctx\n"
            "Domain-Context: domain\n"
            "Short-Summary: sum\n"
            "Caption: **Guide**\n"
            "Catalog: H1\nH2\n"
            "Hierarchy-Applied: true\n"
            "Section-Id: 0\n"
            "Nav-Path: Guide > Intro\n"
            "Path-Score: 0.1235\n"
            "Source: docs/guide.md:7\n"
            "<Content>: shown\nbody\n"
            "++++++EndDocument++++++");

  struct Case {
    std::string type;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{{"dir", "directory-summary"}, {"stdin_record", "chunk"}}) {
    SearchResult r = chunk("d", "x", 0, 0, 0);
    r.result_type = c.type;
    r.path_score = 0.0;
    r.display_content = "";
    EXPECT_EQ(format_enhanced_chunk(r), "++++++BeginDocument++++++\nSource-Type: " + c.label +
                                            "\nPath-Score: 0.0000\nSource: d\n<Content>: x\n++++++EndDocument++++++");
  }
}

// A short summary takes the place of the content, and a line feed becomes a space so that each
// result stays on one row. The third docid is trimmed and cut to 8 characters, "01234567", and its
// empty display path falls back to the file path.
TEST(FilesListing, OneTabSeparatedRowPerResultWithoutAnEndLine) {
  SearchResult first = chunk("src/app.py", "def main():\n    run()", 42, 50, 0.85);
  SearchResult second = chunk("docs/a.md", "intro", 0, 0, 0.0);
  second.short_summary = "A short summary";
  SearchResult third = chunk("b.md", "text", 3, 9, 1.0 / 3);
  third.docid = "  0123456789  ";
  third.display_path = "";
  std::ostringstream out;
  FormatOptions options;
  options.output_format = "files";
  format_results({first, second, third}, "q", options, out);
  EXPECT_EQ(out.str(), stable_docid(first) + "\t0.8500\tsrc/app.py:42\tdef main():     run()\n" + stable_docid(second) +
                           "\t0.0000\tdocs/a.md\tA short summary\n" + "01234567\t0.3333\tb.md:3\ttext\n");
  EXPECT_EQ(stable_docid(first).size(), 8u);
}

}  // namespace
}  // namespace kavri::formatter
