// `kavri source-map` as a user runs it: directories, files, section ids, queries,
// paging with a cursor, a cursor refused after the tree changed, Markdown and JSON
// output, and the exit codes of pages and failures.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kavri/rt/json_text.h"
#include "kavri_program.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using kavri::test_support::KavriRun;
using kavri::test_support::TempTree;
using nlohmann::ordered_json;

// Each test runs the program with tree_ as its working directory and a private home inside home_.
// The two are separate trees, so a file written to the home does not change the map of tree_ or
// the fingerprint behind its cursors.
class SourceMapCommand : public ::testing::Test {
 protected:
  // The expected values below depend on these names and line counts. docs/guide.md has a heading
  // on each of its three lines, which fixes its section ids, and the top level holds two
  // directories and one file, which fixes the page sizes in the paging test.
  void SetUp() override {
    tree_.write("README.md", "# Project\n\n## Retry policy\n\nText.\n");
    tree_.write("src/retry.py", "def retry_once():\n    pass\n\nclass Backoff:\n    pass\n");
    tree_.write("src/other.txt", "x\n");
    tree_.write("docs/guide.md", "# Guide\n## Setup\n## Ünïcode title\n");
    fs::create_directories(home_.root() / "h");
  }

  // args is taken by value because the subcommand is put in front of it. Without a cwd the program
  // starts in tree_, so a call that names no root maps that tree.
  KavriRun run(std::vector<std::string> args, const std::optional<std::string>& cwd = std::nullopt) {
    args.insert(args.begin(), "source-map");
    return kavri::test_support::run_kavri(args, cwd ? cwd : tree_.root().string(), std::chrono::seconds(60),
                                          kavri::test_support::private_program_env((home_.root() / "h").string()));
  }

  // For runs that must succeed. The status check is an EXPECT because ASSERT macros need a
  // function returning void; standard error is attached so that a failed run explains itself.
  ordered_json page(std::vector<std::string> args, const std::optional<std::string>& cwd = std::nullopt) {
    args.push_back("--json");
    const KavriRun r = run(args, cwd);
    EXPECT_EQ(r.status, 0) << r.err;
    return kavri::rt::json_text::loads(r.out);
  }

  // Keeps the order of the page, so comparing with a vector checks the sorting as well as the
  // members.
  static std::vector<std::string> ids(const ordered_json& p) {
    std::vector<std::string> out;
    for (const auto& n : p["nodes"]) out.push_back(n["id"].get<std::string>());
    return out;
  }

  std::string root() const { return tree_.root().string(); }

  TempTree tree_{"sm-cmd"};
  TempTree home_{"sm-cmd-home"};
};

TEST_F(SourceMapCommand, DirectoryAsJson) {
  // The run starts in "/" so that only the root argument, not the working directory, can lead to
  // the tree.
  const KavriRun r = run({root(), "--json"}, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  // Two-space indent, non-ASCII text as itself, one trailing line break.
  EXPECT_TRUE(r.out.starts_with("{\n  \"schema_version\": 1,\n  \"complete\": true,\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("}\n"));
  const ordered_json p = kavri::rt::json_text::loads(r.out);
  EXPECT_EQ(p["root"], root());
  EXPECT_EQ(p["path"], ".");
  // Directories come before files, and only the top level is listed: src/retry.py is represented
  // by dir:src.
  EXPECT_EQ(ids(p), (std::vector<std::string>{"dir:docs", "dir:src", "file:README.md"}));
  EXPECT_EQ(p["fingerprint"].get<std::string>().size(), 64u);
  // complete is true and the cursor null together: three nodes fit on one page, so there is
  // nothing to continue.
  EXPECT_TRUE(p["next_cursor"].is_null());
}

TEST_F(SourceMapCommand, LoneQueryThatNamesAPathIsTheRoot) {
  // `source-map src` maps the directory src; a query naming nothing stays a query.
  ordered_json p = page({"src"});
  // The argument has become the root, so the query is empty and the ids below are relative to src:
  // file:retry.py, not file:src/retry.py.
  EXPECT_EQ(p["root"], root() + "/src");
  EXPECT_EQ(p["query"], "");
  EXPECT_EQ(ids(p), (std::vector<std::string>{"file:other.txt", "file:retry.py"}));

  p = page({"README.md"});
  // A file can be the root as well; its path relative to itself is then ".".
  EXPECT_EQ(p["root"], root() + "/README.md");
  EXPECT_EQ(p["path"], ".");

  p = page({"retry policy"});
  EXPECT_EQ(p["root"], root());
  EXPECT_EQ(p["query"], "retry policy");
  // Fatal, because the checks after it read the first node.
  ASSERT_FALSE(p["nodes"].empty());
  // The Python file ranks first although README.md has the heading "Retry policy". Its reasons
  // name the one query word it matched, "retry", and a match on a section title.
  EXPECT_EQ(p["nodes"][0]["id"], "file:src/retry.py");
  EXPECT_EQ(p["nodes"][0]["reasons"], ordered_json::array({"match:retry", "section-title-match"}));

  // An explicit root other than exactly "." keeps the query.
  p = page({"src", "./"});
  EXPECT_EQ(p["query"], "src");
  EXPECT_EQ(p["root"], root());
  p = page({"src", "."});
  EXPECT_EQ(p["root"], root() + "/src");

  // "~" is tested expanded and mapped by the service, which expands it itself.
  const std::string notes = (home_.root() / "h" / "notes").string();
  // The file goes under the directory that run() passes as the home, so "~/notes" can only be
  // found if the program expands "~" from its own environment.
  kavri::test_support::write_file(notes + "/a.md", "# A\n");
  p = page({"~/notes"});
  EXPECT_EQ(p["root"], notes);
  EXPECT_EQ(ids(p), (std::vector<std::string>{"file:a.md"}));
}

TEST_F(SourceMapCommand, FileAndSectionIds) {
  ordered_json p = page({"--node-id", "file:docs/guide.md"});
  EXPECT_EQ(p["path"], "docs/guide.md");
  // A section runs to the line before the next heading of the same or a higher level. "# Guide"
  // encloses both "##" headings and spans L1-L3, while "## Setup" ends where the next one starts
  // and spans L2-L2.
  EXPECT_EQ(ids(p), (std::vector<std::string>{"file:docs/guide.md", "section:docs/guide.md#L1-L3",
                                               "section:docs/guide.md#L2-L2", "section:docs/guide.md#L3-L3"}));
  EXPECT_EQ(p["scanned_files"], 1);

  p = page({"--node-id", "section:docs/guide.md#L2-L2"});
  EXPECT_EQ(p["node_id"], "section:docs/guide.md#L2-L2");
  // Asking for one section still returns the file node and all three sections; the chosen one is
  // only echoed in node_id.
  EXPECT_EQ(p["nodes"].size(), 4u);

  // The line range is read out of the id itself: L5-L9 becomes start_line=5 and end_line=9 in the
  // suggested action, although docs has no such section.
  p = page({"--node-id", "section:docs#L5-L9"});
  ASSERT_EQ(p["nodes"].size(), 1u);
  EXPECT_EQ(p["nodes"][0]["actions"], ordered_json::array({"read_file(path='docs', start_line=5, end_line=9)"}));

  // An empty node id is no node id.
  EXPECT_EQ(ids(page({"--node-id", ""})), (std::vector<std::string>{"dir:docs", "dir:src", "file:README.md"}));

  // Diagnostic pages are answers: exit 0.
  p = page({"--node-id", "dir:missing"});
  // The problem is reported inside an ordinary page, so a caller has to look at diagnostics and
  // complete, not at the exit status.
  EXPECT_EQ(p["diagnostics"], ordered_json::array({"path not found: missing"}));
  EXPECT_EQ(p["complete"], false);
  p = page({"--node-id", "dir:../.."});
  EXPECT_EQ(p["diagnostics"], ordered_json::array({"node path is outside root: dir:../.."}));
}

TEST_F(SourceMapCommand, PagingAndAStaleCursor) {
  // Three candidates with a limit of two: the first page takes the two directories and must hand
  // out a cursor for the one file left.
  const ordered_json first = page({"--max-nodes", "2"});
  EXPECT_EQ(ids(first), (std::vector<std::string>{"dir:docs", "dir:src"}));
  EXPECT_EQ(first["total_candidates"], 3);
  ASSERT_TRUE(first["next_cursor"].is_string());
  const std::string cursor = first["next_cursor"].get<std::string>();

  const ordered_json second = page({"--max-nodes", "2", "--cursor", cursor});
  // The second page starts right after the first, with no node repeated or skipped.
  EXPECT_EQ(ids(second), (std::vector<std::string>{"file:README.md"}));
  EXPECT_EQ(second["complete"], true);

  // The tree changed: the old cursor is refused with the one error document.
  std::ofstream(tree_.path("README.md"), std::ios::app) << "more\n";
  KavriRun r = run({"--max-nodes", "2", "--cursor", cursor, "--json"});
  EXPECT_EQ(r.status, 2);
  // Compared as a whole string: unlike a page, the error document is a single line without
  // indentation.
  EXPECT_EQ(r.out,
            "{\"error\": {\"code\": \"INVALID_ARGS\", \"message\": \"source-map cursor invalid or source changed; "
            "browse again\", \"action\": \"retry\"}}\n");
  // Without --json nothing reaches standard output; the message is logged.
  r = run({"--max-nodes", "2", "--cursor", cursor});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("source-map cursor invalid or source changed; browse again"), std::string::npos) << r.err;
}

TEST_F(SourceMapCommand, MarkdownByDefault) {
  const KavriRun r = run({"--node-id", "file:docs/guide.md"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(r.out.empty());
  EXPECT_TRUE(r.out.ends_with("\n"));
  // The absence of a JSON key shows that the default output is not the JSON page, while the two
  // checks after it show that file and section ids still appear in it.
  EXPECT_EQ(r.out.find("\"schema_version\""), std::string::npos);
  EXPECT_NE(r.out.find("docs/guide.md"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("section:docs/guide.md#L3-L3"), std::string::npos) << r.out;
}

TEST_F(SourceMapCommand, ParserRefusals) {
  // The numbers lie one step outside their ranges, 0 below 1 and 13 above 12. The last row puts
  // --json before the unknown option to show that a parser refusal prints no JSON document even
  // when JSON was asked for.
  for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--max-nodes", "0"}, "must be between 1 and 500, got 0"},
           {{"--max-depth", "13"}, "must be between 1 and 12, got 13"},
           {{"--max-files-scanned", "x"}, "--max-files-scanned"},
           {{"--json", "--bogus"}, "--bogus"}}) {
    const KavriRun r = run(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
  }
  // The upper bound itself is accepted, so the range is inclusive.
  EXPECT_EQ(run({"--max-nodes", "500", "--json"}).status, 0);
}

}  // namespace
