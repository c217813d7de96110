/*
 * Pins the exact text of three plain-text views: the numbered result summary, the one-entry
 * summary block, and the pipeline diagnostics report. Rows are built in memory and written to
 * string streams, so no index or search is involved. Most checks compare whole passages, which
 * makes column widths, indents and blank lines part of the contract. The rest cover what is
 * dropped or replaced when a field is blank, missing, null or of the wrong type.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "kavri/search/formatter/formatter.h"

namespace kavri::formatter {
namespace {

using Json = nlohmann::ordered_json;

// Each row spans two lines, since the end is always one past the start. That lets the tests tell a
// view that prints only the start, "a.md:1", from one that prints the range, "a.md:3-4".
SearchResult chunk(std::string path, std::string content, std::int64_t line, double score) {
  return SearchResult(-1, std::move(path), std::move(content), std::nullopt, std::nullopt, line, line + 1, score);
}

FormatOptions plain() {
  FormatOptions o;
  o.color = false;
  return o;
}

TEST(FirstContentLine, FirstVisibleLineCutWithAnEllipsis) {
  // The line separator U+2028 splits lines like a newline, so the two blank lines before "hello"
  // are skipped and its outer spaces trimmed.
  EXPECT_EQ(first_content_line("\n \u2028  hello  \nnext", 80), "hello");
  EXPECT_EQ(first_content_line(std::string(80, 'a'), 80), std::string(80, 'a'));
  // The limit includes the ellipsis: 81 letters at a limit of 80 leave 79 letters plus one sign,
  // while exactly 80 pass uncut.
  EXPECT_EQ(first_content_line(std::string(81, 'a'), 80), std::string(79, 'a') + "\u2026");
  EXPECT_EQ(first_content_line(" \n\t\n", 80), "");
}

TEST(SummaryCli, HeadLinesTagsAndSeparators) {
  SearchResult code = chunk("src/app.py", "def main(): pass", 42, 0.91);
  code.symbol_type = "function";
  code.symbol_name = "main";
  code.header = "class App";
  // This summary is blank but not empty, so it still takes the place of the content. Its line is
  // the six-space indent plus these two spaces, and the function body is never shown.
  code.short_summary = "  ";
  code.keywords = "main, app";
  SearchResult dir = chunk("docs", "", 7, 0.5);
  // A directory row is tagged and loses its line number, although 7 is set.
  dir.result_type = "dir";
  SearchResult half = chunk("b.md", "\n  body line  \n", 0, 0.0);
  // A symbol type without a name gives no tag. The content shown is the first visible line,
  // trimmed.
  half.symbol_type = "function";
  std::vector<SearchResult> rows{code, dir, half};
  // Seven more rows bring the total to ten, so the number column is also checked with two digits.
  for (int i = 0; i < 7; ++i) rows.push_back(chunk("c.md", "x", 1, 0.1));
  std::ostringstream out;
  format_summary_cli(rows, plain(), out);
  const std::string text = out.str();
  EXPECT_TRUE(text.starts_with("   1  src/app.py:42  [function] main  (0.91)\n"
                               "      > class App\n"
                               "        \n"
                               "      Keywords: main, app\n"
                               "\n"
                               "   2  docs  [dir]  (0.50)\n"
                               "\n"
                               "   3  b.md:0  (0.00)\n"
                               "      body line\n"
                               "\n"))
      << text;
  EXPECT_NE(text.find("\n  10  c.md:1  (0.10)\n      x\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("      x\n")) << "nothing after the last row";
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  std::ostringstream empty;
  format_summary_cli({}, plain(), empty);
  EXPECT_EQ(empty.str(), "No results found.\n");

  FormatOptions color = plain();
  color.color = true;
  std::ostringstream colored;
  format_summary_cli({chunk("a.md", "x", 1, 0.5)}, color, colored);
  // The padding of the row number sits inside the bold codes. The cyan pair encloses nothing
  // because this row has no tag, yet the codes are still written.
  EXPECT_EQ(colored.str(), std::string("  ") + std::string(BOLD) + " 1" + std::string(RESET) + "  " +
                               std::string(GREEN) + "a.md:1" + std::string(RESET) + std::string(CYAN) +
                               std::string(RESET) + std::string(YELLOW) + "  (0.50)" + std::string(RESET) + "\n" +
                               "      x\n");
}

TEST(SummaryLine, OneToFourLines) {
  SearchResult r = chunk("a.md", "text", 3, 0.5);
  r.title = "T";
  // With only a title set, the second line falls back to the content.
  EXPECT_EQ(format_summary_line(r, 2), "[2] a.md:3-4  \"T\"\n    text");
  r.header = "H";
  // Once a short summary exists it replaces the content line, which gives the full four lines.
  r.short_summary = "S";
  r.keywords = "k";
  EXPECT_EQ(format_summary_line(r, 1), "[1] a.md:3-4  \"T\"\n    > H\n    S\n    Keywords: k");
  SearchResult d = chunk("docs/guide", "", 0, 0);
  d.result_type = "dir";
  // No content and no other details leave the head line alone, without a range.
  EXPECT_EQ(format_summary_line(d, 2), "[2] docs/guide  [dir]");
}

TEST(FormatExplain, FullReport) {
  // The stages are listed out of order, with d and f equal. The report sorts them from longest to
  // shortest and keeps the given order for ties. Labels round while bars round down: 149.99 reads
  // 150.0ms but draws two marks, and even the 10 ms stage gets one. In the roots, a missing status
  // or trace shows as unknown, an empty error message prints no line, and the entry that is not a
  // map is skipped.
  const Json report{{"route", nullptr},
                    {"mode", "fast"},
                    {"total_ms", 1234.56},
                    {"stages_ms", {{"a", 10}, {"b", 49.9}, {"c", 5000}, {"d", 12.345}, {"e", 149.99}, {"f", 12.345}}},
                    {"path_traces",
                     {{{"path", "/r1"}, {"status", "ok"}, {"result_count", 3}, {"trace", {{"pipeline", "p"}, {"total_ms", 12.0}}}},
                      {{"path", "/r2"}, {"status", "error"}, {"error", {{"message", "boom"}}}},
                      {{"path", "/r3"}, {"error", {{"message", ""}}}, {"trace", "x"}},
                      "not a map"}}};
  std::ostringstream out;
  format_explain(report, out);
  const std::string rule(60, '=');
  EXPECT_EQ(out.str(), "\n" + rule + "\nPipeline Diagnostics\n" + rule +
                           "\nRoute: None\nMode: fast\nTotal: 1234.56ms\nResults: ?\n"
                           "\nStages:\n"
                           "  c                                5000.0ms " + std::string(100, '#') + "\n"
                           "  e                                 150.0ms ##\n"
                           "  b                                  49.9ms #\n"
                           "  d                                  12.3ms #\n"
                           "  f                                  12.3ms #\n"
                           "  a                                  10.0ms #\n"
                           "\nRoots:\n"
                           "  [ok] /r1 route=p results=3 total=12.0ms\n"
                           "  [error] /r2 route=unknown results=?\n"
                           "    error: boom\n"
                           "  [unknown] /r3 route=unknown results=?\n" +
                           rule + "\n");
}

TEST(FormatExplain, EmptyAndMinimalReports) {
  std::ostringstream none, empty, minimal;
  // A missing report and an empty one give the same single line, without the ruled frame.
  format_explain(std::nullopt, none);
  format_explain(Json::object(), empty);
  // A null total and an empty stage map drop their sections entirely. The absent route reads
  // "unknown", whereas the explicit null in the full report reads "None".
  format_explain(Json{{"total_ms", nullptr}, {"stages_ms", Json::object()}}, minimal);
  EXPECT_EQ(none.str(), "No trace data available.\n");
  EXPECT_EQ(empty.str(), "No trace data available.\n");
  const std::string rule(60, '=');
  EXPECT_EQ(minimal.str(), "\n" + rule + "\nPipeline Diagnostics\n" + rule + "\nRoute: unknown\nMode: unknown\nResults: ?\n" +
                               rule + "\n");
}

}  // namespace
}  // namespace kavri::formatter
