// The catalog: skill roots, precedence between project, user and built-in skills,
// the skill:// handle and the skills section of the agent's system prompt.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavri/rt/digest.h"
#include "kavri/rt/fsio.h"
#include "skill_tree.h"

namespace kavri::agent_skills {
namespace {

namespace fs = std::filesystem;
using test_support::manifest;
using test_support::PLANNING_BUNDLE;
using test_support::SkillTree;
using CatalogTest = SkillTree;

const std::string ABSENT = "kavri-no-such-command-4711";
// Two unmet requirements, a command and an environment variable, as frontmatter lines. It is built
// from ABSENT, which must stay defined above it, because objects at namespace scope are
// initialized in their order within the file.
const std::string NEEDS_ABSENT = "requires:\n  bins: [" + ABSENT + "]\n  env: [KAVRI_SKILL_TEST_NEVER_SET]\n";

// Reduces each skill to a form such as "review@project", so one comparison covers the order, the
// winning name and the source.
std::vector<std::string> names_and_sources(const std::vector<AgentSkill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.name + "@" + s.source);
  return out;
}

TEST_F(CatalogTest, NoSkillAnywhereGivesAnEmptySection) {
  EXPECT_TRUE(list_agent_skills(projects()).empty());
  // Without skills the section is an empty string, with no heading or instructions left in the
  // prompt.
  EXPECT_EQ(build_agent_skills_context(projects()), "");
}

TEST_F(CatalogTest, ThePromptSectionListsCardsInPrecedenceOrder) {
  const auto review = add_skill(project_skills(), "review", manifest("review", "Review\n  code\tchanges."));
  // Three skills claim the name "review". The first project directory wins over its sibling and
  // over the user's skill, so only one card appears.
  add_skill(project_skills(), "review-copy", manifest("review", "A second skill named review."));
  add_skill(user_skills(), "review", manifest("review", "The user's review skill."));
  // The directory is called "notes" but the manifest says "note-taking". The card goes by the
  // manifest's name and reports the difference as metadata_mismatch.
  add_skill(user_skills(), "notes", manifest("note-taking", "Take notes.", NEEDS_ABSENT));
  add_skill(bundles(), PLANNING_BUNDLE, manifest("planning-with-files", "Plan with files."));
  ::unsetenv("KAVRI_SKILL_TEST_NEVER_SET");

  // The expected hash is computed from the bytes of the file, independently of the catalog, so it
  // also checks the value the card hands out for read_args.
  const std::string sha = rt::digest::sha256_hex(rt::fsio::read_file(review));
  // Filtering is off so that the unavailable note-taking skill stays in the list; the prompt
  // section shows it too, with the reasons.
  const auto skills = list_agent_skills(projects(), {.filter_unavailable = false});
  ASSERT_EQ(names_and_sources(skills),
            (std::vector<std::string>{"review@project", "note-taking@user", "planning-with-files@builtin"}));
  EXPECT_EQ(skills[0].path, review.string());
  EXPECT_EQ(skills[0].source_roots, std::vector<std::string>{project_skills().string()});
  EXPECT_EQ(skills[2].source_roots, std::vector<std::string>{bundles().string()});

  // These two hashes are taken from the listing, so for them the comparison only shows that the
  // prompt and the listing agree. The assertion on the list above guards the indexing.
  const std::string notes_sha = *skills[1].content_sha256;
  const std::string plan_sha = *skills[2].content_sha256;
  // Compared byte for byte, including the two spaces before each handle and the missing line break
  // at the end, so any change of wording in the section has to be repeated here.
  const std::string expected =
      "Kavri skills are available. Scan descriptions for the current task:\n"
      "- If a skill applies, call `read_file` with the card's `read_args` before proceeding.\n"
      "- Read one relevant skill at a time; do not read all skills at once.\n"
      "- Use the `skill://<name>` URI as the stable handle. Use `skill://<name>/<relative-path>` for files inside a "
      "skill.\n"
      "- For complex multi-step work, `planning-with-files` can organize todos, notes, and thinking. Read it only "
      "when durable planning is worth the extra turn; start code/repo investigations with evidence tools first.\n"
      "\n"
      "Available skills:\n"
      "- review: Review code changes.  `skill://review` (manifest_status=valid, verified=true) read_args={\"path\": "
      "\"skill://review\", \"expected_sha256\": \"" + sha + "\"}\n"
      "- note-taking: Take notes. (unavailable: CLI: " + ABSENT + ", ENV: KAVRI_SKILL_TEST_NEVER_SET)  "
      "`skill://note-taking` (manifest_status=metadata_mismatch, verified=false) read_args={\"path\": "
      "\"skill://note-taking\", \"expected_sha256\": \"" + notes_sha + "\"}\n"
      "- planning-with-files: Plan with files.  `skill://planning-with-files` (manifest_status=metadata_mismatch, "
      "verified=false) "
      "read_args={\"path\": \"skill://planning-with-files\", \"expected_sha256\": \"" + plan_sha + "\"}";
  EXPECT_EQ(build_agent_skills_context(projects()), expected);
}

TEST_F(CatalogTest, AnUnavailableSkillGivesWayOnlyWhenFiltered) {
  add_skill(project_skills(), "lint", manifest("lint", "Project lint.", NEEDS_ABSENT));
  add_skill(user_skills(), "lint", manifest("lint", "User lint."));
  // Filtering is the default. The project's skill is dropped before it can claim the name, which
  // lets the user's skill of the same name through.
  EXPECT_EQ(names_and_sources(list_agent_skills(projects())), std::vector<std::string>{"lint@user"});
  const auto all = list_agent_skills(projects(), {.filter_unavailable = false});
  // Unfiltered, the project's skill holds the name although it cannot run, and the user's usable
  // one is hidden.
  ASSERT_EQ(names_and_sources(all), std::vector<std::string>{"lint@project"});
  EXPECT_FALSE(all[0].available);
  EXPECT_EQ(all[0].missing_requirements,
            (std::vector<std::string>{"CLI: " + ABSENT, "ENV: KAVRI_SKILL_TEST_NEVER_SET"}));
}

TEST_F(CatalogTest, AProjectPlanningSkillReplacesTheBuiltinAndKeepsThePlanningLine) {
  add_skill(project_skills(), "planning-with-files", manifest("planning-with-files", "Our own planning."));
  add_skill(bundles(), PLANNING_BUNDLE, manifest("planning-with-files", "Plan with files."));
  EXPECT_EQ(names_and_sources(list_agent_skills(projects())),
            std::vector<std::string>{"planning-with-files@project"});
  // The planning advice goes by the name of a listed skill and not by its source, so it stays when
  // a project supplies its own version.
  EXPECT_NE(build_agent_skills_context(projects()).find("- For complex multi-step work"), std::string::npos);
}

TEST_F(CatalogTest, OnlyRealSkillDirectoriesInsideTheRootAreListed) {
  // The names are chosen to show the sort order, which goes by byte value: the dot comes before
  // upper case, and upper case before lower case. Hence .hidden, Zeta, beta.
  add_skill(project_skills(), "beta", manifest("beta", "Lower-case initial."));
  add_skill(project_skills(), "Zeta", manifest("Zeta", "Upper-case initial."));
  add_skill(project_skills(), ".hidden", manifest("hidden", "A dot directory is a skill too."));
  add_skill(project_skills(), "broken", "no frontmatter at all\n");
  // Only direct children of the skills directory are looked at, so neither a skill two levels down
  // nor the loose manifest written next may appear.
  add_skill(project_skills(), "deep/inner", manifest("inner", "Too deep."));
  write(project_skills(), "SKILL.md", manifest("loose", "Directly in the skills directory."));
  fs::create_directories(project_skills() / "dir-manifest" / "SKILL.md");  // not a regular file
  // Links: to a skill outside the skills directory, to a sibling skill, and a
  // manifest link that leads out.
  add_skill(root_ / "elsewhere", "outside", manifest("outside", "Outside the root."));
  fs::create_directory_symlink(root_ / "elsewhere" / "outside", project_skills() / "outside");
  // The sibling link leads to a skill that is already listed, so following it could only produce a
  // duplicate.
  fs::create_directory_symlink(project_skills() / "beta", project_skills() / "beta-again");
  fs::create_directories(project_skills() / "leak");
  // Here the directory is real and lies inside the root; only the manifest is a link. Checking the
  // directory alone would let this one in.
  fs::create_symlink(root_ / "elsewhere" / "outside" / "SKILL.md", project_skills() / "leak" / "SKILL.md");
  // An invalid manifest claims no name: the user's valid "broken" is listed.
  add_skill(user_skills(), "broken", manifest("broken", "The valid one."));

  const auto skills = list_agent_skills(projects());
  std::vector<std::string> paths;
  // Paths are made relative to the temporary root, so the expected values do not depend on where
  // it was created.
  for (const auto& s : skills) paths.push_back(fs::relative(s.path, root_).string());
  EXPECT_EQ(paths, (std::vector<std::string>{"project/.kavri/skills/.hidden/SKILL.md",
                                             "project/.kavri/skills/Zeta/SKILL.md",
                                             "project/.kavri/skills/beta/SKILL.md",
                                             "home/.kavrirc/skills/broken/SKILL.md"}));
}

TEST_F(CatalogTest, RootsCollapseDuplicatesAndLinksAndTheUserRootJoinsLast) {
  fs::create_directory_symlink(root_ / "project", root_ / "project-link");
  // Three spellings of one directory: plain, through a link, and with a ".." component. They must
  // give a single project root, or its skills would be scanned three times.
  const std::vector<std::string> twice = {(root_ / "project").string(), (root_ / "project-link").string(),
                                          (root_ / "project" / "sub" / "..").string()};
  EXPECT_EQ(detail::skill_roots(twice),
            (std::vector<detail::SkillRoot>{{"project", project_skills().string()}, {"user", user_skills().string()}}));

  // A project whose skills directory links to the user's yields the project root only.
  fs::create_directories(root_ / "linked" / ".kavri");
  fs::create_directories(user_skills());
  fs::create_directory_symlink(user_skills(), root_ / "linked" / ".kavri" / "skills");
  add_skill(user_skills(), "shared", manifest("shared", "Shared."));
  const std::vector<std::string> linked = {(root_ / "linked").string()};
  // The project's link resolves to the user's directory, so both roots have the same path. The
  // project root comes first and is kept, and the user root is dropped as a duplicate.
  EXPECT_EQ(detail::skill_roots(linked), (std::vector<detail::SkillRoot>{{"project", user_skills().string()}}));
  // The label follows the root that was kept: the same file counts as a project skill here.
  EXPECT_EQ(names_and_sources(list_agent_skills(linked)), std::vector<std::string>{"shared@project"});
}

TEST(SkillUriTest, QuotesNamesAndPaths) {
  EXPECT_EQ(skill_uri("review"), "skill://review");
  EXPECT_EQ(skill_uri("review", "references/checklist.md"), "skill://review/references/checklist.md");
  // In the relative path the slash, "@", ":" and "~" stay readable, while a space becomes %20.
  EXPECT_EQ(skill_uri("my skill", "a b/c@d:e~f.md"), "skill://my%20skill/a%20b/c@d:e~f.md");
  // A slash inside a name is escaped, as it would otherwise read as the start of a relative path.
  // An empty relative path adds no trailing slash.
  EXPECT_EQ(skill_uri("a/b", ""), "skill://a%2Fb");
  // Text outside ASCII is escaped byte by byte in its UTF-8 form, here the two bytes C3 and A9.
  EXPECT_EQ(skill_uri("caf\xC3\xA9"), "skill://caf%C3%A9");
}

}  // namespace
}  // namespace kavri::agent_skills
