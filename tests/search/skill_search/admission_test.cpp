/*
 * Checks that SkillAdmission validates skill manifests lazily, by requested path, and keeps one
 * set of records and scan totals for the life of the object. The fixture writes three manifests to
 * a temporary tree, and the tests pass their paths to load_headers, then read scan, records and
 * the admitted lists to see what that call changed. Because attempted paths and spent budget carry
 * over between calls, the order of calls within a test matters, and a new admission is built
 * wherever a clean start is needed.
 */
#include "kavri/search/skill_search/admission.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/process_env_guard.h"
#include "kavri/rt/digest.h"
#include "test_files.h"

namespace kavri::skill_search {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The header assertions spell out this template's result: manifest("audio") yields the description
// "Handles audio.", so rewording it breaks them.
std::string manifest(const std::string& name) {
  return "---\nname: " + name + "\ndescription: Handles " + name + ".\n---\nBody.\n";
}

class SkillAdmissionTest : public ::testing::Test {
 protected:
  // Must stay declared first: the members below are initialized in declaration order and use
  // tree_.
  test_support::TempTree tree_{"kavri-skill-admission"};
  std::string root_ = tree_.path("skills");
  // The padding brings this file to 20,062 bytes, so that a read of the head alone can be told
  // from a read of the whole file.
  std::string a_ = tree_.write("skills/pdf-tools/SKILL.md", manifest("pdf-tools") + std::string(20000, 'x'));
  std::string b_ = tree_.write("skills/audio/SKILL.md", manifest("audio"));
  std::string c_ = tree_.write("skills/video/SKILL.md", manifest("video"));

  SkillAdmission make(std::string fields = "all", std::int64_t max_files = 100,
                      rt::deadline::Deadline deadline = {}, bool include_invalid = false) {
    return SkillAdmission({root_}, std::move(fields), include_invalid, false, max_files, 1 << 20, 1 << 20, deadline);
  }
};

TEST_F(SkillAdmissionTest, ValidatesEachSelectedPathOnceAndAnswersFromItsRecords) {
  SkillAdmission admission = make();
  EXPECT_TRUE(admission.scan().complete);
  EXPECT_EQ(admission.scan().scanned_files, 0u);  // the roots only: nothing is enumerated

  // Three paths go in and one pair comes out: the repeated a_ is scanned and answered once, and
  // the outside path counts as the one skipped.
  const auto first = admission.load_headers({a_, a_, tree_.path("elsewhere/SKILL.md")}, false);
  EXPECT_THAT(first, ElementsAre(Pair(a_, "Name: pdf-tools\nDescription: Handles pdf-tools.")));
  EXPECT_EQ(admission.scan().scanned_files, 1u);
  EXPECT_FALSE(admission.scan().complete);  // the path outside the roots was not validated
  EXPECT_THAT(admission.scan().warnings, ElementsAre("admitted skill paths could not be validated"));
  EXPECT_EQ(admission.scan().skipped, 1u);

  // Asked again: answered from the stored record, the rejected one not retried.
  const SkillManifestScan before = admission.scan();
  EXPECT_THAT(admission.load_headers({tree_.path("elsewhere/SKILL.md"), a_}, false),
              ElementsAre(Pair(a_, ::testing::StartsWith("Name: pdf-tools"))));
  // Comparing the whole scan catches any extra read, skip or repeated warning, not just a changed
  // file count.
  EXPECT_EQ(admission.scan(), before);
  EXPECT_THAT(admission.load_headers({}, false), IsEmpty());
  EXPECT_EQ(admission.scan(), before);

  ASSERT_EQ(admission.records().size(), 1u);
  EXPECT_FALSE(admission.records()[0].second.content_sha256.has_value());  // a head: cards re-read
  // Still a single head's worth after several calls that named a_.
  EXPECT_EQ(admission.scan().bytes_read, static_cast<std::size_t>(HEADER_HEAD_BYTES));
  EXPECT_THAT(admission.admitted(), ElementsAre(a_));
}

TEST_F(SkillAdmissionTest, RequestWideBudgetsAndDeadline) {
  SkillAdmission admission = make("all", 1);
  EXPECT_EQ(admission.load_headers({a_}, false).size(), 1u);
  // A second admission in the same spent state, needed because the required load below alters the
  // totals of the first.
  SkillAdmission optional_copy = make("all", 1);
  optional_copy.load_headers({a_}, false);

  // Budget spent: no read, every fresh path skipped, one warning for the call.
  EXPECT_THAT(admission.load_headers({b_, c_}, false), IsEmpty());
  EXPECT_FALSE(admission.scan().complete);
  EXPECT_EQ(admission.scan().skipped, 2u);
  EXPECT_THAT(admission.scan().warnings, ElementsAre("skill candidate validation budget exceeded"));
  EXPECT_EQ(admission.scan().scanned_files, 1u);
  // The paths stay attempted: a later call neither validates nor answers them.
  EXPECT_THAT(admission.load_headers({b_}, false), IsEmpty());
  EXPECT_EQ(admission.scan().skipped, 2u);

  // A late lane's optional load never makes the request incomplete.
  const SkillManifestScan before = optional_copy.scan();
  EXPECT_THAT(optional_copy.load_headers({b_, c_}, true), IsEmpty());
  EXPECT_EQ(optional_copy.scan(), before);

  // A passed deadline: the batch reports its own stop and nothing more.
  SkillAdmission late = make("all", 100, rt::deadline::Deadline::after(-1));
  // The deadline had already passed when the admission was built, so even a valid path under
  // budget gets no answer.
  EXPECT_THAT(late.load_headers({a_}, false), IsEmpty());
  EXPECT_FALSE(late.scan().complete);
  for (const std::string& warning : late.scan().warnings)
    EXPECT_NE(warning, "admitted skill paths could not be validated");
}

TEST_F(SkillAdmissionTest, FieldSelectionsAndPathFields) {
  SkillAdmission body = make("body");
  // With no header field selected the path is still answered, with empty text, while
  // admitted_headers leaves it out.
  EXPECT_THAT(body.load_headers({a_}, false), ElementsAre(Pair(a_, "")));
  EXPECT_THAT(body.admitted_headers(), IsEmpty());
  EXPECT_EQ(body.path_field(a_), "");

  SkillAdmission metadata = make("metadata");
  EXPECT_THAT(metadata.load_headers({b_}, false), ElementsAre(Pair(b_, "Description: Handles audio.")));
  EXPECT_EQ(metadata.path_field(a_), "");

  SkillAdmission all = make("all");
  all.load_headers({a_, b_}, false);
  EXPECT_THAT(all.admitted_headers(), UnorderedElementsAre(Pair(a_, ::testing::_), Pair(b_, ::testing::_)));
  // The field comes from the path string alone, as none of these files exist. It is the directory
  // above SKILL.md with each '-' or '_' turned into one space, so "--" gives two, and case is
  // kept.
  for (const auto& [path, field] : std::vector<std::pair<std::string, std::string>>{
           {"/r/pdf-tools/SKILL.md", "pdf tools"},
           {"/r/my_skill--beta/SKILL.md", "my skill  beta"},
           {"/r/Mixed Case/SKILL.md", "Mixed Case"},
           {"/SKILL.md", ""}}) {
    EXPECT_EQ(all.path_field(path), field) << path;
    EXPECT_EQ(make("name").path_field(path), field) << path;
  }
}

TEST_F(SkillAdmissionTest, InvalidManifestsAreAdmittedOnlyWhenAsked) {
  const std::string bad = tree_.write("skills/bad/SKILL.md", "No frontmatter at all.\n");
  EXPECT_THAT(make().load_headers({bad}, false), IsEmpty());
  // Earlier defaults are repeated only to reach include_invalid, the fourth argument.
  EXPECT_EQ(make("all", 100, {}, true).load_headers({bad}, false).size(), 1u);
}

TEST_F(SkillAdmissionTest, ConcurrentCallsValidateEachPathOnce) {
  SkillAdmission admission = make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] { admission.load_headers({a_, b_, c_}, false); });
  // Joining first means the totals are read after all 24 path requests have finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admission.scan().scanned_files, 3u);
  EXPECT_TRUE(admission.scan().complete);
  EXPECT_EQ(admission.records().size(), 3u);
}

TEST(SkillSearchShared, ConstantsMetadataTextAndRequestSettings) {
  EXPECT_EQ(CONFIG_FINGERPRINT(), rt::digest::sha256_hex("skill-shared-pipeline-54"));
  EXPECT_EQ(CONFIG_FINGERPRINT().size(), 64u);

  SkillRecord record;
  record.description = "Plays audio.";
  // The "warnings" key must not reach the text, which leaves the description with no trailing
  // newline.
  record.metadata = {{"warnings", {"w"}}};
  EXPECT_EQ(metadata_text(record), "Plays audio.");
  record.description = "";
  record.metadata = nlohmann::ordered_json::parse(R"({"version": "1", "extra": {"z": 1, "a": "caf\u00e9"}})");
  // An empty description still leaves its newline. ordered_json keeps insertion order, so the
  // sorted keys at both levels come from metadata_text, and é appears as raw UTF-8 rather than an
  // escape.
  EXPECT_EQ(metadata_text(record), "\n{\"extra\": {\"a\": \"caf\xC3\xA9\", \"z\": 1}, \"version\": \"1\"}");

  test_support::TempTree tree("kavri-skill-settings");
  tree.write("proj/.kavri/.env", "KAVRI_BM25_INDEX_BACKEND=sqlite\n");
  tree.write("proj/skills/a/SKILL.md", manifest("a"));
  config::test_support::ProcessEnvGuard guard;
  const auto [env, settings] = request_settings({tree.path("proj/skills")});
  // The result is "none" even though the project's own .env asks for sqlite.
  EXPECT_EQ(env.at("KAVRI_BM25_INDEX_BACKEND"), "none");
}

}  // namespace
}  // namespace kavri::skill_search
