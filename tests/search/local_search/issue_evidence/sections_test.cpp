/*
 * Covers how issue text is taken apart: a line is recognised as a heading, the heading text is
 * mapped to a role, and a whole issue becomes a title, leading prose and role-tagged sections,
 * while fenced code is collected separately. The tests follow that order, from single lines to a
 * full template. They compare exact strings, so trimming, dropped sections and section order are
 * all fixed here.
 */
#include <gtest/gtest.h>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace kavri::local_search::issue_evidence::detail {
namespace {

// An empty string and nullopt mean different things: `## ###` is a heading with no text left after
// the marks are stripped, while nullopt says the line is no heading at all. A missing space after
// the marks, a seventh `#`, or text after the closing `**` each give nullopt.
TEST(IssueSections, HeadingText) {
  EXPECT_EQ(heading("### Expected behavior ###"), "Expected behavior");
  EXPECT_EQ(heading("  **Expected behavior:**  "), "Expected behavior:");
  EXPECT_EQ(heading("## ###"), "");
  EXPECT_EQ(heading("#Heading"), std::nullopt);
  EXPECT_EQ(heading("####### Seven"), std::nullopt);
  EXPECT_EQ(heading("**bold** and more"), std::nullopt);
}

// A trailing colon, a question mark, British spelling or a leading emoji must not hide a role. A
// heading naming both sides, such as "Expected vs actual", gets its own combined role, and "other"
// is the fallback when nothing matches.
TEST(IssueSections, RolesFromTableAndTokenRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Expected behavior:", "expected_behavior"},
      {"Current Behaviour", "actual_behavior"},
      {"New Interfaces", "solution"},
      {"Expected vs actual", "behavior_contract"},
      {"What happened?", "actual_behavior"},
      {"Reproducing", "reproduction"},
      {"How to reproduce", "reproduction"},
      {"Describe the solution you would like", "solution"},
      {"OS / browser", "environment"},
      {"Additional notes and findings", "additional_context"},
      {"Feature request", "description"},
      {"Prerequisites", "template_metadata"},
      {"Code of conduct", "other"},
      {"Описание", "other"},
      {"🐛 Bug description", "description"},
  };
  for (const auto& [h, role] : cases) EXPECT_EQ(section_role(h), role) << h;
}

TEST(IssueSections, TitleResidualAndSectionsOfAGithubTemplate) {
  const std::string issue =
      "  Crash when saving a draft  \n"
      "Saving fails since 2.3 in `drafts/store.py`.\n"
      "\n"
      "### Describe the bug\n"
      "\n"
      "The `save_draft()` call raises.\n"
      "\n"
      "### Steps to reproduce\n"
      "\n"
      "```python\n"
      "from drafts import store\n"
      "store.save_draft(None)\n"
      "```\n"
      "\n"
      "### Additional context\n"
      "https://example.com/issue/1\n"
      "```\n"
      "log\n"
      "```\n"
      "\n"
      "### Checklist\n"
      "- [x] I searched existing issues\n"
      "### Version\n"
      "_No response_\n";
  const Sections s = extract_sections(issue);
  EXPECT_EQ(s.title, "Crash when saving a draft");
  // Text between the title line and the first heading belongs to no section and ends up here.
  EXPECT_EQ(s.residual_prose, "Saving fails since 2.3 in `drafts/store.py`.");
  // The reproduction section is only fenced code: dropped. Sections whose only
  // prose is a URL or form scaffolding keep their raw text.
  const std::vector<IssueSection> expected = {
      {"Describe the bug", "description", "The `save_draft()` call raises."},
      {"Additional context", "additional_context", "https://example.com/issue/1\n```\nlog\n```"},
      {"Checklist", "other", "- [x] I searched existing issues"},
      {"Version", "environment", "_No response_"},
  };
  EXPECT_EQ(s.sections, expected);
}

TEST(IssueSections, WhereTheTitleAndBodyStart) {
  {
    // The first non-blank line is a level-three heading, so it opens a section and the title stays
    // empty.
    const Sections s = extract_sections("\n### Expected behavior\nit saves\n");
    EXPECT_EQ(s.title, "");
    EXPECT_EQ(s.residual_prose, "");
    ASSERT_EQ(s.sections.size(), 1u);
    EXPECT_EQ(s.sections[0].role, "expected_behavior");
    EXPECT_EQ(s.sections[0].text, "it saves");
  }
  {
    // A level-one heading written the usual way is the title.
    const Sections s = extract_sections("# Expected behavior\nit saves\n");
    EXPECT_EQ(s.title, "Expected behavior");
    EXPECT_EQ(s.residual_prose, "it saves");
    EXPECT_TRUE(s.sections.empty());
  }
  {
    const Sections s = extract_sections("## Crash on save ##\nbody text\n");
    EXPECT_EQ(s.title, "Crash on save");
    EXPECT_EQ(s.residual_prose, "body text");
  }
  {
    // A heading of only '#' is no boundary; a '# ' comment line inside a fenced
    // block is one.
    const Sections s = extract_sections("T\n### Problem\nfirst\n## ##\nsecond\n```sh\n# run it\nmake\n```\n");
    // The opening and closing fence lines, split apart by the `# run it` boundary, appear in
    // neither section's text.
    const std::vector<IssueSection> expected = {{"Problem", "description", "first\n## ##\nsecond"},
                                                {"run it", "other", "make"}};
    EXPECT_EQ(s.sections, expected);
  }
  EXPECT_EQ(extract_sections(" \n\t\n").title, "");
}

// In the first case `~~~` is the wrong character and the next fence has trailing text, so only the
// four backticks close the block; of its info string just the first word is kept. In the second,
// three backticks cannot close four, so the block runs to the end of the text. The third shows
// that a block holding only blank lines is left out.
TEST(IssueSections, FencedCodeBlocks) {
  struct Case {
    std::string text;
    std::vector<IssueCodeBlock> blocks;
  };
  const std::vector<Case> cases = {
      // Closed only by a bare run of the same character at least as long.
      {"before\n```python traceback\n  File \"a.py\"\n~~~\n``` not a close\n````\nafter\n",
       {{"python", "File \"a.py\"\n~~~\n``` not a close"}}},
      {"````\ninside\n```\n  indented\n", {{"", "inside\n```\n  indented"}}},
      {"~~~~\n\n   \n~~~~\nx\n```go\n\tfmt.Println()\n```\n", {{"go", "fmt.Println()"}}},
      {"no fences at all", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_code_blocks(c.text), c.blocks) << c.text;
}

}  // namespace
}  // namespace kavri::local_search::issue_evidence::detail
