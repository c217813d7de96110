/*
 * Runs whole manifests through the parser and checks the record that comes out: its status, names,
 * body, path and warnings. Most cases write a SKILL.md below a temporary root and read it back, so
 * the parent directory's name takes part in the result; the last ones call the parser directly to
 * choose the path themselves. Three statuses are told apart. An invalid record carries one warning
 * and takes its name from the directory, a mismatch is usable but flagged, and a valid one is
 * verified.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/text/skill_manifest/skill_manifest.h"
#include "text/skill_manifest/skill_files.h"

namespace sm = kavri::skill_manifest;
using nlohmann::ordered_json;
using Texts = std::vector<std::string>;
using namespace std::string_literals;

namespace {

// A record without a 'warnings' key gives an empty list, so cases that expect no warnings need no
// special handling.
Texts warnings_of(const sm::SkillRecord& r) {
  Texts out;
  if (r.metadata.contains("warnings")) {
    for (const auto& w : r.metadata.at("warnings")) out.push_back(w.get<std::string>());
  }
  return out;
}

}  // namespace

TEST(SkillManifestParse, UntrustedManifestsOnDiskAreRefusedWithOneWarning) {
  skill_files::SkillRoot root;
  struct Case {
    std::string dir;
    std::string text;
    std::string warning;
  };
  // Each directory differs in the fault its text carries. In 'deep', eight brackets plus the top
  // mapping make nine levels, one over the bound. In 'recovered-dup', the description 'a: b' alone
  // would be read as plain text, but the repeated name still refuses the file, and no note about
  // the plain-text reading is left behind.
  const std::vector<Case> cases = {
      {"anchor", "---\nname: anchor\ndescription: &d x\n---\n", "invalid YAML frontmatter: YAML anchors, aliases, and tags are not allowed"},
      {"alias", "---\nname: alias\ndescription: *d\n---\n", "invalid YAML frontmatter: YAML anchors, aliases, and tags are not allowed"},
      {"tag", "---\nname: tag\ndescription: !!python/object:os.system x\n---\n", "invalid YAML frontmatter: YAML anchors, aliases, and tags are not allowed"},
      {"deep", "---\nname: deep\ndescription: d\nx: [[[[[[[[1]]]]]]]]\n---\n", "invalid YAML frontmatter: YAML nesting exceeds 8"},
      {"dup", "---\nname: dup\nname: dup\ndescription: d\n---\n", "invalid YAML frontmatter: duplicate YAML key: name"},
      {"ctrl", "---\nname: ctrl\ndescription: a\x1b[31m\n---\n", "invalid YAML frontmatter: frontmatter contains control characters"},
      {"nofm", "# Title\ntext\n", "missing YAML frontmatter"},
      {"open", "---\nname: open\n", "unterminated YAML frontmatter"},
      {"blank", "---\nname: '  '\ndescription: d\n---\n", "invalid YAML frontmatter: missing required string field: name"},
      {"listname", "---\nname: [a]\ndescription: d\n---\n", "invalid YAML frontmatter: missing required string field: name"},
      {"ctrlname", "---\nname: \"a\\x01\"\ndescription: d\n---\n", "invalid YAML frontmatter: name contains control characters"},
      {"recovered-dup", "---\nname: a\nname: b\ndescription: a: b\n---\n", "invalid YAML frontmatter: duplicate YAML key: name"},
  };
  for (const auto& c : cases) root.write(c.dir + "/SKILL.md", c.text);
  for (const auto& c : cases) {
    const auto r = root.read(c.dir + "/SKILL.md");
    EXPECT_EQ(r.manifest_status, "invalid") << c.dir;
    EXPECT_FALSE(r.verified);
    EXPECT_EQ(warnings_of(r), Texts{c.warning}) << c.dir;
    // The warnings are the only metadata; no other field of a refused manifest is passed on.
    EXPECT_EQ(r.metadata.size(), 1u);
    // The name comes from the directory even where the manifest gave another, as 'recovered-dup'
    // does with a and b.
    EXPECT_EQ(r.name, c.dir);
    EXPECT_EQ(r.path, root.root() + "/" + c.dir + "/SKILL.md");
    EXPECT_EQ(r.source_roots, Texts{root.root()});
  }
  // A split error keeps the whole text; a later refusal only the body, whose heading names it.
  const auto nofm = root.read("nofm/SKILL.md");
  EXPECT_EQ(nofm.body, "# Title\ntext\n");
  EXPECT_EQ(nofm.description, "Title");
  // The YAML comment looks like a Markdown heading. If the frontmatter were searched as well, the
  // description would be 'comment' instead of the body's heading.
  root.write("refused/SKILL.md", "---\n# comment\nname: &a refused\n---\n## Refused tool\n");
  const auto refused = root.read("refused/SKILL.md");
  EXPECT_EQ(refused.body, "## Refused tool\n");
  EXPECT_EQ(refused.description, "Refused tool");
}

TEST(SkillManifestParse, StatusesAndWarningOrder) {
  skill_files::SkillRoot root;
  struct Case {
    std::string dir;
    std::string text;
    std::string status;
    Texts warnings;
  };
  // A null name, or a description that is null or a number, counts as absent and is filled in,
  // whereas a blank or list-valued name is refused in the test above. 'Audio' equals its directory
  // and still fails on its capital letter. A dropped metadata field alone leaves the status valid,
  // as 'dropped' shows. In 'order', warnings follow the parser's steps, metadata first, then name,
  // then description, not the order of the fields in the file.
  const std::vector<Case> cases = {
      {"audio-tools", "---\nname: audio-tools\ndescription: Mixes audio\n---\nBody\n", "valid", {}},
      {"nulls", "---\nname:\ndescription: 12\n---\n\n# Heading line\n", "metadata_mismatch",
       {"name is missing; the directory name is used", "description is missing; the body's first line is used"}},
      {"nobody", "---\nname: nobody\n---\n---\n", "metadata_mismatch",
       {"description is missing; the body's first line is used"}},
      {"audio-x", "---\nname: audio\ndescription: d\n---\n", "metadata_mismatch",
       {"manifest name 'audio' does not match parent directory 'audio-x'"}},
      {"Audio", "---\nname: Audio\ndescription: d\n---\n", "metadata_mismatch",
       {"name 'Audio' is not lowercase letters, digits, and single hyphens"}},
      {"colon", "---\nname: colon\ndescription: Converts audio: mono and stereo\n---\n", "metadata_mismatch",
       {"field 'description' is not valid YAML and was read as plain text"}},
      {"dropped", "---\nname: dropped\ndescription: d\ncreated: 2024-01-01\n---\n", "valid",
       {"metadata field 'created' ignored: unsupported metadata value type: date"}},
      {"order", "---\ndescription: a <b>tool</b>\nnotes: '<i>'\n---\n", "metadata_mismatch",
       {"metadata field 'notes' ignored: metadata contains XML markup", "name is missing; the directory name is used",
        "description contains XML markup"}},
  };
  for (const auto& c : cases) root.write(c.dir + "/SKILL.md", c.text);
  for (const auto& c : cases) {
    const auto r = root.read(c.dir + "/SKILL.md");
    EXPECT_EQ(r.manifest_status, c.status) << c.dir;
    // Verified holds for a valid status alone; a mismatch is not enough.
    EXPECT_EQ(r.verified, c.status == "valid") << c.dir;
    EXPECT_EQ(warnings_of(r), c.warnings) << c.dir;
  }
  const auto nulls = root.read("nulls/SKILL.md");
  EXPECT_EQ(nulls.name, "nulls");
  EXPECT_EQ(nulls.description, "Heading line");
  // The body is just a '---' line, which is not text, so the description falls back to the
  // directory name.
  EXPECT_EQ(root.read("nobody/SKILL.md").description, "nobody");
  EXPECT_EQ(root.read("colon/SKILL.md").description, "Converts audio: mono and stereo");
  EXPECT_FALSE(root.read("audio-tools/SKILL.md").metadata.contains("warnings"));

  // Name and directory are equal at 70 characters, but the comparison uses the name after it was
  // cut to 64, so a mismatch follows the truncation note.
  const std::string long_name(70, 'a');
  root.write(long_name + "/SKILL.md", "---\nname: " + long_name + "\ndescription: d\n---\n");
  const auto cut = root.read(long_name + "/SKILL.md");
  EXPECT_EQ(cut.name, std::string(64, 'a'));
  EXPECT_EQ(warnings_of(cut), (Texts{"name exceeds 64 characters and was truncated",
                                     "manifest name '" + std::string(64, 'a') + "' does not match parent directory '" +
                                         long_name + "'"}));
}

TEST(SkillManifestParse, BodiesBomsAndPaths) {
  skill_files::SkillRoot root;
  // The s suffix keeps the NUL and the text after it; a plain literal would end at the NUL. Line
  // ends and the NUL reach the body unchanged, and the NUL sets a flag without making the manifest
  // invalid.
  root.write("crlf/SKILL.md", "\xEF\xBB\xBF\r\n---\r\nname: crlf\r\ndescription: d\r\n---\r\nline\r\n\0tail"s);
  const auto crlf = root.read("crlf/SKILL.md");
  EXPECT_EQ(crlf.manifest_status, "valid");
  EXPECT_EQ(crlf.body, "line\r\n\0tail"s);
  EXPECT_TRUE(crlf.has_nul);

  const auto text = "---\nname: x\ndescription: d\n---\n";
  // This test writes neither 'link' nor 'x' to disk, so the dots are resolved from the path's
  // text. The two roots differ by a trailing slash and become one.
  const auto r = sm::parse_skill_manifest(text, root.root() + "/link/../x/./SKILL.md", {root.root(), root.root() + "/"},
                                          std::string("ff"));
  EXPECT_EQ(r.path, root.root() + "/x/SKILL.md");
  EXPECT_EQ(r.source_roots, Texts{root.root()});
  EXPECT_EQ(r.content_sha256, "ff");
  EXPECT_EQ(r.manifest_status, "valid");

  // Directly below the file-system root the directory name is empty.
  const auto top = sm::parse_skill_manifest("---\ndescription: d\n---\n", "/SKILL.md");
  // An absent name normally falls back to the directory. Here that is empty too, so the manifest
  // is refused instead of being marked a mismatch.
  EXPECT_EQ(top.manifest_status, "invalid");
  EXPECT_EQ(warnings_of(top), Texts{"invalid YAML frontmatter: missing required string field: name"});
}
