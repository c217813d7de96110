// The project context of a search target, over real context files: the key forms,
// the parser, the leaf-first budget in characters, the upward walk and its `.git`
// boundary, and resolution of a target end to end (scopes, digest, edits, bad files).
#include "kavri/store/project_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kavri/rt/digest.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/text.h"
#include "test_files.h"

namespace kavri::project_context {
namespace {

namespace fs = std::filesystem;
namespace ts = kavri::test_support;

// ASCII only, so n is both the byte count and the character count. The budget tests can then give
// part lengths as plain numbers.
std::string x(std::size_t n) { return std::string(n, 'x'); }

TEST(ProjectContextKeys, SectionKeysPathTextAndScopes) {
  // The trailing slash has to survive normalization, because it is what tells a directory key
  // ("src/") from a file key ("src"). Leading "./" and "/" go, backslashes become slashes, and
  // text with nothing left becomes "." for the root. ".." is kept unresolved, and so is a space
  // inside a name.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"src/", "src/"},     {"src", "src"},   {"./src/", "src/"},  {"/src/", "src/"}, {"src\\", "src/"},
      {"src//lib/./x.py", "src/lib/x.py"},     {".", "."},         {"/", "."},        {"./", "."},
      {"//", "."},          {".//", "."},     {"a/./", "a/"},      {"a/../b/", "a/../b/"},
      {"docs /", "docs /"}};
  for (const auto& [text, key] : keys) EXPECT_EQ(normalize_section_key(text), key) << text;

  // Path text, unlike a section key, loses its trailing slash, so "./src/lib/" gives "src/lib". An
  // absent or blank path means the root.
  const std::vector<std::pair<std::optional<std::string>, std::string>> paths = {
      {std::nullopt, "."}, {"", "."},         {"  ", "."},          {"./src/lib/", "src/lib"},
      {"\\src\\x.py", "src/x.py"},            {"///a", "a"},        {"././a", "a"},
      {"a/./b//c/", "a/b/c"},                 {"src/.", "src"},     {"../x", "../x"}};
  for (const auto& [text, normal] : paths) EXPECT_EQ(normalize_path_text(text), normal) << text.value_or("<none>");

  using Keys = std::vector<std::string>;
  // Scope "all" ignores the path and yields the root alone.
  EXPECT_EQ(ancestor_scope_keys("deep/path", "all"), Keys{"."});
  // Keys run from the root down to the target, one per path component. Directories carry a
  // trailing slash so that they match section keys; in the "file" form the last component has
  // none.
  EXPECT_EQ(ancestor_scope_keys("src/lib", "dir"), (Keys{".", "src/", "src/lib/"}));
  EXPECT_EQ(ancestor_scope_keys("./a//b/", "dir"), (Keys{".", "a/", "a/b/"}));
  EXPECT_EQ(ancestor_scope_keys("src/lib/x.py", "file"), (Keys{".", "src/", "src/lib/", "src/lib/x.py"}));
  EXPECT_EQ(ancestor_scope_keys("x.py", "file"), (Keys{".", "x.py"}));
  for (const char* root : {"", ".", "/", "./"}) {
    // A root path yields "." once, even as a "file", so the root is not listed a second time as
    // its own leaf.
    EXPECT_EQ(ancestor_scope_keys(root, "dir"), Keys{"."});
    EXPECT_EQ(ancestor_scope_keys(root, "file"), Keys{"."});
  }
  EXPECT_EQ(ancestor_scope_keys(".", "bogus"), Keys{"."});  // the root is tested before the type
  try {
    ancestor_scope_keys("src", "bogus");
    FAIL() << "an invalid scope type was accepted";
  } catch (const rt::ValueError& e) {
    EXPECT_STREQ(e.what(), "Invalid scope_type: 'bogus'");
  }
}

TEST(ProjectContextParse, HeadingsSectionsAndBodyLines) {
  // A heading is one "#", a space and a path, and it may be indented. "## ..." and a bare "#"
  // therefore stay in the body of src/. The "src\" heading normalizes to "src/" and its text joins
  // the earlier section after a newline. "# empty/" has no text and leaves no entry.
  const ParsedContext parsed = parse_context_sections(
      "  Payments service.\n\n# src/\nCore code.\n## not a heading\n#\n   # ./docs\nGuide.\n# src\\\nMore core.\n"
      "# empty/\n\n# .\nRoot note.\n");
  EXPECT_EQ(parsed.global_text, "Payments service.");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"src/", "Core code.\n## not a heading\n#\nMore core."}, {"docs", "Guide."}, {".", "Root note."}};
  // The comparison is ordered: sections stand in order of first appearance, and a repeated heading
  // does not move its section.
  EXPECT_EQ(parsed.scoped, expected);
  // A "# ." section is kept among the scoped entries, and this call appends it to the global text
  // after a blank line.
  EXPECT_EQ(root_part_text(parsed.global_text, parsed), "Payments service.\n\nRoot note.");
  EXPECT_EQ(parse_context_sections(""), ParsedContext{});
}

// Part lengths after the budget, for parts of the given lengths ("." first for a root part).
std::vector<std::pair<std::string, std::size_t>> budgeted(const std::vector<std::pair<std::string, std::size_t>>& in,
                                                          std::int64_t budget) {
  std::vector<ScopedDomainPart> parts;
  for (const auto& [path, n] : in) parts.emplace_back(path, x(n));
  std::vector<std::pair<std::string, std::size_t>> out;
  for (const ScopedDomainPart& part : apply_leaf_first_budget(parts, budget)) {
    // Measured in code points, the unit the budget is spent in.
    out.emplace_back(part.path, rt::text::cp_len(part.text));
  }
  return out;
}

TEST(ProjectContextBudget, LeafFirstWithARootReserve) {
  using Lengths = std::vector<std::pair<std::string, std::size_t>>;
  struct Case {
    Lengths parts;
    std::int64_t budget;
    Lengths kept;
  };
  // The lengths follow a root reserve of min(root length, 200, budget / 3), with two characters
  // for each blank-line separator. First case: the reserve is 200, the leaf is cut to 1800, src/
  // no longer fits, and the root gets 2000 - 1800 - 2 = 198. With a budget of 400 the reserve is
  // 133, so the leaf may take 267 and the root gets 131.
  const std::vector<Case> cases = {
      {{{".", 1500}, {"src/", 300}, {"src/app/", 2500}}, 2000, {{".", 198}, {"src/app/", 1800}}},
      {{{".", 100}, {"src/", 1000}, {"src/app/", 900}}, 2000, {{".", 100}, {"src/app/", 900}}},
      {{{".", 100}, {"src/", 300}, {"src/app/", 900}}, 2000, {{".", 100}, {"src/", 300}, {"src/app/", 900}}},
      {{{".", 1500}, {"src/", 300}, {"src/app/main.py", 400}}, 2000, {{".", 1296}, {"src/", 300}, {"src/app/main.py", 400}}},
      {{{".", 1500}, {"src/", 300}, {"src/app/main.py", 400}}, 400, {{".", 131}, {"src/app/main.py", 267}}},
      {{{"src/", 300}, {"src/app/", 2500}}, 2000, {{"src/app/", 2000}}},
      {{{".", 5000}}, 2000, {{".", 2000}}},
      {{{".", 50}, {"src/", 1960}}, 2000, {{".", 48}, {"src/", 1950}}},
      {{{".", 150}, {"a/", 300}, {"a/b/", 400}}, 2000, {{".", 150}, {"a/", 300}, {"a/b/", 400}}},
      {{{"a/", 100}, {"a/b/", 900}, {"a/b/c/", 300}}, 1000, {{"a/b/c/", 300}}},
      {{{".", 10}, {"a/", 10}}, 2, {{"a/", 2}}},  // below 3 the reserve is 0
      {{{".", 100}, {"a/", 100}}, 0, {}},
      {{{".", 100}, {"a/", 100}}, -5, {}},
  };
  // Only the leaf and the root are ever cut; a part between them fits whole or is dropped. The
  // first that does not fit also ends the climb: with 100, 900 and 300 in 1000, a/b/ would need
  // 300 + 2 + 900 = 1202, and a/ is left out although it would fit.
  for (const Case& c : cases) {
    EXPECT_EQ(budgeted(c.parts, c.budget), c.kept) << "budget " << c.budget << ", first " << c.parts.front().first;
  }
  // A whitespace-only leaf is skipped, and the part above it is never cut.
  EXPECT_TRUE(budget_specific_parts({ScopedDomainPart("a/", x(50)), ScopedDomainPart("a/b/", "   ")}, 10).empty());
  // Characters, not bytes; a cut drops the whitespace it ends in.
  const std::string accents = rt::text::replace(x(3000), "x", "\xC3\xA9");
  // Each accented letter takes two bytes, so a byte-based cut would keep only 1000 of them.
  EXPECT_EQ(rt::text::cp_len(truncate_text(accents, 2000)), 2000u);
  EXPECT_EQ(truncate_text("  abc   def  ", 5), "abc");
  EXPECT_EQ(join_parts({ScopedDomainPart(".", " a "), ScopedDomainPart("b/", "  "), ScopedDomainPart("c", "c")}),
            "a\n\nc");
  // No text at all is nullopt, not an empty string.
  EXPECT_EQ(join_parts({ScopedDomainPart(".", " ")}), std::nullopt);
}

class ProjectContextFiles : public ::testing::Test {
 protected:
  ts::TempTree tree_{"kavri-project-context"};
  void SetUp() override { fs::create_directories(tree_.root() / ".git"); }  // no context leaks in from above
  std::string context(const std::string& project, const std::string& text) {
    return tree_.write(project + "/.kavri/context.txt", text);
  }
};

TEST_F(ProjectContextFiles, TheWalkStopsAtTheRepositoryBoundary) {
  context("repo", "Repo context.");
  tree_.write("repo/src/main.py", "print()\n");
  fs::create_directories(tree_.root() / "repo" / ".git");
  const fs::path repo = tree_.root() / "repo";
  EXPECT_EQ(find_project_context_root(repo / "src" / "main.py"), repo);  // a file starts at its directory
  EXPECT_EQ(find_project_context_root(repo / "missing" / "deeper"), repo);
  // The context file has to be looked for before the boundary is tested, or a repository's own top
  // directory would never be found.
  EXPECT_EQ(find_project_context_root(repo), repo);  // found beside its own .git

  // A repository inside it without a context file of its own gets none.
  tree_.write("repo/vendor/lib/.git", "gitdir: elsewhere\n");  // a .git file bounds like a directory
  tree_.write("repo/vendor/lib/a.c", "int a;\n");
  EXPECT_EQ(find_project_context_root(repo / "vendor" / "lib" / "a.c"), std::nullopt);
  // Here even the root is unset, unlike a context file that was found but has no text for the
  // target.
  EXPECT_EQ(load_project_context_for_path((repo / "vendor" / "lib").string()), ContextResolution{});

  // A directory of that name is not a context file.
  fs::create_directories(tree_.root() / "other" / ".kavri" / "context.txt");
  // The walk goes on upward past it and ends at the .git of the temporary tree.
  EXPECT_EQ(find_project_context_root(tree_.root() / "other"), std::nullopt);

  // Through a link, the real path decides.
  fs::create_symlink(repo / "src", tree_.root() / "link");
  // Judged by its own location, the link lies in the temporary tree's root, which has no context
  // file.
  EXPECT_EQ(find_project_context_root(tree_.root() / "link"), repo);
}

TEST_F(ProjectContextFiles, ATargetGetsItsScopesTextAndDigest) {
  context("proj", "Payments service.\n\n# src/\nCore code.\n\n# src/app/\nThe web app.\n\n# src/app/main.py\n"
                  "The entry point.\n\n# docs/\nUser guides.\n");
  tree_.write("proj/src/app/main.py", "print()\n");
  const fs::path root = tree_.root() / "proj";

  const ContextResolution file = load_project_context_for_path((root / "src/app/main.py").string());
  EXPECT_EQ(file.text, "Payments service.\n\nCore code.\n\nThe web app.\n\nThe entry point.");
  EXPECT_EQ(file.scopes, (std::vector<std::string>{".", "src/", "src/app/", "src/app/main.py"}));
  // The digest covers the assembled text after the budget, not the context file, so targets that
  // receive different text have different digests.
  EXPECT_EQ(file.digest, rt::digest::sha1_hex(*file.text));
  EXPECT_EQ(file.root, root);

  const ContextResolution dir = load_project_context_for_path((root / "src/app").string());
  EXPECT_EQ(dir.scopes, (std::vector<std::string>{".", "src/", "src/app/"}));
  EXPECT_NE(dir.digest, file.digest);
  EXPECT_EQ(load_project_context_for_path(root.string()).scopes, std::vector<std::string>{"."});
  // A target that does not exist is scoped as a directory.
  EXPECT_EQ(context_scope_for_path(root.string(), (root / "not/there").string()),
            (std::pair<std::string, std::string>{"not/there", "dir"}));
  // A target outside the given root has no relative scope and is an error.
  EXPECT_THROW(context_scope_for_path((root / "src").string(), (root / "docs").string()), rt::ValueError);

  // The budget reaches the digest: a short preview is another text.
  const ContextResolution preview = load_project_context_for_path((root / "src/app/main.py").string(), 30);
  EXPECT_EQ(preview.scopes, (std::vector<std::string>{".", "src/app/main.py"}));
  // Of 30 characters the root reserves min(17, 200, 10) = 10, leaving 20. The leaf takes 16, and
  // "The web app." would bring that to 30, so the climb stops. The root text is cut to 30 - 16 - 2
  // = 12.
  EXPECT_EQ(preview.text, "Payments ser\n\nThe entry point.");
  EXPECT_NE(preview.digest, file.digest);
  // With no budget the root is still reported; text, scopes and digest are empty.
  EXPECT_EQ(load_project_context_for_path(root.string(), 0),
            (ContextResolution{std::nullopt, {}, std::nullopt, root}));

  // An edit is seen by the next call.
  context("proj", "Billing service.\n");
  const ContextResolution edited = load_project_context_for_path((root / "src/app/main.py").string());
  EXPECT_EQ(edited.text, "Billing service.");
  EXPECT_EQ(edited.scopes, std::vector<std::string>{"."});
}

TEST_F(ProjectContextFiles, EmptyForeignAndUndecodableFilesGiveNoText) {
  const fs::path root = tree_.root() / "proj";
  // The context file was found, so the root is set, but nothing in it applies.
  const ContextResolution none{std::nullopt, {}, std::nullopt, root};
  context("proj", "# elsewhere/\nOnly for another directory.\n");
  fs::create_directories(root / "src");
  EXPECT_EQ(load_project_context_for_path((root / "src").string()), none);
  context("proj", "");
  EXPECT_EQ(load_project_context_for_path(root.string()), none);
  // 0xE9 followed by a space is not valid UTF-8. Such a file counts as empty instead of raising an
  // error.
  context("proj", "Caf\xE9 menu, not UTF-8.\n");
  EXPECT_EQ(load_project_context_for_path(root.string()), none);
  EXPECT_EQ(load_raw_sections(root.string()), ParsedContext{});
  // The CRLF line ends must also come out as plain newlines, in the headings as well as in the
  // joined text.
  context("proj", "Caf\xC3\xA9 menu.\r\n\r\n# src/\r\nKitchen.\r\n");  // read again once it decodes
  EXPECT_EQ(load_project_context_for_path((root / "src").string()).text, "Caf\xC3\xA9 menu.\n\nKitchen.");
}

}  // namespace
}  // namespace kavri::project_context
