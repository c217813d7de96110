/*
 * Checks the in-memory side of skill records and the one step that depends on the disk: how root
 * directories are reduced to a sorted list of resolved paths. Records come from one helper, so a
 * case differs from its neighbour just in its metadata or description. Expected values are whole
 * strings and lists, so order, repeats and label spelling are all part of what is held fixed.
 */
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/rt/fsio.h"
#include "kavri/text/skill_manifest/skill_manifest.h"

namespace sm = kavri::skill_manifest;
using nlohmann::ordered_json;

namespace {

sm::SkillRecord record_with(ordered_json metadata, std::string description = "Mixes audio") {
  sm::SkillRecord r;
  r.name = "audio-tools";
  r.description = std::move(description);
  r.path = "/skills/audio-tools/SKILL.md";
  r.manifest_status = "valid";
  r.verified = true;
  r.metadata = std::move(metadata);
  return r;
}

}  // namespace

TEST(SkillRecords, ScopeIncludesAreTheDirectoryExclusionsInCodePointOrder) {
  const auto& inc = sm::SKILL_SCOPE_INCLUDES();
  // The exact count makes an added or dropped pattern fail here, even when the first five and the
  // last entry stay the same.
  ASSERT_EQ(inc.size(), 27u);
  EXPECT_EQ(inc.front(), "*.egg-info/");
  EXPECT_EQ(inc.back(), "venv/");
  const std::vector<std::string> head = {"*.egg-info/", "CMakeFiles/", "DerivedData/", "Pods/", "__fixtures__/"};
  // Code point order puts "*" before capitals, capitals before "_" and "_" before small letters,
  // so "Pods/" comes ahead of "__fixtures__/".
  EXPECT_EQ(std::vector<std::string>(inc.begin(), inc.begin() + 5), head);
  EXPECT_NE(std::find(inc.begin(), inc.end(), "node_modules/"), inc.end());
  EXPECT_NE(std::find(inc.begin(), inc.end(), "build/"), inc.end());
}

TEST(SkillRecords, AliasesAndHeaders) {
  struct Case {
    ordered_json metadata;
    std::vector<std::string> aliases;
  };
  // A list keeps its string items in order, repeats included, and skips the rest: {"mixer", 3,
  // "mixer"} gives "mixer" twice. A lone string counts as a list of one, while an object or a
  // number gives no alias and no error.
  const std::vector<Case> cases = {
      {{{"extra", {{"aliases", {"audio", "sound"}}}}}, {"audio", "sound"}},
      {{{"extra", {{"aliases", "audio"}}}}, {"audio"}},
      {{{"extra", {{"aliases", {{"a", 1}}}}}}, {}},
      {{{"extra", {{"aliases", 3}}}}, {}},
      {{{"extra", {{"aliases", {"mixer", 3, "mixer"}}}}}, {"mixer", "mixer"}},
      // The top-level key wins whatever it holds.
      {{{"aliases", nullptr}, {"extra", {{"aliases", {"x"}}}}}, {}},
      {ordered_json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::skill_aliases(record_with(c.metadata)), c.aliases) << c.metadata.dump();

  const auto r = record_with({{"extra", {{"aliases", {"audio", "sound"}}}}});
  EXPECT_EQ(sm::skill_header(r, "all"), "Name: audio-tools\nAlias: audio\nAlias: sound\nDescription: Mixes audio");
  EXPECT_EQ(sm::skill_header(r, "name"), "Name: audio-tools\nAlias: audio\nAlias: sound");
  EXPECT_EQ(sm::skill_header(r, "metadata"), "Description: Mixes audio");
  EXPECT_EQ(sm::skill_header(r, "body"), "");
  EXPECT_EQ(sm::skill_header(r, "other"), "");
  // An empty description still yields its label and the blank after it, so the line does not
  // vanish.
  EXPECT_EQ(sm::skill_header(record_with(ordered_json::object(), ""), "metadata"), "Description: ");
  EXPECT_FALSE(sm::SkillRecord{}.has_nul);
}

TEST(SkillRecords, RootsNormaliseThroughLinksAndSort) {
  kavri::rt::fsio::TemporaryDirectory tmp("skill-roots");
  namespace fs = std::filesystem;
  // The temporary directory may itself lie behind a link, so the expected path has to be canonical
  // before it is compared.
  const fs::path real = fs::canonical(tmp.path()) / "real";
  fs::create_directories(real);
  fs::create_symlink(real, fs::path(tmp.path()) / "link");
  // The link and its target name one directory, so two inputs shrink to a single entry.
  const auto roots = sm::detail::normalize_roots({(fs::path(tmp.path()) / "link").string(), real.string()});
  EXPECT_EQ(roots, std::vector<std::string>{real.string()});

  // Parts that do not exist cannot be resolved on disk, yet "nope/.." still cancels out and leaves
  // "real/gone".
  const auto missing = sm::detail::normalize_roots({(real / "nope" / ".." / "gone").string()});
  EXPECT_EQ(missing, std::vector<std::string>{(real / "gone").string()});
  EXPECT_EQ(sm::detail::normalize_roots({"/b", "/a", "/b"}), (std::vector<std::string>{"/a", "/b"}));

  const std::string cwd = fs::current_path().string();
  // A relative root is anchored at the current directory, whose own links are resolved even though
  // the last part does not exist.
  EXPECT_EQ(sm::detail::normalize_roots({"no-such-root-here"}),
            std::vector<std::string>{(fs::canonical(cwd) / "no-such-root-here").string()});
}
