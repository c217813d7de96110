// Tool arguments, project containment and the glob/ls listings, on real trees.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/agent/workspace_tools/workspace_tools.h"
#include "test_files.h"

namespace kavri::workspace_tools {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// A refusal is recorded without stopping the test, and the empty vector makes a caller's size
// assertion or .at(0) fail instead of reading a missing element.
std::vector<TargetPair> pairs_of(std::variant<std::vector<TargetPair>, ToolResult> answer) {
  if (auto* error = std::get_if<ToolResult>(&answer)) {
    ADD_FAILURE() << "refused: " << error->content;
    return {};
  }
  return std::get<std::vector<TargetPair>>(answer);
}

// The opposite of pairs_of: acceptance is the failure. The default ToolResult returned then lets
// the caller's comparisons still run.
ToolResult refusal_of(std::variant<std::vector<TargetPair>, ToolResult> answer) {
  if (auto* error = std::get_if<ToolResult>(&answer)) return *error;
  ADD_FAILURE() << "accepted a path that should be refused";
  return {};
}

TEST(ToolArgs, RawArgumentsBecomeOneObjectOrOneError) {
  struct Case {
    std::string raw;
    // An empty optional marks input that must be accepted. Blank text belongs there and counts as
    // a call without arguments.
    std::optional<std::string> error_prefix;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"path": "src"})", std::nullopt},
      {"[1, 2]", "tool arguments must be an object"},
      {"\"text\"", "tool arguments must be an object"},
      {"null", "tool arguments must be an object"},
      {"{", "tool arguments were not valid JSON: "},
  };
  for (const auto& c : cases) {
    // The cast selects the overload for raw text, since parse_tool_args also takes an already
    // decoded Json value, as the last lines of this test do.
    const ParsedToolArgs parsed = parse_tool_args(std::string_view(c.raw));
    // args is an object even when parsing failed, so code that looks up keys in it needs no
    // separate case for a failure.
    EXPECT_TRUE(parsed.args.is_object()) << c.raw;
    if (!c.error_prefix) {
      EXPECT_FALSE(parsed.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(parsed.error) << c.raw;
    EXPECT_EQ(parsed.error->rfind(*c.error_prefix, 0), 0u) << *parsed.error;
    EXPECT_TRUE(parsed.args.empty());
    // The decoder's description carries no position in the text.
    EXPECT_EQ(parsed.error->find("line "), std::string::npos) << *parsed.error;
  }
  EXPECT_EQ(parse_tool_args(std::string_view(R"({"path": "src"})")).args["path"], "src");
  const Json decoded = Json::object();
  EXPECT_FALSE(parse_tool_args(decoded).error);
  // A decoded value of the wrong type has its type named in the message, while the table above
  // checks only the start of that text.
  EXPECT_EQ(*parse_tool_args(Json(5)).error, "tool arguments must be an object, got int");
}

TEST(ToolArgs, TopKFollowsTheIntegerRuleAndIsAtLeastOne) {
  struct Case {
    std::string args;
    std::optional<std::int64_t> expected;  // none: the error record
  };
  // A missing key gives the default 10, but an explicit null is an error. Numbers are cut towards
  // zero (7.9 gives 7) and then raised to at least 1, so false becomes 0 and then 1. Text must
  // hold a whole number, with blanks around it allowed, so "2.5" fails although 7.9 passes. 1e400
  // exceeds the range of a double and is refused rather than clamped.
  const std::vector<Case> cases = {
      {"{}", 10},           {R"({"top_k": "5"})", 5},     {R"({"top_k": " 12 "})", 12}, {R"({"top_k": 7.9})", 7},
      {R"({"top_k": 0})", 1}, {R"({"top_k": -3})", 1},    {R"({"top_k": false})", 1},   {R"({"top_k": true})", 1},
      {R"({"top_k": 1000})", 1000}, {R"({"top_k": 1e2})", 100},
      {R"({"top_k": null})", std::nullopt}, {R"({"top_k": "abc"})", std::nullopt},
      {R"({"top_k": "2.5"})", std::nullopt}, {R"({"top_k": ""})", std::nullopt},
      {R"({"top_k": [5]})", std::nullopt},  {R"({"top_k": 1e400})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto answer = parse_top_k(parse_tool_args(std::string_view(c.args)).args);
    if (c.expected) {
      ASSERT_TRUE(std::holds_alternative<std::int64_t>(answer)) << c.args;
      EXPECT_EQ(std::get<std::int64_t>(answer), *c.expected) << c.args;
    } else {
      ASSERT_TRUE(std::holds_alternative<ToolResult>(answer)) << c.args;
      const auto& error = std::get<ToolResult>(answer);
      EXPECT_EQ(error.status, "error");
      EXPECT_EQ(error.content, "top_k must be an integer");
      EXPECT_EQ(error.preview, "bad top_k");
    }
  }
}

// a and b are the roots that tests select, and outside is a sibling that stays unselected. Two
// links in a lead to outside and one stays within a, so a path's text and its real place can
// disagree.
class ProjectTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Expected values are built from these strings and compared with resolved paths, so the tree's
    // own location must contain no links.
    a = tree.path("a");
    b = tree.path("b");
    outside = tree.path("outside");
    tree.write("a/README.md", "readme\n");
    tree.write("a/src/app.py", "print(1)\n");
    tree.write("b/lib/x.c", "int x;\n");
    tree.write("outside/secret.txt", "secret\n");
    fs::create_directory_symlink(outside, a + "/escape");
    fs::create_symlink(outside + "/secret.txt", a + "/secret-link.txt");
    fs::create_symlink(a + "/README.md", a + "/readme-link.md");
  }

  TempTree tree{"kavri-ws"};
  std::string a, b, outside;
};

TEST_F(ProjectTree, TargetsStayInsideTheSelectedRoots) {
  const std::vector<std::string> roots = {a, b};
  // A bare "." stands for every selected root, in the order given. The "./" below is an ordinary
  // relative path and resolves against the first root alone.
  auto all = pairs_of(resolve_project_targets(".", roots));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].root, a);
  EXPECT_EQ(all[0].target, a);
  EXPECT_EQ(all[1].target, b);

  auto dot_slash = pairs_of(resolve_project_targets("./", roots));
  ASSERT_EQ(dot_slash.size(), 1u);
  EXPECT_EQ(dot_slash[0].target, a);

  auto readme = pairs_of(resolve_project_targets("src/../README.md", roots));
  ASSERT_EQ(readme.size(), 1u);
  EXPECT_EQ(readme[0].target, a + "/README.md");

  // An absolute path is matched against all the roots, so the pair reports b although a comes
  // first.
  auto in_b = pairs_of(resolve_project_targets(b + "/lib/x.c", roots));
  ASSERT_EQ(in_b.size(), 1u);
  EXPECT_EQ(in_b[0].root, b);

  // ".." out of the first root into another selected root is that root's.
  auto via_parent = pairs_of(resolve_project_targets("../b/lib", roots));
  ASSERT_EQ(via_parent.size(), 1u);
  EXPECT_EQ(via_parent[0].root, b);

  // Existence is the caller's business.
  EXPECT_EQ(pairs_of(resolve_project_targets("no/such/file", roots)).at(0).target, a + "/no/such/file");

  // real is the resolved path the refusal must quote, not the text that was passed in. An empty
  // real marks the one entry that is accepted.
  struct Refused {
    std::string raw;
    std::string real;
  };
  // Containment is decided after links and ".." are resolved. "escape/secret.txt" lies under a as
  // text, but its real place is in outside, so it is refused.
  const std::vector<Refused> refused = {
      {"../outside/secret.txt", outside + "/secret.txt"},
      {"src/../../outside", outside},
      {outside + "/secret.txt", outside + "/secret.txt"},
      {"/etc/passwd", "/etc/passwd"},
      {"escape/secret.txt", outside + "/secret.txt"},  // a link out of the project
      {"secret-link.txt", outside + "/secret.txt"},
      {"~/x", ""},  // no home expansion: it lies under the first root
  };
  for (const auto& r : refused) {
    const auto answer = resolve_project_targets(r.raw, roots);
    if (r.real.empty()) {
      EXPECT_EQ(pairs_of(answer).at(0).target, a + "/~/x");
      continue;
    }
    const ToolResult error = refusal_of(answer);
    EXPECT_EQ(error.status, "error") << r.raw;
    EXPECT_EQ(error.content, "path is outside selected project roots: " + r.real) << r.raw;
    EXPECT_EQ(error.preview, "path outside roots");
  }

  // Without roots the outcome depends on the kind of path: "." and relative paths each have their
  // own message, while an absolute path is simply outside.
  EXPECT_EQ(refusal_of(resolve_project_targets(".", {})).content, "no project roots selected");
  EXPECT_EQ(refusal_of(resolve_project_targets("src", {})).content, "relative path requires a selected project root");
  EXPECT_EQ(refusal_of(resolve_project_targets(a, {})).preview, "path outside roots");
}

TEST_F(ProjectTree, ContainmentIsByRealPathAndNeedsTheSeparator) {
  // Both roots contain the path, and the one listed first wins, not the deepest.
  EXPECT_EQ(*matching_project_root("/w/sub/x", {"/w", "/w/sub"}), "/w");
  // "/w/app" is a textual prefix of "/w/app2/x", but the next character is "2" and not a
  // separator, so it does not match. The root itself matches without a trailing separator.
  EXPECT_FALSE(matching_project_root("/w/app2/x", {"/w/app"}));
  EXPECT_EQ(*matching_project_root("/w/app", {"/w/app"}), "/w/app");
  // A root selected through a link contains what lies beneath its real place.
  fs::create_directory_symlink(a, tree.path("a-link"));
  // The pair carries the root's real path a, not the link through which it was selected, so root
  // and target share a prefix.
  auto through_link = pairs_of(resolve_project_targets("src/app.py", {tree.path("a-link")}));
  ASSERT_EQ(through_link.size(), 1u);
  EXPECT_EQ(through_link[0].root, a);
  EXPECT_EQ(through_link[0].target, a + "/src/app.py");
  EXPECT_EQ(relpath(a, a), ".");
  EXPECT_EQ(relpath(a + "/src/x.py", a), "src/x.py");
  EXPECT_EQ(relpath(b + "/lib", a), "../b/lib");
  EXPECT_EQ(relpath("", a), "");
  EXPECT_EQ(real_path(a + "/src/./../src//app.py"), a + "/src/app.py");
  // The existing part is resolved through the link, and the missing rest is then appended
  // unchanged. This lets a path that does not exist yet still be checked for containment.
  EXPECT_EQ(real_path(a + "/escape/missing/deeper"), outside + "/missing/deeper");
}

// Only args is passed on and a parse error is dropped, so a mistyped JSON literal in a test would
// run as a call with no arguments.
ToolResult glob(const std::string& args, const std::vector<std::string>& roots) {
  return run_glob(parse_tool_args(std::string_view(args)).args, roots);
}
ToolResult ls(const std::string& args, const std::vector<std::string>& roots) {
  return run_ls(parse_tool_args(std::string_view(args)).args, roots);
}

TEST_F(ProjectTree, GlobRefusesBadPatternsAndBudgets) {
  struct Case {
    std::string args;
    std::string content;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {R"({"pattern": "   "})", "glob requires pattern", "bad pattern"},
      {R"({})", "glob requires pattern", "bad pattern"},
      {R"({"pattern": "/etc/*"})", "glob pattern must be relative and must not contain '..'", "bad pattern"},
      {R"({"pattern": "src/../../*"})", "glob pattern must be relative and must not contain '..'", "bad pattern"},
      {R"({"pattern": "**/x/**/y/**"})", "glob pattern has too many '**' segments (max 2)", "bad pattern"},
      {R"({"pattern": "*", "max_results": "abc"})", "max_results must be an integer", "bad max_results"},
      {R"({"pattern": "*", "path": "../outside"})", "path is outside selected project roots: " + outside,
       "path outside roots"},
      {R"({"pattern": "*", "path": "escape"})", "path is outside selected project roots: " + outside,
       "path outside roots"},
  };
  for (const auto& c : cases) {
    const ToolResult r = glob(c.args, {a});
    EXPECT_EQ(r.status, "error") << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(r.preview, c.preview) << c.args;
  }
  // "." passes the pattern checks and fails only during the listing itself, hence the different
  // preview. Just the prefix is compared, leaving the rest of the message free.
  const ToolResult dot = glob(R"({"pattern": "."})", {a});
  EXPECT_EQ(dot.status, "error");
  EXPECT_EQ(dot.content.rfind("glob failed: ", 0), 0u) << dot.content;
  EXPECT_EQ(dot.preview, "glob failed");
  // Two dots inside a name and two "**" are allowed.
  EXPECT_EQ(glob(R"({"pattern": "**/a..b/**"})", {a}).status, "ok");
}

TEST_F(ProjectTree, GlobListsRegularFilesInsideTheRootOnly) {
  tree.write("a/.gitignore", "x\n");
  tree.write("a/node_modules/m.js", "x\n");
  tree.write("a/src/__pycache__/c.pyc", "x\n");
  tree.write("a/.git/config", "x\n");
  tree.write("a/build", "a file named build\n");
  const ToolResult top = glob(R"({"pattern": "*"})", {a});
  ASSERT_EQ(top.status, "ok");
  // README.md appears twice because readme-link.md is shown under the real path it resolves to.
  // secret-link.txt is left out since its target is outside, and build is skipped by name even
  // though it is a regular file here.
  EXPECT_EQ(top.content,
            "Glob matches for '*':\n"
            "- .gitignore -> " + a + "/.gitignore\n"
            "- README.md -> " + a + "/README.md\n"
            "- README.md -> " + a + "/README.md\n"
            "\nUse read_file with an absolute file path above when you need file contents.");
  EXPECT_EQ(top.preview, "3 files");

  const ToolResult deep = glob(R"({"pattern": "**/*"})", {a});
  EXPECT_EQ(deep.content.find("node_modules"), std::string::npos) << deep.content;
  EXPECT_EQ(deep.content.find("__pycache__"), std::string::npos);
  // The slash matters: .gitignore is a legitimate match and would trip a search for ".git" alone.
  EXPECT_EQ(deep.content.find(".git/"), std::string::npos);
  EXPECT_EQ(deep.content.find("secret"), std::string::npos);  // neither the link nor the linked directory
  EXPECT_NE(deep.content.find("- src/app.py -> " + a + "/src/app.py"), std::string::npos);

  const ToolResult none = glob(R"({"pattern": "*.rs", "path": "src"})", {a});
  EXPECT_EQ(none.content,
            "Glob matches for '*.rs':\n(no matches)\n\nUse read_file with an absolute file path above when you need "
            "file contents.");
  EXPECT_EQ(none.preview, "0 files");
  EXPECT_EQ(glob(R"({"pattern": "README.md/"})", {a}).preview, "0 files");  // a trailing "/" names directories
  EXPECT_EQ(glob(R"({"pattern": "src/app.py"})", {a}).preview, "1 files");
  // The pattern is printed in single quotes by default and in double quotes when it contains an
  // apostrophe.
  EXPECT_EQ(glob(R"({"pattern": "it's*"})", {a}).content.rfind("Glob matches for \"it's*\":", 0), 0u);
}

TEST_F(ProjectTree, GlobBudgetTruncatesAndStopsAtTheFirstFullRoot) {
  // Starting at 1000 gives all 250 names the same width, so text order equals numeric order. The
  // default budget of 200 then shows f1000 to f1199, and f1200 is the first one cut.
  for (int i = 0; i < 250; ++i) tree.write("a/many/f" + std::to_string(1000 + i) + ".txt", "x");
  const ToolResult r = glob(R"({"pattern": "many/*.txt"})", {a});
  EXPECT_EQ(r.preview, "200 files");
  EXPECT_NE(r.content.find("\n\n... truncated, showing first 200 of 250 matches\n\n"), std::string::npos);
  EXPECT_NE(r.content.find("f1000.txt"), std::string::npos);  // sorted by path text
  EXPECT_EQ(r.content.find("f1200.txt"), std::string::npos);
  // A budget of 0 is raised to 1, as with top_k, and 5000 is large enough to show everything
  // without a truncation note.
  EXPECT_EQ(glob(R"({"pattern": "many/*.txt", "max_results": 0})", {a}).preview, "1 files");
  EXPECT_EQ(glob(R"({"pattern": "many/*.txt", "max_results": 5000})", {a}).preview, "250 files");

  tree.write("b/many/g.txt", "x");
  // The first root fills the budget of 3, so b is not searched. The total therefore stays at 250
  // and does not become 251.
  const ToolResult both = glob(R"({"pattern": "many/*.txt", "max_results": 3})", {a, b});
  EXPECT_NE(both.content.find("showing first 3 of 250 matches"), std::string::npos) << both.content;
  EXPECT_EQ(both.content.find("g.txt"), std::string::npos);
  // With b first, its single file leaves room in the budget, and its entry must precede those from
  // a. Roots are listed in the order given, not merged and sorted together.
  const ToolResult spill = glob(R"({"pattern": "many/*.txt"})", {b, a});
  EXPECT_EQ(spill.content.find("- many/g.txt -> " + b + "/many/g.txt"), spill.content.find("- many/"));
}

TEST_F(ProjectTree, LsListsOneDirectoryInsideItsRoot) {
  fs::create_directories(a + "/Zeta");
  fs::create_directories(a + "/alpha");
  fs::create_directories(a + "/node_modules");
  tree.write("a/build", "a file named build\n");
  const ToolResult r = ls("{}", {a});
  ASSERT_EQ(r.status, "ok") << r.content;
  // Directories come before files, and each group is sorted without regard to case, so Zeta
  // follows src. node_modules and the two links leading outside are missing, while build is listed
  // here although glob skips it.
  EXPECT_EQ(r.content,
            "Files under " + a + " (root " + a + "):\n"
            "- alpha/ -> " + a + "/alpha/\n"
            "- src/ -> " + a + "/src/\n"
            "- Zeta/ -> " + a + "/Zeta/\n"
            "- build -> " + a + "/build\n"
            "- README.md -> " + a + "/README.md\n"
            "- README.md -> " + a + "/README.md\n"
            "\nUse read_file with an absolute file path above when you need file contents.");
  // The count covers three directories and three files, though the preview calls them all files.
  EXPECT_EQ(r.preview, "6 files");

  const ToolResult sub = ls(R"({"path": "src"})", {a});
  // The label before the arrow is relative to the project root, not to the listed directory, so it
  // can be passed back as a path.
  EXPECT_NE(sub.content.find("- src/app.py -> " + a + "/src/app.py"), std::string::npos) << sub.content;

  fs::create_directories(b + "/empty");
  // The raw literal is split to put an absolute path into the JSON. The header must name b, the
  // root that contains the directory, and not the first root.
  const ToolResult empty = ls(R"({"path": ")" + b + R"(/empty"})", {a, b});
  EXPECT_EQ(empty.content, "Files under " + b + "/empty (root " + b +
                               "):\n(empty)\n\nUse read_file with an absolute file path above when you need file "
                               "contents.");
  EXPECT_EQ(empty.preview, "0 files");

  const ToolResult limited = ls(R"({"max_results": 2})", {a});
  EXPECT_NE(limited.content.find("\n\n... truncated, showing first 2 of 6 entries\n\n"), std::string::npos);

  struct Case {
    std::string args;
    std::string content;
    std::string preview;
  };
  // Containment is checked before the entry's kind: "escape" leads to a real directory and is
  // still refused as outside. "gone" resolves inside the root, so it gets as far as the existence
  // check.
  const std::vector<Case> errors = {
      {R"({"path": "README.md"})", "not a directory: " + a + "/README.md", "not a directory"},
      {R"({"path": "gone"})", "directory not found: " + a + "/gone", "directory not found"},
      {R"({"path": "escape"})", "path is outside selected project roots: " + outside, "path outside roots"},
      {R"({"path": "/"})", "path is outside selected project roots: /", "path outside roots"},
      {R"({"max_results": []})", "max_results must be an integer", "bad max_results"},
  };
  for (const auto& c : errors) {
    const ToolResult e = ls(c.args, {a});
    EXPECT_EQ(e.status, "error") << c.args;
    EXPECT_EQ(e.content, c.content) << c.args;
    EXPECT_EQ(e.preview, c.preview) << c.args;
  }
}

TEST_F(ProjectTree, LsOfEveryRootGoesOnPastAnEmptyFirstRoot) {
  // A separate tree provides a root with no entries at all, which neither a nor b can.
  TempTree other{"kavri-ws-empty"};
  const std::string empty_root = other.root().string();
  // The empty root uses none of the budget of 1, so the listing moves on and b's only entry, lib/,
  // still fits. Each root gets its own header, and the preview adds up the entries of both: 0 + 1.
  const ToolResult r = ls(R"({"max_results": 1})", {empty_root, b});
  EXPECT_NE(r.content.find("Files under " + empty_root + " (root " + empty_root + "):\n(empty)"), std::string::npos);
  EXPECT_NE(r.content.find("Files under " + b + " (root " + b + "):\n- lib/ -> " + b + "/lib/"), std::string::npos)
      << r.content;
  EXPECT_EQ(r.preview, "1 files");
}

}  // namespace
}  // namespace kavri::workspace_tools
