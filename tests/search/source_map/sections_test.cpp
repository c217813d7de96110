// Sections of one file: Markdown headings and code symbols with line ranges, the
// head window they are read from, the best sections and the file summary.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "kavri/rt/errors.h"
#include "kavri/search/source_map/sections.h"
#include "test_files.h"

namespace kavri::source_map {
namespace {

using test_support::TempTree;
using Tokens = std::vector<std::string>;

// (title, start, end, level) of each section.
using Shape = std::vector<std::tuple<std::string, std::int64_t, std::int64_t, int>>;

// Kind and score are left out of the tuple, so tests that care about them check those fields
// separately.
Shape shape(const std::vector<Section>& sections) {
  Shape out;
  for (const Section& s : sections) out.emplace_back(s.title, s.start_line, s.end_line, s.level);
  return out;
}

// Splits at LF alone, so CR, form feed and the other navigation boundaries stay inside a line.
// Tests that need those go through extract_sections on a real file. Empty text gives no lines.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A last line without LF is kept, while a final LF adds no empty line: "a\n" gives one line, and
  // so does "a".
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Keys of the map are line numbers counted from 1, and a key above count is ignored. The text
// always ends in LF, so split returns exactly count lines, provided the replacements hold no LF
// themselves.
std::string numbered_lines(int count, const std::map<int, std::string>& at) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const auto it = at.find(i);
    text += (it == at.end() ? "line " + std::to_string(i) : it->second) + "\n";
  }
  return text;
}

TEST(SourceMapSections, HeadingsNestAndEndBeforeTheNextOfTheirLevel) {
  struct Case {
    std::string name;
    std::string text;
    Shape sections;
  };
  const std::vector<Case> cases{
      {"levels", numbered_lines(12, {{1, "# A"}, {3, "## B"}, {6, "## C"}, {9, "# D"}}),
       {{"A", 1, 8, 1}, {"B", 3, 5, 2}, {"C", 6, 8, 2}, {"D", 9, 12, 1}}},
      {"deeper does not end", "## Two\ntext\n### Three\nmore\n# One\n",
       {{"Two", 1, 4, 2}, {"Three", 3, 4, 3}, {"One", 5, 5, 1}}},
      {"fences", "# Out\n```\n# in plain fence\n```\n  ```python\n# in indented fence\n````\n## After\n",
       {{"Out", 1, 8, 1}, {"After", 8, 8, 2}}},
      {"unclosed fence", "# A\n```sh\n# hidden\n## hidden too\n", {{"A", 1, 4, 1}}},
      {"not headings", "  # indented\n#nospace\n####### seven\n###### six\n", {{"six", 4, 4, 6}}},
      {"closing run stays", "## A ##\n", {{"A ##", 1, 1, 2}}},
      {"empty title", "##   \nx\n", {{"", 1, 2, 2}}},
      {"any white space after the run", "#\tTabbed  \n#\u00a0Nbsp\n#\x1fUnit\x1f\n",
       {{"Tabbed", 1, 1, 1}, {"Nbsp", 2, 2, 1}, {"Unit", 3, 3, 1}}},
      {"byte-order mark", "\ufeff# Hidden\n# Seen\n", {{"Seen", 2, 2, 1}}},
      {"setext is not a heading", "Title\n=====\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(shape(extract_markdown_sections(split(c.text), {})), c.sections) << c.name;
}

TEST(SourceMapSections, SymbolNamesByExtension) {
  struct Case {
    std::string ext;
    std::string line;
    std::optional<std::string> name;
  };
  // The extension picks the patterns, so the same def line gives a name under .py and none under
  // .md. An impl line is named after the first type, Display rather than Node. The near misses
  // matter as much as the matches: class_ and define must not pass for keywords.
  const std::vector<Case> cases{
      {".py", "class Parser:", "Parser"},
      {".py", "    def parse(self):", "parse"},
      {".py", "async def run():", "run"},
      {".py", "define = 1", std::nullopt},
      {".py", "class_ = 2", std::nullopt},
      {".py", "def café():", std::nullopt},  // the name goes on past the ASCII class
      {".py", "\ufeffdef first():", std::nullopt},
      {".js", "export async function load()", "load"},
      {".ts", "export default function main()", std::nullopt},
      {".jsx", "const handler = () => {}", "handler"},
      {".ts", "const x: number = 1", std::nullopt},
      {".tsx", "export class Widget extends Base {", "Widget"},
      {".js", "function* gen() {}", std::nullopt},
      {".js", "const { a } = b", std::nullopt},
      {".js", "let $el=1", "$el"},
      {".js", "function foo$ () {}", "foo"},  // a trailing "$" before white space is dropped
      {".go", "func (s Server) Start() error {", "Start"},
      {".go", "func (s *Server) stop() {", "stop"},
      {".go", "type Config struct {", "Config"},
      {".go", "func main() {", "main"},
      {".rs", "pub async fn fetch()", "fetch"},
      {".rs", "impl Display for Node", "Display"},
      {".rs", "pub(crate) fn inner()", std::nullopt},
      {".rs", "impl<T> Foo<T>", std::nullopt},
      {".rs", "unsafe fn raw()", std::nullopt},
      {".rs", "    enum Kind {", "Kind"},
      {".java", "public class Main {", std::nullopt},
      {".kt", "fun main() {", std::nullopt},
      {".md", "def looks_like_code():", std::nullopt},
  };
  // An absent name means that the line starts no section. It is an ordinary result, not an error.
  for (const Case& c : cases) EXPECT_EQ(symbol_name(c.line, c.ext), c.name) << c.ext << " " << c.line;
}

TEST(SourceMapSections, SymbolsEndBeforeTheNextSymbol) {
  const std::string py = numbered_lines(20, {{10, "class Parser:"}, {12, "    def parse(self):"}});
  EXPECT_EQ(shape(extract_code_sections(split(py), ".py", {})),
            (Shape{{"Parser", 10, 11, 1}, {"parse", 12, 20, 1}}));
  const std::string go = "package x\nfunc A() {\n\tfunc() {}()\n}\ntype B int\n";
  // The lower-case term "b" matches the symbol B and gives it 0.5, while A stays at 0.
  const auto sections = extract_code_sections(split(go), ".go", {"b"});
  EXPECT_EQ(shape(sections), (Shape{{"A", 2, 4, 1}, {"B", 5, 5, 1}}));
  EXPECT_EQ(sections[0].kind, "symbol");
  EXPECT_EQ(sections[0].score, 0.0);
  EXPECT_EQ(sections[1].score, 0.5);
}

TEST(SourceMapSections, FilesDispatchByExtensionAndReadOnlyTheirHead) {
  TempTree tree("kavri-sections");
  struct Case {
    std::string rel;
    std::string text;
    Shape sections;
  };
  // The second heading lies one line past the 2000-line head, so it is not found and Early ends at
  // 2000 instead of 5000.
  std::string long_md = numbered_lines(5000, {{10, "# Early"}, {2001, "# Too late"}});
  // Fewer than 2000 lines inside the byte window: the last line is the cut one.
  std::string wide_md = "# Wide\n";
  for (int i = 0; i < 1100; ++i) wide_md += std::string(1023, 'x') + "\n";
  // The extension is matched without regard to case, as guide.MD shows. In breaks.md the form
  // feed, U+2028, CR LF and the lone CR each end a line, which gives "# A", "line", "# B", an
  // empty line and "end", hence B at 3 to 5. A byte that is not UTF-8 reads as U+FFFD and does not
  // stop the read.
  const std::vector<Case> cases{
      {"guide.MD", "# Title\ntext\n## Part\n", {{"Title", 1, 3, 1}, {"Part", 3, 3, 2}}},
      {"notes.rst", "Title\n=====\n# Hash heading\n", {{"Hash heading", 3, 3, 1}}},
      {"Main.java", "public class Main {}\n", {}},
      {"notes.txt", "# not markdown\n", {}},
      {"empty.md", "", {}},
      {"data.json", "{\"a\": 1}\n", {}},
      {"lib.py", "def a():\n    pass\n\ndef b():\n", {{"a", 1, 3, 1}, {"b", 4, 4, 1}}},
      {"long.md", long_md, {{"Early", 10, 2000, 1}}},
      {"wide.md", wide_md, {{"Wide", 1, 1025, 1}}},
      {"breaks.md", "# A\fline\u2028# B\r\n\rend", {{"A", 1, 2, 1}, {"B", 3, 5, 1}}},
      {"bad.md", "# caf\xff\n", {{"caf\ufffd", 1, 1, 1}}},
      {"Makefile", "# not opened\n", {}},
  };
  for (const Case& c : cases) {
    const std::string path = tree.write(c.rel, c.text);
    EXPECT_EQ(shape(extract_sections(path, {})), c.sections) << c.rel;
  }
  // Reads the guide.MD that the loop above left in the tree, so this must stay after the loop.
  const auto scored = extract_sections(tree.path("guide.MD"), {"part"});
  // The size is asserted because the lines below index both sections.
  ASSERT_EQ(scored.size(), 2u);
  EXPECT_EQ(scored[0].score, 0.0);
  EXPECT_EQ(scored[1].score, 1.0);
  EXPECT_EQ(scored[1].kind, "heading");
}

TEST(SourceMapSections, HeadIsCutAtTheByteAndLineLimits) {
  TempTree tree("kavri-head");
  // A character cut by the byte limit reads as one U+FFFD; a leading mark stays.
  const std::string cut = tree.write("cut.txt", "\ufeff" + std::string(MAX_SOURCE_BYTE_READ - 4, 'a') + "\u20ac");
  const auto lines = read_head_lines(cut);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "\ufeff" + std::string(MAX_SOURCE_BYTE_READ - 4, 'a') + "\ufffd");
  const std::string many = tree.write("many.txt", numbered_lines(2500, {}));
  const auto head = read_head_lines(many);
  ASSERT_EQ(head.size(), 2000u);
  EXPECT_EQ(head.back(), "line 2000");
}

TEST(SourceMapSections, UnreadableTextLikeFilesRaise) {
  TempTree tree("kavri-unreadable");
  EXPECT_THROW(extract_sections(tree.path("gone.md"), {}), rt::FileNotFoundError);
  std::filesystem::create_directories(tree.path("folder.txt"));
  // The extension makes the folder count as text-like, so it is opened and the failure comes out.
  // An empty result here would hide a real read error.
  EXPECT_THROW(extract_sections(tree.path("folder.txt"), {}), rt::OSError);
  std::filesystem::create_directories(tree.path("folder.bin"));
  EXPECT_TRUE(extract_sections(tree.path("folder.bin"), {}).empty());  // not text-like: never opened
  // Root may read a file whatever its mode, so the permission case would not throw there.
  if (::geteuid() != 0) {
    // Java gives no symbols, yet the file is still opened, so a read error must surface even where
    // the result would have been empty.
    const std::string locked = tree.write("Locked.java", "class Locked {}\n");
    ::chmod(locked.c_str(), 0);
    EXPECT_THROW(extract_sections(locked, {}), rt::OSError);
  }
}

TEST(SourceMapSections, BestSectionsAndSummary) {
  auto section = [](std::string title, std::int64_t line, double score) {
    return Section{std::move(title), line, line, 1, "heading", score};
  };
  const std::vector<Section> scored{section("forty", 40, 1.0), section("fifty", 50, 2.0), section("five", 5, 1.0)};
  EXPECT_EQ(shape(top_sections(scored, 2)), (Shape{{"fifty", 50, 50, 1}, {"five", 5, 5, 1}}));
  EXPECT_EQ(top_sections(scored, 10).size(), 3u);
  EXPECT_TRUE(top_sections({}, 2).empty());

  std::vector<Section> seven;
  for (const char* t : {"Intro", "Setup", "Usage", "API", "FAQ", "Notes", "Links"}) seven.push_back(section(t, 1, 0));
  // Five titles are named and the rest counted: 7 - 5 = 2 more. With exactly five, as below, the
  // suffix is dropped.
  EXPECT_EQ(summarize_file(seven), "sections: Intro, Setup, Usage, API, FAQ; +2 more");
  const std::vector<Section> five(seven.begin(), seven.begin() + 5);
  EXPECT_EQ(summarize_file(five), "sections: Intro, Setup, Usage, API, FAQ");
  // Titles are joined as they stand, so a comma inside one looks the same as the separator.
  EXPECT_EQ(summarize_file({section("a, b", 1, 0)}), "sections: a, b");
  // With no sections there is no summary at all, as opposed to an empty string.
  EXPECT_EQ(summarize_file({}), std::nullopt);
}

}  // namespace
}  // namespace kavri::source_map
