/*
 * Runs the whole parser over pasted issue texts and checks the record it builds. The text is split
 * into title, loose prose and sections with roles; paths and stack frames are then matched against
 * a listing of the repository, while symbols, error lines and code blocks come from the text
 * alone. The main test obtains its listing from ripgrep over a temporary tree, and the others pass
 * a short fixed list. They also pin what must not matter, such as line ends, and what an empty
 * text gives.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/text.h"
#include "test_files.h"

namespace kavri::local_search::issue_evidence {
namespace {

using Paths = std::vector<std::string>;

// A pasted bug report in the shape of a GitHub issue form: title, residual prose,
// a description naming one file, a reproduction with a fenced traceback, an
// environment section naming a config file.
const std::string kIssue =
    "KeyError when loading drafts from `drafts/store.py`\n"
    "Loading a saved draft fails after upgrading.\n"
    "\n"
    "### Describe the bug\n"
    "\n"
    "`load_draft()` in drafts/loader.py raises KeyError for old drafts.\n"
    "\n"
    "### Steps to reproduce\n"
    "\n"
    "Run scripts/migrate.py first, then:\n"
    "```pytb\n"
    "Traceback (most recent call last):\n"
    "  File \"/home/me/proj/drafts/loader.py\", line 41, in load_draft\n"
    "    data = store.fetch(key)\n"
    "  File \"/home/me/proj/drafts/store.py\", line 17, in fetch\n"
    "    return self._rows[key]\n"
    "  File \"/usr/lib/python3.11/collections/__init__.py\", line 1121, in __getitem__\n"
    "KeyError: 'draft-7'\n"
    "```\n"
    "\n"
    "### Environment\n"
    "\n"
    "- Python 3.11, settings in config/defaults.py\n"
    "\n"
    "### Expected behavior\n"
    "\n"
    "Old drafts load; see drafts/loader.py.\n";

// The repository the issue is about, listed by ripgrep as the localizer lists it.
Paths list_repository(const test_support::TempTree& tree) {
  for (const char* rel : {"drafts/store.py", "drafts/loader.py", "drafts/__init__.py", "scripts/migrate.py",
                          "config/defaults.py", "README.md"}) {
    tree.write(rel, "# placeholder\n");
  }
  // The trailing slash makes the cut below yield paths relative to the root, with no leading
  // separator.
  const std::string prefix = tree.root().string() + "/";
  Paths rel;
  for (const auto& abs : rg_listing::list_ripgrep_files(tree.root().string())) {
    // A path that does not start with the root is skipped, and the size check in the test would
    // then fail.
    if (rt::text::startswith(abs, prefix)) rel.push_back(abs.substr(prefix.size()));
  }
  return rel;
}

TEST(IssueEvidenceParser, GroundsATemplatedIssueInTheRepository) {
  const test_support::TempTree tree("kavri-issue");
  const Paths listing = list_repository(tree);
  // Stops here if the listing is short, since the path expectations below would then fail for a
  // misleading reason.
  ASSERT_EQ(listing.size(), 6u);

  const IssueEvidence ev = parse_issue_evidence(kIssue, listing);
  // The title is the first line as written, backticks included; the prose between it and the first
  // heading becomes the residual prose.
  EXPECT_EQ(ev.title, "KeyError when loading drafts from `drafts/store.py`");
  EXPECT_EQ(ev.residual_prose, "Loading a saved draft fails after upgrading.");
  std::vector<std::string> roles;
  for (const auto& s : ev.sections) roles.push_back(s.role);
  // Roles are derived from the headings: "Steps to reproduce" becomes "reproduction", and
  // "Expected behavior" gets an underscore.
  EXPECT_EQ(roles, (Paths{"description", "reproduction", "environment", "expected_behavior"}));

  // Ordered by first mention: store.py in the title, loader.py in the description, then migrate.py
  // and defaults.py. The library's collections/__init__.py is not mistaken for drafts/__init__.py,
  // although they share a file name.
  EXPECT_EQ(ev.repo_paths, (Paths{"drafts/store.py", "drafts/loader.py", "scripts/migrate.py", "config/defaults.py"}));
  // Reproduction and environment paths are no localization evidence; the title's
  // path is.
  EXPECT_EQ(ev.localization_paths, (Paths{"drafts/store.py", "drafts/loader.py"}));
  // The third frame of the traceback lies under /usr/lib and matches no listed file, so two
  // remain, in traceback order.
  const std::vector<IssueStackFrame> frames = {{"drafts/loader.py", "load_draft", 41, std::nullopt},
                                               {"drafts/store.py", "fetch", 17, std::nullopt}};
  EXPECT_EQ(ev.stack_frames, frames);
  // The title and a description sentence count because they contain "KeyError"; the last entry
  // comes from inside the fenced block.
  EXPECT_EQ(ev.error_lines, (Paths{"KeyError when loading drafts from `drafts/store.py`",
                                   "`load_draft()` in drafts/loader.py raises KeyError for old drafts.",
                                   "KeyError: 'draft-7'"}));
  ASSERT_EQ(ev.code_blocks.size(), 1u);
  EXPECT_EQ(ev.code_blocks[0].language, "pytb");
  // The body ends with the last line of code, without the closing fence or a trailing newline.
  EXPECT_TRUE(rt::text::endswith(ev.code_blocks[0].body, "KeyError: 'draft-7'"));
  EXPECT_FALSE(ev.symbols.empty());
  EXPECT_NE(std::find(ev.symbols.begin(), ev.symbols.end(), "load_draft"), ev.symbols.end());

  // The symbol count is taken from the result because the exact list of symbols is not pinned
  // here; the other counts are fixed.
  EXPECT_EQ(ev.diagnostics().dump(),
            R"({"sections":4,"repo_paths":4,"localization_paths":2,"stack_frames":2,"symbols":)" +
                std::to_string(ev.symbols.size()) + R"(,"error_lines":3,"code_blocks":1})");

  // Without a listing only the grounded fields change.
  IssueEvidence ungrounded = parse_issue_evidence(kIssue);
  EXPECT_TRUE(ungrounded.repo_paths.empty());
  EXPECT_TRUE(ungrounded.localization_paths.empty());
  EXPECT_TRUE(ungrounded.stack_frames.empty());
  // Once the three grounded fields are copied over, comparing whole records proves that the
  // remaining fields do not depend on the listing.
  ungrounded.repo_paths = ev.repo_paths;
  ungrounded.localization_paths = ev.localization_paths;
  ungrounded.stack_frames = ev.stack_frames;
  EXPECT_EQ(ungrounded, ev);
}

TEST(IssueEvidenceParser, LineEndsDoNotChangeTheEvidence) {
  const Paths listing = {"drafts/store.py", "drafts/loader.py", "scripts/migrate.py", "config/defaults.py"};
  const IssueEvidence lf = parse_issue_evidence(kIssue, listing);
  // Both CRLF and a lone CR must give a record equal to the LF one, including code block bodies
  // and error lines.
  EXPECT_EQ(parse_issue_evidence(rt::text::replace(kIssue, "\n", "\r\n"), listing), lf);
  EXPECT_EQ(parse_issue_evidence(rt::text::replace(kIssue, "\n", "\r"), listing), lf);
}

TEST(IssueEvidenceParser, PathOnlyInFencedCodeIsNoLocalizationEvidence) {
  const Paths listing = {"app/models.py", "app/views.py"};
  const std::string issue =
      "### Description\n"
      "Saving a model crashes.\n"
      "```\n"
      "  File \"/srv/site/app/models.py\", line 3, in save\n"
      "```\n";
  // The fence lies inside a description section, yet its path counts as a repository path and not
  // as localization evidence. The listed app/views.py is never mentioned and does not appear.
  const IssueEvidence ev = parse_issue_evidence(issue, listing);
  // The text opens with a heading, so nothing is left to serve as title or loose prose.
  EXPECT_EQ(ev.title, "");
  EXPECT_EQ(ev.residual_prose, "");
  EXPECT_EQ(ev.repo_paths, (Paths{"app/models.py"}));
  EXPECT_TRUE(ev.localization_paths.empty());

  // The added sentence follows the closing fence, so the path is now named in prose. It is named
  // twice there and still listed once.
  const IssueEvidence named = parse_issue_evidence(issue + "See app/models.py and app/models.py.\n", listing);
  EXPECT_EQ(named.repo_paths, (Paths{"app/models.py"}));
  EXPECT_EQ(named.localization_paths, (Paths{"app/models.py"}));
}

TEST(IssueEvidenceParser, EmptyQuery) {
  const IssueEvidence ev = parse_issue_evidence("", {"a.py"});
  EXPECT_EQ(ev, IssueEvidence{});
  const auto counts = ev.diagnostics();
  // The seven keys are present even when there is nothing to count.
  EXPECT_EQ(counts.size(), 7u);
  for (const auto& [key, count] : counts.items()) EXPECT_EQ(count, 0) << key;
}

}  // namespace
}  // namespace kavri::local_search::issue_evidence
