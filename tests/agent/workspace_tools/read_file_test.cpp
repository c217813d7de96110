// read_file windows, numbering, citations and refusals, on real files.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::workspace_tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;
using Lines = std::pair<std::int64_t, std::int64_t>;

// Runs the read_file tool on real files, passing its arguments as JSON text and checking the
// answer, its preview, its metadata and the citation it records. Generated files number their own
// lines, so a window that is off by one shows at once in the expected text. All reads of a test
// append to one citation list, and the bracketed number that opens an answer is the position in
// that list, so the order of reads matters. Later tests cover refused paths, manifest digests and
// the hand-over of skill URIs.
std::string numbered_file(int lines) {
  std::string text;
  for (int i = 1; i <= lines; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Each test gets a project "p", a second root "q" and a directory outside both that is reachable
// through the link p/escape. The file lengths matter: 120 lines exceed the default window of 50,
// 700 exceed the cap of 500, and 30 stay below both.
class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tree.path("p");
    other = tree.path("q");
    outside = tree.path("outside");
    tree.write("p/src/app.py", numbered_file(120));
    tree.write("p/big.txt", numbered_file(700));
    tree.write("p/short.txt", numbered_file(30));
    tree.write("p/empty.txt", "");
    tree.write("q/lib.c", "int q;\n");
    tree.write("outside/secret.txt", "secret\n");
    fs::create_directory_symlink(outside, root + "/escape");
  }

  // An empty roots list means project "p" here, so reading with no roots at all needs a direct
  // call to run_read_file.
  ToolResult read(const std::string& args, std::vector<std::string> roots = {}) {
    if (roots.empty()) roots = {root};
    return run_read_file(parse_tool_args(std::string_view(args)).args, roots, citations);
  }

  TempTree tree{"kavri-read"};
  std::string root, other, outside;
  // Shared by the reads of one test and empty at the start of the next, which is why expected
  // labels count upwards within a test.
  std::vector<models::SearchResult> citations;
};

TEST_F(ReadFile, DefaultWindowIsNumberedCitedAndContinued) {
  // Two citations already in the list make the first read number 3, which shows that numbering
  // continues from the list and not from the reads.
  citations.emplace_back(-1, "x", "a", std::nullopt, std::nullopt, 1, 1, 1.0);
  citations.emplace_back(-1, "y", "b", std::nullopt, std::nullopt, 1, 1, 1.0);
  const ToolResult r = read(R"({"path": "src/app.py"})");
  ASSERT_EQ(r.status, "ok") << r.content;
  std::string expected = "[3] src/app.py:L1-50\n";
  // The last shown line has no line break of its own; the blank line before the notice is added
  // separately. The notice counts 120 - 50 = 70 lines left and names 51 as the next start.
  for (int i = 1; i <= 50; ++i) expected += "L" + std::to_string(i) + ": line " + std::to_string(i) + (i < 50 ? "\n" : "");
  expected += "\n\n[70 more lines in file. Use read_file with start_line=51 to continue.]";
  EXPECT_EQ(r.content, expected);
  EXPECT_EQ(r.preview, "src/app.py:L1-50 (50 lines)");
  EXPECT_TRUE(r.meta.truncated);
  EXPECT_EQ(r.meta.truncation_kind, "range");
  EXPECT_EQ(r.meta.omitted_lines, 70);
  EXPECT_EQ(r.meta.total_lines, 120);
  EXPECT_EQ(r.meta.source_path, root + "/src/app.py");
  EXPECT_EQ(r.meta.displayed_lines, std::optional<Lines>(Lines(1, 50)));
  ASSERT_EQ(citations.size(), 3u);
  const auto& c = citations.back();
  EXPECT_EQ(c.file_path, "src/app.py");
  EXPECT_EQ(c.project_path, root);
  EXPECT_EQ(c.header, "read_file");
  EXPECT_EQ(c.result_type, "file");
  EXPECT_EQ(c.start_line, 1);
  EXPECT_EQ(c.end_line, 50);
  EXPECT_EQ(c.display_content, c.content);

  // The same unchanged window again is the same citation; by its absolute path too.
  EXPECT_EQ(read(R"({"path": ")" + root + R"(/src/app.py"})").content.rfind("[3] ", 0), 0u);
  EXPECT_EQ(citations.size(), 3u);
  EXPECT_EQ(read(R"({"path": "src/app.py", "start_line": 2})").content.rfind("[4] src/app.py:L2-51\n", 0), 0u);
}

TEST_F(ReadFile, WindowsAreNormalizedAndCapped) {
  struct Case {
    std::string args;
    std::string location;
    std::string notice;  // "" when the window has none
  };
  // An end before the start shrinks to the start line, and a start below 1 becomes 1. An end past
  // the file is cut to its last line without a notice, since nothing is left to read. Numbers may
  // come as strings, and 12.9 is cut to 12. The short names "start" and "end" count only where the
  // long name is absent or null, so start_line 5 wins over start 3.
  const std::vector<Case> cases = {
      {R"({"path": "src/app.py", "end_line": 10})", "src/app.py:L1-10", ""},
      {R"({"path": "big.txt", "start_line": 1, "end_line": 1000})", "big.txt:L1-500",
       "[200 more lines in file. Use read_file with start_line=501 to continue.]"},
      {R"({"path": "short.txt", "start_line": 1, "end_line": 80})", "short.txt:L1-30", ""},
      {R"({"path": "short.txt", "start_line": 10, "end_line": 5})", "short.txt:L10-10", ""},
      {R"({"path": "short.txt", "start_line": 0, "end_line": 2})", "short.txt:L1-2", ""},
      {R"({"path": "short.txt", "start_line": -4, "end_line": 1})", "short.txt:L1-1", ""},
      {R"({"path": "short.txt", "start_line": "12", "end_line": 12.9})", "short.txt:L12-12", ""},
      {R"({"path": "short.txt", "start": 3, "end": 4})", "short.txt:L3-4", ""},
      {R"({"path": "short.txt", "start_line": 5, "start": 3, "end_line": 6, "end": 9})", "short.txt:L5-6", ""},
      {R"({"path": "short.txt", "start_line": null, "start": 7, "end_line": 7})", "short.txt:L7-7", ""},
  };
  for (const auto& c : cases) {
    const ToolResult r = read(c.args);
    ASSERT_EQ(r.status, "ok") << c.args << ": " << r.content;
    EXPECT_NE(r.content.find("] " + c.location + "\n"), std::string::npos) << c.args << ": " << r.content.substr(0, 80);
    if (c.notice.empty()) {
      EXPECT_EQ(r.content.find("more lines in file"), std::string::npos) << c.args;
      EXPECT_FALSE(r.meta.truncated) << c.args;
    } else {
      // Compares the end of the answer, so the notice has to be its very last text.
      EXPECT_EQ(r.content.substr(r.content.size() - c.notice.size()), c.notice) << c.args;
      EXPECT_TRUE(r.meta.truncated);
    }
  }
  // Blanks around a number given as a string are accepted too.
  const ToolResult line12 = read(R"({"path": "short.txt", "start_line": " 12 ", "end_line": 12})");
  EXPECT_NE(line12.content.find("\nL12: line 12"), std::string::npos);
  EXPECT_EQ(read_file_window(3, std::nullopt, 0), Lines(3, 3));
  EXPECT_EQ(read_file_window(3, std::nullopt, 9999), Lines(3, 502));
}

TEST_F(ReadFile, EmptyFileAndWindowsBeyondTheEndAreAnsweredWithoutCitation) {
  // An empty file has no line to cite, so the answer is a plain note with status "ok" and no
  // displayed range.
  const ToolResult empty = read(R"({"path": "empty.txt"})");
  EXPECT_EQ(empty.status, "ok");
  EXPECT_EQ(empty.content, "empty.txt (empty file)");
  EXPECT_EQ(empty.preview, "empty.txt (empty)");
  EXPECT_EQ(empty.meta.total_lines, 0);
  EXPECT_FALSE(empty.meta.displayed_lines);

  const ToolResult beyond = read(R"({"path": "short.txt", "start_line": 40})");
  EXPECT_EQ(beyond.status, "ok");
  EXPECT_EQ(beyond.content,
            "Line 40 is beyond end of file (30 lines total). Use read_file with start_line=1 to read from the start, "
            "or start_line=30 to read the last line.");
  EXPECT_EQ(beyond.preview, "short.txt:L40 beyond EOF");
  EXPECT_EQ(beyond.meta.displayed_lines, std::optional<Lines>(Lines(40, 89)));
  EXPECT_TRUE(citations.empty());
}

TEST_F(ReadFile, LineEndingsAndBadBytes) {
  tree.write("p/crlf.txt", "one\r\ntwo\r\n");
  tree.write("p/cr.txt", "one\rtwo\rthree");
  tree.write("p/bad.txt", "ok\n\xff\xfe tail\n");
  // CRLF and a lone CR each end a line. The break at the end of a file does not start another
  // line, and a last line without one still counts, as the three lines of cr.txt show.
  EXPECT_EQ(read(R"({"path": "crlf.txt"})").content, "[1] crlf.txt:L1-2\nL1: one\nL2: two");
  EXPECT_EQ(read(R"({"path": "cr.txt"})").content, "[2] cr.txt:L1-3\nL1: one\nL2: two\nL3: three");
  // The two invalid bytes become two replacement characters, one for each byte, and the rest of
  // the line is kept.
  EXPECT_EQ(read(R"({"path": "bad.txt"})").content, "[3] bad.txt:L1-2\nL1: ok\nL2: \xEF\xBF\xBD\xEF\xBF\xBD tail");
}

TEST_F(ReadFile, PathsOutsideTheProjectsAndPrivateFilesAreRefused) {
  tree.write("p/.env", "API_KEY=x\n");
  tree.write("p/.kavri/.env", "API_KEY=x\n");
  tree.write("p/.kavri/store.json", "{}\n");
  // The link has an ordinary name but leads to a private file, so a check of the requested name
  // alone would let it through.
  fs::create_symlink(root + "/.env", root + "/notes.txt");
  struct Case {
    std::string args;
    std::string content;
    std::string preview;
  };
  // Relative and absolute paths get different messages, but both name the resolved target, so a
  // path through the escape link reports the directory outside. The digest "ab" on an ordinary
  // file is refused because the path is no skill manifest, before its own length matters. Missing
  // files and directories count as failed reads, not as bad arguments.
  const std::vector<Case> cases = {
      {R"({"path": "../outside/secret.txt"})",
       "relative read_file path is outside selected project root: " + outside + "/secret.txt", "path outside root"},
      {R"({"path": "escape/secret.txt"})",
       "relative read_file path is outside selected project root: " + outside + "/secret.txt", "path outside root"},
      {R"({"path": ")" + outside + R"(/secret.txt"})",
       "read_file path is outside selected project roots: " + outside + "/secret.txt", "path outside roots"},
      {R"({"path": "/etc/passwd"})", "read_file path is outside selected project roots: /etc/passwd",
       "path outside roots"},
      {R"({"path": ")" + root + R"(/escape/secret.txt"})",
       "read_file path is outside selected project roots: " + outside + "/secret.txt", "path outside roots"},
      {R"({"start_line": 1})", "read_file requires path; start_line defaults to 1 and end_line is optional",
       "bad arguments"},
      {R"({"path": "short.txt", "start_line": "twelve"})",
       "read_file requires path; start_line defaults to 1 and end_line is optional", "bad arguments"},
      {R"({"path": "short.txt", "end_line": [3]})",
       "read_file requires path; start_line defaults to 1 and end_line is optional", "bad arguments"},
      {R"({"path": "short.txt", "expected_sha256": 5})",
       "read_file requires path; start_line defaults to 1 and end_line is optional", "bad arguments"},
      {R"({"path": "short.txt", "expected_sha256": "ab"})",
       "read_file expected_sha256 requires a skill:// URI or SKILL.md path", "bad arguments"},
      {R"({"path": "gone.txt"})", "read_file failed: [Errno 2] No such file or directory: '" + root + "/gone.txt'",
       "read failed"},
      {R"({"path": "src"})", "read_file failed: [Errno 21] Is a directory: '" + root + "/src'", "read failed"},
  };
  for (const auto& c : cases) {
    const ToolResult r = read(c.args);
    EXPECT_EQ(r.status, "error") << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(r.preview, c.preview) << c.args;
  }
  for (const std::string name : {".env", ".kavri/.env", ".kavri/store.json", "notes.txt"}) {
    const ToolResult r = read(R"({"path": ")" + name + R"("})");
    EXPECT_EQ(r.status, "error") << name;
    EXPECT_EQ(r.preview, "private target") << name;
    EXPECT_EQ(r.content.rfind("read_file refuses a private file: ", 0), 0u) << r.content;
    // The refusal must not quote the file either, since its text goes back to the caller.
    EXPECT_EQ(r.content.find("API_KEY"), std::string::npos);
  }
  // None of the refused reads may leave a citation, as that would point to content that was never
  // shown.
  EXPECT_TRUE(citations.empty());

  // No roots: nothing relative is read.
  const ToolResult none = run_read_file(parse_tool_args(std::string_view(R"({"path": "x"})")).args, {}, citations);
  EXPECT_EQ(none.content, "relative read_file path requires a selected project root");
  EXPECT_EQ(none.preview, "relative path needs root");
}

TEST_F(ReadFile, RelativePathsLieUnderTheFirstRootAndSecondRootPathsStayRelative) {
  // Creates a directory literally named "~" inside the project: the tool treats "~/home.txt" as an
  // ordinary relative path and does not expand it to the home directory, unlike the planning
  // roots.
  tree.write("p/~/home.txt", "tilde\n");
  tree.write("p/ lead.txt", "space\n");
  EXPECT_EQ(read(R"({"path": "~/home.txt"})").content, "[1] ~/home.txt:L1-1\nL1: tilde");
  // Not trimmed: a leading space makes the path relative.
  EXPECT_EQ(read(R"({"path": " lead.txt"})").content, "[2]  lead.txt:L1-1\nL1: space");
  // A relative path is looked up under the first root, so the file in "q" is named by its absolute
  // path. The answer still shows it relative to its own root, and the citation records that root
  // as its project.
  const ToolResult second = read(R"({"path": ")" + other + R"(/lib.c"})", {root, other});
  EXPECT_EQ(second.content, "[3] lib.c:L1-1\nL1: int q;");
  EXPECT_EQ(citations.back().project_path, other);
}

TEST_F(ReadFile, ManifestDigestBindsTheRead) {
  const std::string manifest = "---\nname: review\n---\nBody\n";
  tree.write("p/.kavri/skills/review/SKILL.md", manifest);
  const std::string digest = rt::digest::sha256_hex(manifest);
  std::string upper = digest;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest is in upper case with blanks around it and still matches, so it is trimmed and
  // compared without regard to case.
  const ToolResult ok = read(R"({"path": ".kavri/skills/review/SKILL.md", "expected_sha256": " )" + upper + R"( "})");
  EXPECT_EQ(ok.status, "ok") << ok.content;
  EXPECT_NE(ok.content.find("L2: name: review"), std::string::npos);
  // The digest here is well formed but does not match the manifest, so the read fails and asks for
  // a new search. The malformed one below is instead turned down as a bad argument.
  const ToolResult changed =
      read(R"({"path": ".kavri/skills/review/SKILL.md", "expected_sha256": ")" + std::string(64, '0') + R"("})");
  EXPECT_EQ(changed.content,
            "read_file failed: skill manifest changed after discovery; search/list the skill again before activation");
  const ToolResult malformed = read(R"({"path": ".kavri/skills/review/SKILL.md", "expected_sha256": "sha256:ab"})");
  EXPECT_EQ(malformed.content, "expected_sha256 must be a 64-character hexadecimal SHA-256");
  EXPECT_EQ(malformed.preview, "bad arguments");
}

TEST_F(ReadFile, SkillUrisGoToTheSkillReaderOrAreRefused) {
  // No skill reader is passed here, so the URI is answered with an error and is not tried as a
  // file path.
  const ToolResult without = read(R"({"path": "skill://review"})");
  EXPECT_EQ(without.status, "error");
  EXPECT_EQ(without.preview, "skill read unavailable");
  std::string seen;
  // Starts with a value so that finding it empty afterwards proves the reader ran and received no
  // end line.
  std::optional<std::int64_t> seen_end = 7;
  // Stands in for the skill reader and records its arguments, with "-" marking an absent digest.
  const SkillUriReader reader = [&](const std::string& uri, std::int64_t start, std::optional<std::int64_t> end,
                                    const std::vector<std::string>&, const std::optional<std::string>& digest) {
    seen = uri + "@" + std::to_string(start) + (digest ? *digest : "-");
    seen_end = end;
    return ToolResult{"ok", "skill text", "skill", {}};
  };
  const ToolResult handed = run_read_file(
      parse_tool_args(std::string_view(R"({"path": "skill://review/a.md", "start_line": 0, "expected_sha256": "AB"})")).args,
      {root}, citations, reader);
  EXPECT_EQ(handed.content, "skill text");
  // For a file, start 0 would become 1 and the digest "AB" would be refused; here both arrive as
  // they were given.
  EXPECT_EQ(seen, "skill://review/a.md@0AB");  // unnormalized: the skill read owns its rules
  EXPECT_FALSE(seen_end);
  // The reader's answer is passed on without a citation being added for it.
  EXPECT_TRUE(citations.empty());
}

}  // namespace
}  // namespace kavri::workspace_tools
