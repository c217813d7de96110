/*
 * Checks how frontmatter is read one field at a time when the text may not parse as a single YAML
 * document. A broken required field falls back to its plain text, a broken optional one is
 * dropped, and both leave a warning; other faults refuse the whole text. A helper turns a run into
 * fields, warnings and a refusal message, so that tests can compare complete outcomes, order
 * included.
 */
#include "kavri/text/skill_manifest/recovery.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kavri/text/skill_manifest/skill_manifest.h"

namespace sm = kavri::skill_manifest;

namespace {

struct Outcome {
  std::vector<std::pair<std::string, std::string>> fields;  // key and its text (or kind)
  std::vector<std::string> warnings;
  std::string problem;
};

// A refusal is thrown before anything is copied out, so a filled problem goes with empty fields
// and warnings.
Outcome recover(const std::string& raw) {
  Outcome out;
  try {
    auto [fields, warnings] = sm::recover_frontmatter(raw);
    for (const auto& [k, v] : fields) {
      out.fields.emplace_back(k, v.is_str() ? v.text : v.kind == sm::Value::Kind::List ? "<list>" : "<other>");
    }
    out.warnings = warnings;
  } catch (const sm::ManifestProblem& e) {
    out.problem = e.message();
  }
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

}  // namespace

TEST(FrontmatterRecovery, ReadsBrokenRequiredFieldsAsPlainText) {
  // The second ": " is what breaks the YAML, since a plain scalar on one line cannot hold a nested
  // mapping.
  auto o = recover("name: audio-tools\ndescription: Converts audio: mono and stereo\n");
  EXPECT_EQ(o.fields, (Pairs{{"name", "audio-tools"}, {"description", "Converts audio: mono and stereo"}}));
  EXPECT_EQ(o.warnings, Texts{"field 'description' is not valid YAML and was read as plain text"});

  // The indented line is joined on with one blank, and the empty line after it adds nothing to the
  // value.
  o = recover("description: Converts: audio\n  and more\n\nname: x\n");
  EXPECT_EQ(o.fields.front(), (std::pair<std::string, std::string>{"description", "Converts: audio and more"}));

  // When a quoted value is malformed, its quotes stay in the text, because there is no sound pair
  // to strip.
  o = recover("description: \"Converts audio: mono\n");
  EXPECT_EQ(o.fields.front().second, "\"Converts audio: mono");
  o = recover("description: 'Converts audio' extra: x\n");
  EXPECT_EQ(o.fields.front().second, "'Converts audio' extra: x");
  // In valid YAML " # note" would be a comment; the plain reading keeps it as part of the value.
  o = recover("description: a: b # note\n");
  EXPECT_EQ(o.fields.front().second, "a: b # note");
  o = recover("description:\ta: b\n");
  EXPECT_EQ(o.fields.front().second, "a: b");

  // A value opening with ">" announces a folded block, so it has no plain text reading, and a
  // required field without one ends in a refusal.
  EXPECT_EQ(recover("description: > folded: text\n").problem, "field 'description' is not valid YAML");
}

TEST(FrontmatterRecovery, OptionalFieldsAndDuplicates) {
  // The unclosed list costs just its own field: "description" and "list" after it are still read,
  // and the warnings follow the order of the fields.
  auto o = recover("name: x\ntags: [a, b\ndescription: a: b\nlist: [a, b]\n");
  EXPECT_EQ(o.fields, (Pairs{{"name", "x"}, {"description", "a: b"}, {"list", "<list>"}}));
  EXPECT_EQ(o.warnings, (Texts{"metadata field 'tags' ignored: not valid YAML",
                               "field 'description' is not valid YAML and was read as plain text"}));

  // A repeated optional field is dropped altogether, so neither 1 nor 2 wins, and the broken third
  // line adds no second warning.
  o = recover("version: 1\nname: x\nversion: 2\nversion: [\n");
  EXPECT_EQ(o.fields, (Pairs{{"name", "x"}}));
  EXPECT_EQ(o.warnings, Texts{"metadata field 'version' ignored: declared more than once"});

  // A repeated required field is refused instead, as dropping it would leave the record without a
  // name.
  EXPECT_EQ(recover("description: a: b\nname: x\nname: y\n").problem, "duplicate YAML key: name");
  // A field that carries an anchor is refused even though another field broke the document.
  EXPECT_EQ(recover("name: &a x\ndescription: a: b\n").problem, "YAML anchors, aliases, and tags are not allowed");
  // A document end line between fields is nobody's fault field by field.
  o = recover("name: x\n...\ndescription: y\n");
  EXPECT_EQ(o.problem, "");
  EXPECT_EQ(o.fields.size(), 2u);
}

TEST(FrontmatterRecovery, FieldsStartAtColumnZeroKeyLines) {
  EXPECT_EQ(recover("\n  \nname: x\n").fields, (Pairs{{"name", "x"}}));
  EXPECT_EQ(recover("# note\nname: x\n").problem, "frontmatter does not start with a field");
  // A colon must be followed by a blank or the line end to make a key, so this line starts no
  // field.
  EXPECT_EQ(recover("name:value\n").problem, "frontmatter does not start with a field");
  EXPECT_EQ(recover("- item\nname: x\n").problem, "frontmatter does not start with a field");
  EXPECT_EQ(recover("a: \x01").problem, "frontmatter contains control characters");
  // Indented, "- item" and quoted-key lines belong to the field before them.
  auto o = recover("tags:\n- a\n\"quoted\": x\n  - b\nname: n\n");
  EXPECT_EQ(o.fields, (Pairs{{"tags", "<list>"}, {"name", "n"}}));
  EXPECT_TRUE(o.warnings.empty());

  EXPECT_EQ(sm::plain_field_text("description", {"description: |"}), std::nullopt);
  EXPECT_EQ(sm::plain_field_text("description", {"description:", "", "   "}), std::nullopt);
  // A well-formed quoted value loses its quotes, and the doubled quote inside becomes a single
  // one.
  EXPECT_EQ(sm::plain_field_text("name", {"name: 'it''s'"}), "it''s");
}
