// Built-in skills: the packaged planning skill as a catalog entry, behind every
// project and user skill.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kavri/rt/text.h"
#include "skill_tree.h"

namespace kavri::agent_skills {
namespace {

namespace fs = std::filesystem;
using test_support::manifest;
using test_support::PLANNING_BUNDLE;
using test_support::SkillTree;
using BuiltinTest = SkillTree;

// The skill's name, as opposed to PLANNING_BUNDLE, the name of the packaged directory that holds
// it.
const std::string PLANNING = "planning-with-files";

TEST_F(BuiltinTest, AMissingOrInvalidBundleGivesNoBuiltinAndNoError) {
  EXPECT_FALSE(detail::load_builtin_agent_skill(PLANNING));  // not packaged
  fs::create_directories(bundles() / PLANNING_BUNDLE);
  EXPECT_FALSE(detail::load_builtin_agent_skill(PLANNING));  // no SKILL.md
  // The list opened in the frontmatter is never closed, so the manifest does not parse. The file
  // exists now, which sets this case apart from the one before.
  add_skill(bundles(), PLANNING_BUNDLE, "---\nname: [unclosed\n");
  EXPECT_FALSE(detail::load_builtin_agent_skill(PLANNING));  // invalid
  EXPECT_TRUE(detail::load_builtin_agent_skills().empty());
}

TEST_F(BuiltinTest, OnlyTheTablesNamesLoadFromEitherBundleLocation) {
  // Both directories hold a well-formed manifest, one under the bare name and one under the
  // prefixed name, so the refusal can only come from the table of built-in names.
  add_skill(bundles(), "planning", manifest("planning", "Not a built-in."));
  add_skill(bundles(), "skill-planning", manifest("planning", "Not a built-in."));
  EXPECT_FALSE(detail::load_builtin_agent_skill("planning"));
  EXPECT_EQ(detail::builtin_skill_names(), std::vector<std::string>{PLANNING});

  // From a source checkout the bundle sits in skills/<name>/; the packaged data
  // directory wins when both hold it.
  const auto checkout = add_skill(root_ / "checkout" / "skills", PLANNING, manifest(PLANNING, "From the checkout."));
  // The data directory is searched as well but has no planning bundle yet, so the lookup falls
  // through to the checkout.
  skill::set_bundle_locations_for_testing(skill::BundleLocations{{root_ / "data"}, root_ / "checkout"});
  auto loaded = detail::load_builtin_agent_skill(PLANNING);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->skill.path, checkout.string());
  EXPECT_EQ(loaded->skill.manifest_status, "valid");  // the checkout's directory bears the skill's name
  // Now both locations hold the skill, and the returned path shows which one won.
  const auto packaged = add_skill(bundles(), PLANNING_BUNDLE, manifest(PLANNING, "Packaged."));
  loaded = detail::load_builtin_agent_skill(PLANNING);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->skill.path, packaged.string());
}

TEST_F(BuiltinTest, TheProgramsOwnPlanningBundleLoads) {
  // Dropping the override sends the lookup to the real bundle instead of the fixture's tree.
  skill::set_bundle_locations_for_testing(std::nullopt);  // the bundle this build ships
  const auto loaded = detail::load_builtin_agent_skill(PLANNING);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->skill.name, PLANNING);
  EXPECT_EQ(loaded->skill.source, "builtin");
  // Only "invalid" is ruled out, because the status depends on where the bundle is found: "valid"
  // in a checkout directory named after the skill, "metadata_mismatch" in the packaged one.
  EXPECT_NE(loaded->skill.manifest_status, "invalid");
  EXPECT_TRUE(loaded->skill.available);
}

TEST_F(BuiltinTest, LoadsAsABuiltinEntryWithItsTextBounded) {
  // The body is longer than the largest bound used below, so each bound really cuts. The line
  // break, spaces and tab in the description must collapse to single spaces.
  const std::string text = manifest(PLANNING, "Plan\n  with\tfiles.") + std::string(150000, 'x');
  const auto file = add_skill(bundles(), PLANNING_BUNDLE, text);
  // Without a bound the text comes back whole, although it is longer than the 100000 that caps an
  // explicit bound.
  const auto whole = detail::load_builtin_agent_skill(PLANNING);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->text, text);
  const AgentSkill& skill = whole->skill;
  EXPECT_EQ(skill.name, PLANNING);
  EXPECT_EQ(skill.path, file.string());
  EXPECT_EQ(skill.description, "Plan with files.");
  EXPECT_EQ(skill.source, "builtin");
  EXPECT_TRUE(skill.available);
  // The packaged directory is named "skill-planning-with-files", not after the
  // skill: the parser marks such a manifest unverified, and the card says so.
  EXPECT_EQ(skill.manifest_status, "metadata_mismatch");
  EXPECT_FALSE(skill.verified);
  // The source root is the directory that contains the bundle, not the bundle's own directory.
  EXPECT_EQ(skill.source_roots, std::vector<std::string>{bundles().string()});
  ASSERT_TRUE(skill.content_sha256);

  // Bounds are clamped to the range 1 to 100000: 0 and -3 become 1, 10 stays, and 250000 becomes
  // 100000. The length is measured in code points, not bytes.
  for (const auto& [bound, expected] : std::vector<std::pair<std::int64_t, std::size_t>>{
           {0, 1}, {-3, 1}, {10, 10}, {250000, 100000}}) {
    const auto cut = detail::load_builtin_agent_skill(PLANNING, bound);
    ASSERT_TRUE(cut);
    EXPECT_EQ(rt::text::cp_len(cut->text), expected) << bound;
  }
}

TEST_F(BuiltinTest, AppendsBehindListedSkillsOnceAndHonoursTheFilter) {
  // The manifest requires a command that is not expected to exist, which makes the skill load but
  // count as unavailable.
  add_skill(bundles(), PLANNING_BUNDLE,
            manifest(PLANNING, "Plan with files.", "requires:\n  bins: [kavri-no-such-command-4711]\n"));
  std::vector<AgentSkill> skills;
  std::set<std::string> paths, names;
  detail::append_builtin_agent_skills(skills, paths, names, /*filter_unavailable=*/true);
  EXPECT_TRUE(skills.empty());
  // A skill that was filtered out leaves no trace in the two sets. If it did, the unfiltered call
  // below would take it for already seen and append nothing.
  EXPECT_TRUE(paths.empty() && names.empty());

  detail::append_builtin_agent_skills(skills, paths, names, false);
  // The sets carry the state between calls, so the second call finds the skill there and adds
  // nothing.
  detail::append_builtin_agent_skills(skills, paths, names, false);  // already seen
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_FALSE(skills[0].available);
  EXPECT_EQ(skills[0].missing_requirements, std::vector<std::string>{"CLI: kavri-no-such-command-4711"});
  EXPECT_EQ(names, std::set<std::string>{PLANNING});
}

TEST_F(BuiltinTest, AListedNameOrBundleDirectoryNameHidesTheBuiltin) {
  // The bundle's manifest names another skill; its directory name still hides it.
  add_skill(bundles(), PLANNING_BUNDLE, manifest("plans", "Plan with files."));
  // Either name is enough to hide it: the directory name, or the name the manifest declares. The
  // sets must come out as they went in, since nothing was appended.
  for (const std::string& listed : {PLANNING_BUNDLE, std::string("plans")}) {
    std::vector<AgentSkill> skills;
    std::set<std::string> paths;
    std::set<std::string> names = {listed};
    detail::append_builtin_agent_skills(skills, paths, names, false);
    EXPECT_TRUE(skills.empty()) << listed;
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(names, std::set<std::string>{listed});
  }
}

}  // namespace
}  // namespace kavri::agent_skills
