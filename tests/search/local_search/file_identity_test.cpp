/*
 * Checks the "# defines:" line that lists the names a file declares, and the annotator that stamps
 * this line on search candidates as judge_context. The header tests pass path and text directly,
 * and the path's extension selects which patterns apply. The annotator tests go through real files
 * in a temporary tree, because the annotator resolves each candidate's path against the root and
 * reads the file itself. A file without names gives no line at all, not a bare prefix.
 */
#include "kavri/search/local_search/file_identity.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace kavri::local_search::file_identity {
namespace {

TEST(FileDefinesHeader, NamesPerLanguage) {
  struct Case {
    std::string path;
    std::string text;
    std::optional<std::string> line;
  };
  // Names keep their order of first appearance, and the second load is dropped. Python counts only
  // unindented definitions, so inner and m are absent, while the indented const limit in the
  // TypeScript case does count.
  const Case cases[] = {
      {"pkg/Main.PY", "import os\ndef load():\n    def inner(): pass\nasync\tdef fetch():\nclass Pool:\n  def m(self): pass\ndef load():\n",
       "# defines: load, fetch, Pool"},
      {"web/index.d.ts", "export default async function boot() {}\n  const limit = 3\ninterface Shape {}\nlet $x = 1\n",
       "# defines: boot, limit, Shape, $x"},
      {"docs/guide.md", "# Guide\n\n## Install   now\ntext\n### Use\n#### Deep\n", "# defines: Install now, Use"},
      {"docs/only_title.md", "# Title only\nbody\n", std::nullopt},
      {"src/main.go", "func main() {}\n", std::nullopt},
      {".py", "def hidden():\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_defines_header(c.path, c.text), c.line) << c.path;

  std::string many;
  for (int i = 0; i < 100; ++i) many += "def function_number_" + std::to_string(i) + "():\n";
  // The full list would be 1988 characters: 10 names of 17, 90 of 18 and 99 two-character
  // separators. The limit must not exceed that for the size check to hold; the 11 is the length of
  // "# defines: ".
  const auto cut = file_defines_header("a.py", many);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 11u + DEFINES_CHARS);  // the names part is cut, not the prefix
}

TEST(DefinesAnnotator, StampsJudgeContextOnceAndKeepsAGivenOne) {
  kavri::test_support::TempTree tree;
  tree.write("src/pool.py", "class Pool:\n    pass\ndef build():\n    pass\n");
  int wrapped_calls = 0;
  const CandidateAnnotator caller = [&](const CandidateChunk& c) -> std::optional<CandidateChunk> {
    ++wrapped_calls;
    if (c.file_path == "drop.py") return std::nullopt;
    return c;
  };
  const auto annotate = defines_annotator(caller, tree.root());
  CandidateChunk chunk("src/pool.py", "pass", std::nullopt, std::nullopt, 2, 2, 0.5, 0.0);
  EXPECT_EQ(annotate(chunk)->judge_context, "# defines: Pool, build");

  // The memo answers later windows even after the file changed on disk.
  tree.write("src/pool.py", "def other():\n");
  // The first result was never assigned back to chunk, so its context is still unset and this
  // answer cannot be one that was carried along.
  EXPECT_EQ(annotate(chunk)->judge_context, "# defines: Pool, build");
  chunk.judge_context = "";  // an empty text counts as present
  EXPECT_EQ(annotate(chunk)->judge_context, "");
  CandidateChunk dropped("drop.py", "x", std::nullopt, std::nullopt, 1, 1, 0.5, 0.0);
  EXPECT_EQ(annotate(dropped), std::nullopt);
  // All four calls reach the wrapped annotator, including the memo hit and the candidate with its
  // own context: the memo spares the file read, not the caller's filter.
  EXPECT_EQ(wrapped_calls, 4);
}


TEST(FileDefinesHeader, PatternEdges) {
  struct Case {
    std::string path;
    std::string text;
    std::optional<std::string> line;
  };
  // In the script cases var, enum and a default function without a name add nothing, and the
  // generator star must touch the keyword, so spaced is missed. In Markdown a level-one heading
  // counts too unless it comes first, and underlined titles yield no names.
  const Case cases[] = {
      // Column 0 only, blanks or tabs between the words, an ASCII first letter.
      {"a.py", "async  def  fetch():\n    def indented():\nclass \xc3\x89mile:\ndef _ok():\n", "# defines: fetch, _ok"},
      {"a.ts",
       "export default async function load() {\n  const x = 1\n}\nexport interface Props {}\nvar v = 1\nenum E {}\n"
       "export default function () {}\n",
       "# defines: load, x, Props"},
      {"gen.js", "function *spaced() {}\nfunction* starred() {}\n", "# defines: starred"},
      // The first heading names the document; level four does not count; repeats go.
      {"a.md", "# Guide\n## Install\n### Usage\n#### Details\n## Install\n", "# defines: Install, Usage"},
      {"a.rst", "Title\n=====\n\nSection\n-------\n", std::nullopt},
      // A bare hash takes the next non-blank line; inner blanks collapse; a CR is text.
      {"a.md", "# Doc\n#   \n\nNext thing\n", "# defines: Next thing"},
      {"a.md", "# Doc\n## Getting    started   \n## Build\rsteps\n", "# defines: Getting started, Build steps"},
      {"notes.TXT", "# Notes\n## Part\n", "# defines: Part"},
      {"Makefile", "# A\n## B\n", std::nullopt},
      {"data.json", "# A\n## B\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_defines_header(c.path, c.text), c.line) << c.path << ": " << c.text;
}

TEST(DefinesAnnotator, ReadsFilesUpToTheSizeLimit) {
  kavri::test_support::TempTree tree;
  const std::string head = "def sized():\n";
  // The 13-byte head plus filler makes exactly MAX_BYTES, and the next file is one byte longer.
  // The definition stands at the very start, so reading a truncated over.py would still find
  // sized; the expected empty result means that the file is skipped whole.
  tree.write("exact.py", head + std::string(static_cast<std::size_t>(MAX_BYTES) - head.size(), '#'));
  tree.write("over.py", head + std::string(static_cast<std::size_t>(MAX_BYTES) - head.size() + 1, '#'));
  tree.write("empty.py", "");
  const auto annotate = defines_annotator({}, tree.root());  // no wrapped annotator: the stamped candidate
  auto context_of = [&](const std::string& path) {
    // Dereferencing is valid because no wrapped annotator exists that could drop the candidate.
    // The lambda returns judge_context by value, so the result outlives the temporary it came
    // from.
    return annotate(CandidateChunk(path, "x", std::nullopt, std::nullopt, 1, 1, 0.5, 0.0))->judge_context;
  };
  EXPECT_EQ(context_of("exact.py"), "# defines: sized");
  EXPECT_EQ(context_of((tree.root() / "exact.py").string()), "# defines: sized");  // an absolute path stands alone
  EXPECT_EQ(context_of("over.py"), std::nullopt);
  EXPECT_EQ(context_of("empty.py"), std::nullopt);
  EXPECT_EQ(context_of("missing.py"), std::nullopt);
}

}  // namespace
}  // namespace kavri::local_search::file_identity
