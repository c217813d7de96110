/*
 * Checks the installers that place skills and rules into the directories of the various host
 * tools, along with the Cursor uninstaller and the install dispatcher. Each test lays out the
 * bundles it needs as a checkout, calls installers on a home path inside the fixture's tree, and
 * compares the returned report and the files on disk. Together the tests fix four rules: a dry run
 * writes nothing, a repeated install leaves every file untouched, a user's own files survive, and
 * a failure keeps what was installed before it. Reports are matched as whole strings, so their
 * wording and path order are part of the contract.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/skill/skill_fixture.h"
#include "kavri/config/skill/skill.h"
#include "kavri/rt/errors.h"
#include "scoped_env.h"
#include "test_files.h"

namespace kavri::skill {
namespace {

namespace fs = std::filesystem;
using test_support::read_all;
using testing::BundleFixture;

// Every path below `root`, sorted, as relative texts.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  // A missing root gives the same empty list as an empty directory, and it keeps the iterator from
  // throwing.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path().lexically_relative(root));
  std::sort(out.begin(), out.end());
  return out;
}

// Adds a home path and a full set of bundles to the fixture. Tests about missing bundles skip
// ship_all_bundles and lay out just the ones they want present.
class Installers : public BundleFixture {
 protected:
  std::string home() const { return tree.path("home"); }
  // Each file has its own short content, so a test can tell from the installed bytes which bundle
  // they came from. Only the kavri bundle has a second file, which shows whether an installer
  // copies the whole bundle or just its manifest.
  void ship_all_bundles() const {
    checkout("kavri", "SKILL.md", "search skill\n");
    checkout("kavri", "references/a.md", "ref\n");
    checkout("kavri-agents-md", "AGENTS.md", "# R\n\nroute\n");
    checkout("kavri-chrome-site", "SKILL.md", "site\n");
    checkout("kavri-explorer", "SKILL.md", "explorer\n");
    checkout("planning-with-files", "SKILL.md", "plan\n");
  }
};

TEST_F(Installers, DryRunsNameTheirPathsAndTouchNothingEvenWithoutBundles) {
  fs::create_directories(home());
  const std::string h = home();
  EXPECT_EQ(install_claude_code(h, true), "Would write Claude skill bundle to " + h + "/.claude/skills/kavri");
  EXPECT_EQ(install_codebuddy_skill(h, true), "Would write CodeBuddy skill bundle to " + h + "/.codebuddy/skills/kavri");
  // The last argument asks for the explorer skill as well, which adds the third path.
  EXPECT_EQ(install_codex_skill(h, true, true), "Would write Codex skill bundles to:\n  " + h +
                                                    "/.codex/skills/kavri\n  " + h + "/.codex/skills/kavri-chrome-site\n  " +
                                                    h + "/.codex/skills/kavri-explorer");
  EXPECT_EQ(install_openclaw(h, true), "Would write:\n  " + h + "/.openclaw/workspace/skills/kavri/SKILL.md\n  " + h +
                                           "/.openclaw/workspace/.rgignore");
  EXPECT_EQ(install_cursor_skill(h, true), "Would write Cursor rule to " + h + "/.cursor/rules/kavri-search.mdc");
  EXPECT_EQ(install_default_agent_skills(fs::path(h) / ".kavrirc", true),
            "Would write default agent skills to " + h + "/.kavrirc/skills/planning-with-files/SKILL.md");
  EXPECT_EQ(install_agentskills(h + "/out", true), "Would write to " + h + "/out/kavri/SKILL.md");
  // With no output directory this returns the skill text itself instead of a report, dry run or
  // not. No bundle is laid out here, so that text is the generated fallback.
  EXPECT_EQ(install_agentskills("", true), generate_claude_skill());
  EXPECT_EQ(install_agentskills(), generate_claude_skill());
  EXPECT_TRUE(tree_of(home()).empty());
}

TEST_F(Installers, HostSkillDirectoriesAreRefreshedAndASecondRunIsANoOp) {
  ship_all_bundles();
  const std::string h = home();
  tree.write("home/.claude/skills/kavri/mine.md", "user file");
  EXPECT_EQ(install_claude_code(h), "Installed Claude skill to:\n  " + h + "/.claude/skills/kavri/SKILL.md");
  EXPECT_EQ(install_codebuddy_skill(h), "Installed CodeBuddy skill to:\n  " + h + "/.codebuddy/skills/kavri/SKILL.md");
  EXPECT_EQ(install_codex_skill(h, false, true),
            "Installed Codex skills to:\n  " + h + "/.codex/skills/kavri/SKILL.md\n  " + h +
                "/.codex/skills/kavri-chrome-site/SKILL.md\n  " + h + "/.codex/skills/kavri-explorer/SKILL.md");
  // Takes the .kavrirc directory itself, not the home directory that the Claude and Codex
  // installers take.
  EXPECT_EQ(install_default_agent_skills(fs::path(h) / ".kavrirc"),
            "Installed or refreshed default agent skills to:\n  " + h + "/.kavrirc/skills/planning-with-files/SKILL.md");
  EXPECT_EQ(install_cursor_skill(h + "/proj"), "Installed Cursor rule to " + h + "/proj/.cursor/rules/kavri-search.mdc");
  EXPECT_EQ(install_openclaw(h), "Installed:\n  " + h + "/.openclaw/workspace/skills/kavri/SKILL.md\n  " + h +
                                     "/.openclaw/workspace/.rgignore");
  EXPECT_EQ(install_agentskills(h + "/generic"), "Written to:\n  " + h + "/generic/kavri/SKILL.md");

  EXPECT_EQ(read_all(h + "/.claude/skills/kavri/mine.md"), "user file");
  EXPECT_EQ(read_all(h + "/.claude/skills/kavri/references/a.md"), "ref\n");
  EXPECT_EQ(read_all(h + "/.codex/skills/kavri-chrome-site/SKILL.md"), "site\n");
  // The rule file is the fixed frontmatter followed directly by the text of AGENTS.md, with no
  // separator added.
  EXPECT_EQ(read_all(h + "/proj/.cursor/rules/kavri-search.mdc"), std::string(CURSOR_RULE_FRONTMATTER) + "# R\n\nroute\n");
  EXPECT_EQ(read_all(h + "/.openclaw/workspace/skills/kavri/SKILL.md"), "search skill\n");
  // Only the manifest is installed for this host; references/a.md, which the Claude install above
  // did copy, is left out.
  EXPECT_EQ(tree_of(h + "/.openclaw/workspace/skills/kavri"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(read_all(h + "/.openclaw/workspace/.rgignore"), "# kavri: exclude non-searchable dirs\nskills/\ncanvas/\n");

  // Every file keeps its inode and times through a second run of every installer.
  std::vector<std::pair<std::string, struct stat>> before;
  // Directories are recorded too, so the comparison also catches an entry that is created or
  // removed inside one, since that changes the directory's modification time.
  for (const auto& e : fs::recursive_directory_iterator(h)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    before.emplace_back(e.path().string(), st);
  }
  install_claude_code(h);
  install_codebuddy_skill(h);
  install_codex_skill(h, false, true);
  install_default_agent_skills(fs::path(h) / ".kavrirc");
  install_cursor_skill(h + "/proj");
  install_openclaw(h);
  install_agentskills(h + "/generic");
  // Each path found now must have been there before, and the totals must agree, so together the
  // checks prove that no entry was added or lost.
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(h)) {
    ++count;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const auto it = std::find_if(before.begin(), before.end(), [&](const auto& b) { return b.first == e.path().string(); });
    // Must be the fatal form, because the lines below dereference the iterator.
    ASSERT_NE(it, before.end()) << e.path();
    EXPECT_EQ(st.st_ino, it->second.st_ino) << e.path();
    // The nanoseconds matter because both runs can fall within the same second, where the seconds
    // alone would hide a rewrite.
    EXPECT_EQ(st.st_mtim.tv_nsec, it->second.st_mtim.tv_nsec) << e.path();
    EXPECT_EQ(st.st_mtim.tv_sec, it->second.st_mtim.tv_sec) << e.path();
  }
  EXPECT_EQ(count, before.size());
}

TEST_F(Installers, UserFilesAndLinksAreLeftAsTheyAre) {
  ship_all_bundles();
  const std::string h = home();
  // A user's ignore file of any content stays byte for byte, and so does a link in its place.
  tree.write("home/.openclaw/workspace/.rgignore", "mine\r\nonly");
  install_openclaw(h);
  EXPECT_EQ(read_all(h + "/.openclaw/workspace/.rgignore"), "mine\r\nonly");
  // A Cursor rule that is a link to a file elsewhere is replaced, the file elsewhere kept.
  const std::string elsewhere = tree.write("elsewhere/rule.mdc", "someone else's rule");
  fs::create_directories(h + "/p/.cursor/rules");
  fs::create_symlink(elsewhere, h + "/p/.cursor/rules/kavri-search.mdc");
  // Writing through the link would have changed the file elsewhere, so the link has to be replaced
  // by a file of its own.
  install_cursor_skill(h + "/p");
  EXPECT_FALSE(fs::is_symlink(h + "/p/.cursor/rules/kavri-search.mdc"));
  EXPECT_EQ(read_all(elsewhere), "someone else's rule");

  EXPECT_EQ(uninstall_cursor_skill(h + "/p", true), "Would remove Cursor rule at " + h + "/p/.cursor/rules/kavri-search.mdc");
  EXPECT_TRUE(fs::exists(h + "/p/.cursor/rules/kavri-search.mdc"));
  EXPECT_EQ(uninstall_cursor_skill(h + "/p"), "Removed Cursor rule at " + h + "/p/.cursor/rules/kavri-search.mdc");
  // Uninstalling takes away the rule file but leaves its directory, which may hold other rules.
  EXPECT_TRUE(fs::is_directory(h + "/p/.cursor/rules"));
  // Removing a rule that is already gone is reported, not thrown, and the real run and the dry run
  // give the same text.
  for (const bool dry_run : {false, true}) {
    EXPECT_EQ(uninstall_cursor_skill(h + "/p", dry_run),
              "No Cursor rule to remove (not found: " + h + "/p/.cursor/rules/kavri-search.mdc)");
  }
}

// The Codex bundles go in the order kavri, kavri-chrome-site, kavri-explorer. Each throw comes
// from the first one missing, and the skills installed before it stay in place because nothing is
// rolled back.
TEST_F(Installers, MissingBundlesFailAfterWhatCameBefore) {
  checkout("kavri", "SKILL.md", "search skill\n");
  const std::string h = home();
  EXPECT_THROW(install_codex_skill(h), rt::FileNotFoundError);
  EXPECT_EQ(read_all(h + "/.codex/skills/kavri/SKILL.md"), "search skill\n");
  checkout("kavri-chrome-site", "SKILL.md", "site\n");
  // The explorer skill has to be requested here: with kavri-chrome-site now present, the default
  // call would find all it needs.
  EXPECT_THROW(install_codex_skill(h, false, true), rt::FileNotFoundError);
  EXPECT_EQ(read_all(h + "/.codex/skills/kavri-chrome-site/SKILL.md"), "site\n");
  EXPECT_THROW(install_default_agent_skills(fs::path(h) / ".kavrirc"), rt::FileNotFoundError);
  // The Cursor rule is built from the kavri-agents-md bundle, which has no generated fallback,
  // unlike the search skill.
  EXPECT_THROW(install_cursor_skill(h), rt::FileNotFoundError);
}

TEST_F(Installers, DispatchByTarget) {
  ship_all_bundles();
  const std::string h = home();
  // Calls given no home directory, or an empty one, take it from HOME, so this keeps them inside
  // the test's tree.
  kavri::testing::ScopedEnv env("HOME", h);
  // With no arguments the target is Claude.
  EXPECT_EQ(install(), "Installed Claude skill to:\n  " + h + "/.claude/skills/kavri/SKILL.md");
  EXPECT_EQ(install_openclaw(""), "Installed:\n  " + h + "/.openclaw/workspace/skills/kavri/SKILL.md\n  " + h +
                                      "/.openclaw/workspace/.rgignore");
  // The explorer skill is never installed through the dispatcher; other options are dropped.
  EXPECT_EQ(install("codex", "user", false, {{"home_dir", h + "/other"}, {"include_explorer", "true"}}),
            "Installed Codex skills to:\n  " + h + "/other/.codex/skills/kavri/SKILL.md\n  " + h +
                "/other/.codex/skills/kavri-chrome-site/SKILL.md");
  EXPECT_EQ(install("agentskills", "user", true, {{"output_dir", h + "/g"}}), "Would write to " + h + "/g/kavri/SKILL.md");
  // Returns the text of the laid-out SKILL.md, since a bundle exists here; the generated text
  // appears only without one.
  EXPECT_EQ(install("agentskills"), "search skill\n");
  try {
    // Target names are case-sensitive, so "Claude" is unknown although "claude" works.
    install("Claude");
    // Reached only if the call did not throw; without it a missing exception would pass unnoticed.
    ADD_FAILURE();
  } catch (const rt::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown install target: 'Claude'");
  }
  try {
    // The Claude target rejects an option it does not know, while the Codex call above silently
    // drops the same key. The difference is intended behaviour that callers of the dispatcher can
    // see.
    install("claude", "user", false, {{"include_explorer", "true"}});
    ADD_FAILURE();
  } catch (const rt::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "install_claude_code() got an unexpected keyword argument 'include_explorer'");
  }
  EXPECT_FALSE(fs::exists(h + "/.codex/skills/kavri-explorer"));
}

}  // namespace
}  // namespace kavri::skill
