/*
 * Checks how values from loaded YAML frontmatter become a skill's name, description and metadata,
 * and which of them are refused. Most tests pass a YAML snippet through the loader first, so the
 * field functions see values as the loader typed them; the depth checks build theirs by hand. A
 * ManifestProblem rejects the value at hand, while milder findings are appended to a list the
 * caller owns. That list and the item counter carry over between calls, so a test must clear or
 * renew them to judge one call alone.
 */
#include "kavri/text/skill_manifest/fields.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace sm = kavri::skill_manifest;
using nlohmann::ordered_json;

namespace {

sm::Fields load(const std::string& raw) { return sm::safe_load_frontmatter(raw); }

// Folds both outcomes into one string so a single comparison covers them: the accepted text, or
// the refusal's message behind a '!'. Notes are not cleared here, so they build up over several
// calls.
std::string required_outcome(const std::string& raw, std::size_t max_chars, std::vector<std::string>& notes) {
  try {
    return sm::required_text(load(raw), "name", max_chars, notes);
  } catch (const sm::ManifestProblem& e) {
    return "!" + e.message();
  }
}

}  // namespace

TEST(SkillFields, RequiredTextIsANonBlankStringTrimmedAndCut) {
  std::vector<std::string> notes;
  EXPECT_EQ(required_outcome("name: 12\n", 64, notes), "!missing required string field: name");
  EXPECT_EQ(required_outcome("name: [a]\n", 64, notes), "!missing required string field: name");
  EXPECT_EQ(required_outcome("name: '   '\n", 64, notes), "!missing required string field: name");
  EXPECT_EQ(required_outcome("other: x\n", 64, notes), "!missing required string field: name");
  EXPECT_EQ(required_outcome("name: '  audio  '\n", 64, notes), "audio");
  // The five calls above share one list, so this covers them together: neither refusing nor
  // trimming leaves a note.
  EXPECT_TRUE(notes.empty());
  // One character over the bound of 64, so the shortest name that is cut: the first 64 come back
  // with one note, not a refusal.
  const std::string long_name(65, 'a');
  EXPECT_EQ(required_outcome("name: " + long_name + "\n", 64, notes), std::string(64, 'a'));
  EXPECT_EQ(notes, std::vector<std::string>{"name exceeds 64 characters and was truncated"});
  // The cut counts code points and is not trimmed again.
  notes.clear();
  EXPECT_EQ(required_outcome("name: 'ab cd'\n", 3, notes), "ab ");
}

TEST(SkillFields, ControlCharactersRefuseAndMarkupWarns) {
  struct Case {
    std::string value;
    bool markup;
  };
  // A bracket pair counts as markup when it forms a tag such as '<b>'. A space or digit after the
  // bracket, or an empty pair, leaves it ordinary text.
  const std::vector<Case> markup = {{"a <b>bold</b> tool", true}, {"1 < 2 > 0", false}, {"<3", false}, {"a<>b", false}};
  for (const auto& c : markup) {
    std::vector<std::string> style;
    sm::validate_text(c.value, "description", &style);
    EXPECT_EQ(style.size(), c.markup ? 1u : 0u) << c.value;
  }
  std::vector<std::string> style;
  // The opening and the closing tag together give one note, not one each.
  sm::validate_text("a<b>c</b>", "name", &style);
  EXPECT_EQ(style, std::vector<std::string>{"name contains XML markup"});
  // Without a list to write to, markup becomes a refusal instead of a note.
  EXPECT_THROW(sm::validate_text("<i>x</i>", "metadata", nullptr), sm::ManifestProblem);
  EXPECT_NO_THROW(sm::validate_text("tab\tlf\ncr\r", "name", nullptr));
  // Unlike markup, control characters throw even when a list is supplied.
  for (const std::string bad : {"a\x01", "a\x7f"}) {
    try {
      sm::validate_text(bad, "name", &style);
      ADD_FAILURE() << "accepted a control character";
    } catch (const sm::ManifestProblem& e) {
      EXPECT_EQ(e.message(), "name contains control characters");
    }
  }
}

TEST(SkillFields, MetadataKeepsBoundedPlainValuesAndDropsBrokenFields) {
  const auto [metadata, warnings] = sm::manifest_metadata(load(
      "name: x\ndescription: y\nauthor: me\ntags: [a, b]\nmetadata: {k: 1}\nextra: 5\n"
      "notes: \"bad\\x01\"\nhtml: '<b>'\ncreated: 2024-01-01\nowners: {1: a}\nflags: [true, 12, 1.5, ~]\n"));
  // Name and description are left out, and fields without a key of their own go under 'extra', so
  // a field called extra ends up inside it. Key order matters when ordered_json values are
  // compared: 'extra' comes last although author was read first.
  const ordered_json expected = {
      {"tags", {"a", "b"}},
      {"metadata", {{"k", 1}}},
      {"extra", {{"author", "me"}, {"extra", 5}, {"flags", {true, 12, 1.5, nullptr}}}},
  };
  EXPECT_EQ(metadata, expected);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "metadata field 'notes' ignored: metadata contains control characters",
                          "metadata field 'html' ignored: metadata contains XML markup",
                          "metadata field 'created' ignored: unsupported metadata value type: date",
                          "metadata field 'owners' ignored: metadata mapping keys must be strings",
                      }));
  // Only known fields: no "extra" entry.
  EXPECT_EQ(sm::manifest_metadata(load("license: MIT\n")).first, (ordered_json{{"license", "MIT"}}));
  // A key with a single quote is shown between double quotes.
  const auto quoted = sm::manifest_metadata(load("\"it's\": 2024-01-01\n")).second;
  EXPECT_EQ(quoted, std::vector<std::string>{"metadata field \"it's\" ignored: unsupported metadata value type: date"});
}

TEST(SkillFields, ItemAndDepthBoundsRunAcrossTheManifest) {
  auto list_of = [](int n) {
    std::string s = "[";
    for (int i = 0; i < n; ++i) s += (i ? ", s" : "s");
    return s + "]";
  };
  // 1 + 1023 items fill the bound; the next field fails at its first value.
  auto [kept, w1] = sm::manifest_metadata(load("first: " + list_of(1023) + "\ntags: [a]\nlater: x\n"));
  EXPECT_TRUE(kept.contains("extra"));
  EXPECT_EQ(w1, (std::vector<std::string>{"metadata field 'tags' ignored: metadata contains more than 1024 items",
                                          "metadata field 'later' ignored: metadata contains more than 1024 items"}));
  // The list itself counts as one item, so 1 + 1024 is one too many and the whole field goes, not
  // just its last item. The count is not wound back, so 'later' fails too.
  auto [dropped, w2] = sm::manifest_metadata(load("first: " + list_of(1024) + "\nlater: x\n"));
  EXPECT_EQ(dropped, ordered_json::object());
  EXPECT_EQ(w2.size(), 2u);

  // Each pass wraps a copy of the value so far in a new list, so eight passes leave the outermost
  // list at depth 0 and the leaf at 8.
  sm::Value deep = sm::Value::str("leaf");
  for (int i = 0; i < 8; ++i) {
    sm::Value list;
    list.kind = sm::Value::Kind::List;
    list.items.push_back(deep);
    deep = list;
  }
  std::size_t count = 0;
  EXPECT_NO_THROW(sm::safe_metadata_value(deep, 0, count));  // the leaf sits at depth 8
  sm::Value deeper;
  deeper.kind = sm::Value::Kind::List;
  deeper.items.push_back(deep);
  // The counter is updated by the call, so it starts again at zero here. The added list moves the
  // leaf to depth 9.
  count = 0;
  try {
    sm::safe_metadata_value(deeper, 0, count);
    ADD_FAILURE();
  } catch (const sm::ManifestProblem& e) {
    EXPECT_EQ(e.message(), "metadata nesting exceeds 8");
  }
  count = 0;
  // A lone string at depth 0 with a fresh count leaves its length as the reason for refusal.
  EXPECT_THROW(sm::safe_metadata_value(sm::Value::str(std::string(16385, 'x')), 0, count), sm::ManifestProblem);
}

TEST(SkillFields, FirstTextLineAndInvalidRecord) {
  struct Case {
    std::string body;
    std::optional<std::string> line;
  };
  // Rule lines and blank lines are skipped, and a heading loses its marks. Seven '#' or a '#'
  // without a space make no heading, so such lines come back whole. A leading control character
  // does not hide a heading.
  const std::vector<Case> cases = {
      {"---\n\n## Audio tools\nmore", "Audio tools"},
      {"---\n***\n\xEF\xBB\xBF---\n", std::nullopt},
      {"####### x\n", "####### x"},
      {"#x\n", "#x"},
      {"\x07# Title\n", "Title"},
      {"  text  \r\nnext", "text"},
  };
  for (const auto& c : cases) EXPECT_EQ(sm::first_text_line(c.body), c.line) << c.body;

  // Plain text does not serve as the description of an invalid record; without a heading, the
  // directory name fills both fields.
  const auto plain = sm::invalid_record("no heading\n", "/s/audio-tools/SKILL.md", {"/s"}, std::nullopt, {"w"});
  EXPECT_EQ(plain.name, "audio-tools");
  EXPECT_EQ(plain.description, "audio-tools");
  EXPECT_EQ(plain.manifest_status, "invalid");
  EXPECT_FALSE(plain.verified);
  EXPECT_EQ(plain.metadata, (ordered_json{{"warnings", {"w"}}}));
  // The heading is found below a plain first line, and the blanks around its text are removed.
  const auto headed = sm::invalid_record("x\n#   Audio tools  \n", "/s/audio-tools/SKILL.md", {}, "ab", {});
  EXPECT_EQ(headed.description, "Audio tools");
  EXPECT_EQ(headed.content_sha256, "ab");
  EXPECT_EQ(sm::invalid_record("", "/SKILL.md", {}, std::nullopt, {}).name, "skill");
  // The explicit length keeps the NUL; built from the literal alone, the string would end after
  // 'a'.
  const std::string with_nul("a\0b", 3);
  const auto nul = sm::invalid_record(with_nul, "/s/a/SKILL.md", {}, std::nullopt, {});
  EXPECT_TRUE(nul.has_nul);
  EXPECT_EQ(nul.body, with_nul);
}
