/*
 * Pins two properties of the evidence records: the dedupe helper keeps first occurrences and drops
 * empty strings, and the diagnostics give counts in a fixed order without quoting the issue.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kavri/search/local_search/issue_evidence/issue_evidence.h"

namespace ie = kavri::local_search::issue_evidence;

TEST(IssueEvidenceRecords, DedupeDropsEmptyAndRepeatsKeepingFirst) {
  EXPECT_EQ(ie::detail::dedupe({"a.py", "", "b.py", "a.py"}),
            (std::vector<std::string>{"a.py", "b.py"}));
}

TEST(IssueEvidenceRecords, DiagnosticsAreSevenOrderedCounts) {
  ie::IssueEvidence empty;
  // Comparing the dumped text, not single values, also fixes the order of the keys.
  EXPECT_EQ(empty.diagnostics().dump(),
            R"({"sections":0,"repo_paths":0,"localization_paths":0,"stack_frames":0,)"
            R"("symbols":0,"error_lines":0,"code_blocks":0})");

  ie::IssueEvidence ev;
  // The word "secret" is a marker: if any of the issue's text reached the diagnostics, the search
  // at the end would find it.
  ev.title = "secret title";
  ev.residual_prose = "secret prose";
  ev.sections = {{"Describe the bug", "description", "x"}};
  ev.repo_paths = {"a.py", "b.py"};
  ev.stack_frames = {{"a.py", "f", 3, std::nullopt}};
  ev.code_blocks = {{"py", "x = 1"}, {"", "y"}};
  const auto d = ev.diagnostics();
  EXPECT_EQ(d["sections"], 1);
  EXPECT_EQ(d["repo_paths"], 2);
  EXPECT_EQ(d["localization_paths"], 0);
  EXPECT_EQ(d["stack_frames"], 1);
  EXPECT_EQ(d["code_blocks"], 2);
  EXPECT_EQ(d.dump().find("secret"), std::string::npos);
}
