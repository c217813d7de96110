// Skill records: the read-and-hash step, the one-line description, the requirement
// check and the lexical containment test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kavri/rt/digest.h"
#include "skill_tree.h"

namespace kavri::agent_skills {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::manifest;
using test_support::PLANNING_BUNDLE;
using test_support::SkillTree;
using RecordsTest = SkillTree;

// The file holds a byte-order mark followed by the manifest, so that text and digest differ: the
// text leaves the three mark bytes out and the digest covers them. A file that cannot be loaded
// gives an empty result and no exception, whether it is not UTF-8, absent or a directory.
TEST_F(RecordsTest, ReadsHashTheBytesAsReadAndRefuseWhatIsNotUtf8) {
  const std::string text = manifest("review", "Review code.");
  const std::string bytes = "\xEF\xBB\xBF" + text;
  const auto file = write(root_, "review/SKILL.md", bytes);
  const auto loaded = detail::load_skill_record(file.string(), {root_.string()});
  // Asserted, because the checks below dereference the result.
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->text, text);  // the byte-order mark is not text
  EXPECT_EQ(loaded->record.content_sha256, rt::digest::sha256_hex(bytes));  // but it is hashed
  EXPECT_EQ(loaded->record.name, "review");
  EXPECT_EQ(loaded->record.manifest_status, "valid");

  // The manifest in front is well formed, so the two trailing bytes, which never occur in UTF-8,
  // are the sole reason for the refusal.
  const auto bad = write(root_, "bad/SKILL.md", manifest("bad", "x") + "\xFF\xFE");
  EXPECT_FALSE(detail::load_skill_record(bad.string()));
  EXPECT_FALSE(detail::load_skill_record((root_ / "absent" / "SKILL.md").string()));
  EXPECT_FALSE(detail::load_skill_record(root_.string()));  // a directory
}

// Runs of white space become one space and the ends are trimmed. A text of more than 240
// characters is then cut to at most 237 and given three dots, so the result stays within 240.
TEST(OneLineTest, CollapsesWhiteSpaceAndCutsAt240Characters) {
  const std::string a241(241, 'a');
  // 236 letters, a space and five more letters make 242 characters. The cut at 237 would end on
  // the space, which is dropped before the dots are added, so the result has 239.
  std::string space_at_237(236, 'b');
  space_at_237 += " ccccc";
  // Exactly at the limit, so it comes back unchanged.
  const std::string a240(240, 'd');
  struct Case {
    std::string value;
    std::string expected;
  };
  // The ideographic space U+3000 counts as white space, so the fourth value is blank and gives the
  // fallback. In the last one "café " is 5 code points, which leaves 232 of the 237 for the letter
  // e; counting bytes would leave 231.
  const std::vector<Case> cases = {
      {a241, std::string(237, 'a') + "..."},
      {space_at_237, std::string(236, 'b') + "..."},
      {a240, a240},
      {" \t\n\u3000", "fallback"},
      {"first line\n\tsecond\t\tline  ", "first line second line"},
      {"caf\xC3\xA9 " + std::string(240, 'e'), "caf\xC3\xA9 " + std::string(232, 'e') + "..."},  // counts code points
  };
  for (const auto& c : cases) EXPECT_EQ(detail::one_line(c.value, "fallback"), c.expected) << c.value;
}

TEST(MissingRequirementsTest, FollowsTheRequiresFieldOrTheAgentMetadataBlock) {
  ::setenv("KAVRI_SKILL_TEST_SET", "1", 1);
  ::setenv("KAVRI_SKILL_TEST_EMPTY", "", 1);
  ::unsetenv("KAVRI_SKILL_TEST_UNSET");
  // Must not exist on the machine's PATH, or the cases that expect a "CLI:" entry would come back
  // empty.
  const std::string absent = "kavri-no-such-command-4711";
  struct Case {
    const char* what;
    ordered_json meta;
    std::vector<std::string> expected;
  };
  // A variable that is set but empty is reported like an unset one, and /etc/passwd is reported
  // although the file exists, because it is not executable. A top-level requires that is a mapping
  // decides alone, even when empty; a list there is passed over in favour of the metadata block.
  // Within metadata an empty nanobot entry gives way to openclaw, while a non-empty text blocks it
  // and yields no requirements.
  const std::vector<Case> cases = {
      {"present command and set variable", {{"requires", {{"bins", {"sh"}}, {"env", {"KAVRI_SKILL_TEST_SET"}}}}}, {}},
      {"order: commands then variables, declared order, repeats kept",
       {{"requires", {{"env", {"KAVRI_SKILL_TEST_UNSET", "KAVRI_SKILL_TEST_EMPTY"}}, {"bins", {"a-" + absent, "b-" + absent, "a-" + absent}}}}},
       {"CLI: a-" + absent, "CLI: b-" + absent, "CLI: a-" + absent, "ENV: KAVRI_SKILL_TEST_UNSET",
        "ENV: KAVRI_SKILL_TEST_EMPTY"}},
      {"bins as one text", {{"requires", {{"bins", absent}}}}, {"CLI: " + absent}},
      {"an empty item is skipped", {{"requires", {{"bins", {"", absent}}}}}, {"CLI: " + absent}},
      {"a command named by path", {{"requires", {{"bins", {"/bin/sh", "/etc/passwd"}}}}}, {"CLI: /etc/passwd"}},
      {"an empty top-level mapping hides the block",
       {{"requires", ordered_json::object()}, {"metadata", {{"nanobot", {{"requires", {{"bins", {absent}}}}}}}}}, {}},
      {"a top-level list defers to the block",
       {{"requires", {"x"}}, {"metadata", {{"nanobot", {{"requires", {{"bins", {absent}}}}}}}}}, {"CLI: " + absent}},
      {"the block as JSON text",
       {{"metadata", R"({"nanobot": {"requires": {"bins": [")" + absent + R"("]}}})"}}, {"CLI: " + absent}},
      {"metadata text that is not JSON", {{"metadata", "{nope"}}, {}},
      {"an empty nanobot block defers to openclaw",
       {{"metadata", {{"nanobot", ordered_json::object()}, {"openclaw", {{"requires", {{"env", {"KAVRI_SKILL_TEST_UNSET"}}}}}}}}},
       {"ENV: KAVRI_SKILL_TEST_UNSET"}},
      {"a non-empty nanobot text hides openclaw",
       {{"metadata", {{"nanobot", "text"}, {"openclaw", {{"requires", {{"bins", {absent}}}}}}}}}, {}},
      {"nothing declared", ordered_json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::missing_requirements(c.meta), c.expected) << c.what;
}

// The same fields give different answers after PATH changes, so a result must not be kept from one
// call to the next.
TEST(MissingRequirementsTest, SearchesPathAsItIsAtTheCall) {
  const char* saved = std::getenv("PATH");
  // Copied before the first setenv, which may invalidate the pointer that getenv returned.
  const std::string saved_path = saved ? saved : "";
  const ordered_json meta = {{"requires", {{"bins", {"sh"}}}}};
  ::setenv("PATH", "", 1);  // set but empty: nothing is found
  // EXPECT does not leave the test on failure, so the line that puts PATH back is still reached.
  EXPECT_EQ(detail::missing_requirements(meta), std::vector<std::string>{"CLI: sh"});
  ::setenv("PATH", "/nonexistent-dir:/bin:/usr/bin", 1);
  // The first entry does not exist; the search has to pass over it and find sh in a later one.
  EXPECT_TRUE(detail::missing_requirements(meta).empty());
  ::setenv("PATH", saved_path.c_str(), 1);
}

// Items that are not text are kept in a text form: true becomes "True", null becomes "None" and a
// nested list becomes its JSON. Only the empty item is dropped.
TEST(AsStringListTest, KeepsTextFormsOfListItems) {
  const ordered_json list = {"a", "", 1, true, nullptr, ordered_json::array({"x"})};
  EXPECT_EQ(detail::as_string_list(&list), (std::vector<std::string>{"a", "1", "True", "None", "[\"x\"]"}));
  const ordered_json blank = " ";
  EXPECT_EQ(detail::as_string_list(&blank), std::vector<std::string>{" "});  // no trimming
  // A number or a null on its own gives no items, unlike the same value inside a list. A null
  // pointer, checked last, is treated like these.
  for (const ordered_json& other : {ordered_json(""), ordered_json(3), ordered_json::object(), ordered_json(nullptr)}) {
    EXPECT_TRUE(detail::as_string_list(&other).empty()) << other.dump();
  }
  EXPECT_TRUE(detail::as_string_list(nullptr).empty());
}

// Whole components are compared, so /a/bc is not inside /a/b although its text begins with it.
TEST(IsWithinTest, ComparesComponentsLexically) {
  struct Case {
    const char* path;
    const char* root;
    bool expected;
  };
  // "." and doubled slashes are ignored, but ".." is not collapsed: /a/b/../c counts as inside
  // /a/b. A caller that has to respect ".." must resolve the path before this test. An absolute
  // path and a relative root, or the reverse, do not match.
  const Case cases[] = {
      {"/a/b", "/a/b", true},    {"/a/b/c", "/a/b", true},   {"/a/bc", "/a/b", false},
      {"/a/b/../c", "/a/b", true}, {"/a", "/a/b", false},    {"a/b", "/a", false},
      {"/a/b", "a", false},       {"/a//b/./c", "/a/b", true}, {"/a/b/", "/a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::is_within(c.path, c.root), c.expected) << c.path << " in " << c.root;
}

// Text without frontmatter gives an empty object and no error.
TEST(ParseFrontmatterTest, OffersTheFieldsWithoutWarnings) {
  EXPECT_EQ(detail::parse_frontmatter("# just a heading\n"), ordered_json::object());
  // "review" differs from the nominal directory "skill": the parser warns, the view
  // still gives the fields and never the warnings.
  const auto view = detail::parse_frontmatter(manifest("review", "Review code.", "license: MIT\n"));
  EXPECT_EQ(view.value("name", ""), "review");
  EXPECT_EQ(view.value("description", ""), "Review code.");
  EXPECT_EQ(view.value("license", ""), "MIT");
  EXPECT_FALSE(view.contains("warnings"));
  // Fields keep the order of the manifest, where name is written first.
  EXPECT_EQ(view.begin().key(), "name");
}

}  // namespace
}  // namespace kavri::agent_skills
