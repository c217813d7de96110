// The hint ladder and the hint rescue over a small real repository: direct
// mentions, the legs in order under the deadline, admission, seating on the page
// and the diagnostics record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kavri/search/local_search/code_hints/code_hints.h"
#include "kavri/search/local_search/code_paths.h"
#include "kavri/scan/rg_status.h"
#include "hint_repo.h"

namespace {

namespace ch = kavri::local_search::code_hints;
namespace as = kavri::local_search::acquisition_scan;
namespace fs = std::filesystem;
using kavri::models::SearchResult;
using Strings = std::vector<std::string>;

// Paths are cut down lexically, without touching the disk, so `root` must be spelled the way the
// ladder spells it or the result fills with `..`. The order is kept, which makes every comparison
// a check of order as well as content.
Strings relative(const std::vector<fs::path>& files, const fs::path& root) {
  Strings out;
  for (const fs::path& file : files) out.push_back(file.lexically_relative(root).generic_string());
  return out;
}

SearchResult row(const std::string& path, double score) {
  return SearchResult(-1, path, "content of " + path, std::nullopt, std::nullopt, 1, 1, score);
}

// Scores fall by 0.01 a row from 1.0, so a score names the row it came from: index 4 carries 0.96.
// Zero rows give an empty page.
std::vector<SearchResult> page_of(int n) {
  std::vector<SearchResult> rows;
  for (int i = 0; i < n; ++i) rows.push_back(row("other/f" + std::to_string(i) + ".py", 1.0 - 0.01 * i));
  return rows;
}

Strings paths_of(const std::vector<SearchResult>& rows) {
  Strings out;
  for (const SearchResult& r : rows) out.push_back(r.file_path);
  return out;
}

// Five mentions go in and two files come out, in the order of the query. The bare `models.py` in
// the answer is a file at the repository root, not `src/app/models.py`.
TEST(QueryPathHintLadder, DirectMentionsResolveToExistingRepositoryFiles) {
  kavri::test_support::HintRepo repo;
  // The package file has to exist on disk; otherwise its absence from the answer would show a
  // missing file and not the exclusion of installed packages.
  repo.tree().write("node_modules/dep/index.js", "x\n");
  ch::HintLadderOptions options;
  options.head_paths = {"src/web/parser.js"};
  const std::string query =
      "see https://github.com/owner/repo/blob/main/src/go/server.go#L3, node_modules/dep/index.js, "
      "src/app/WIDGETS.py, src/web/parser.js and tests/models.py";
  // The address resolves through its longest existing suffix; an installed package,
  // a case-folded name and a head file are not admitted; the test file gives way to
  // the shorter suffix that names a source file.
  EXPECT_EQ(relative(ch::query_code_path_hint_files(query, repo.root(), options), repo.root()),
            (Strings{"src/go/server.go", "models.py"}));
  // With no root there is nothing to resolve a mention against, and the answer is an empty list,
  // not an error.
  EXPECT_TRUE(ch::query_code_path_hint_files(query, std::nullopt, options).empty());

  // The mention is a full path to an existing file, so it is the `ts` filter that empties the
  // answer.
  options.file_type = "ts";
  EXPECT_TRUE(ch::query_code_path_hint_files("src/app/models.py", repo.root(), options).empty());
}

TEST(QueryPathHintLadder, AtMostFourFilesAndNoLegOnceFull) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  ch::HintLadderOptions options;
  options.scanner = &scanner;
  // Five mentions of existing files and one diagnostic code compete for four slots: `server.go`
  // loses by its place in the query, and the code is never looked up.
  const auto files = ch::query_code_path_hint_files(
      "src/app/models.py src/app/views.py src/app/forms.py src/app/Widgets.py src/go/server.go auth.E003",
      repo.root(), options);
  EXPECT_EQ(relative(files, repo.root()),
            (Strings{"src/app/models.py", "src/app/views.py", "src/app/forms.py", "src/app/Widgets.py"}));
  // The file list alone could not show this: `auth.E003` sits in `models.py` and `views.py`, which
  // are listed already, so a needless scan would leave the same four files.
  EXPECT_EQ(scanner.trace_payload()["work_units"].get<int>(), 0);  // no scan ran
}

TEST(QueryPathHintLadder, LegsAdmitInOrderWithoutRepeats) {
  kavri::test_support::HintRepo repo;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt);
  ch::HintLadderOptions options;
  options.scanner = &scanner;
  // Mention first, then the stack constructor, then the diagnostic code (models.py
  // again, not repeated), then the definition of `Dataset`.
  const std::string query = "src/web/shapes.ts breaks\n    at new Parser (parser.js:1:1)\nadmin.E108 in `Dataset`";
  // Each leg adds one file here, so the order of the answer is the order of the legs: `shapes.ts`
  // by mention, `parser.js` from the stack line, `views.py` from `admin.E108` and `forms.py` as
  // the definer of `Dataset`.
  EXPECT_EQ(relative(ch::query_code_path_hint_files(query, repo.root(), options), repo.root()),
            (Strings{"src/web/shapes.ts", "src/web/parser.js", "src/app/views.py", "src/app/forms.py"}));
}

TEST(QueryPathHintLadder, PassedDeadlineSkipsTheContentScans) {
  kavri::test_support::HintRepo repo;
  as::ScannerOptions scanner_options;
  // The deadline lies one second back on the monotonic clock that the budget functions are
  // measured against, and the scanner and the ladder options share it.
  scanner_options.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  as::LocalAcquisitionScanner scanner(repo.root().string(), std::nullopt, scanner_options);
  ch::HintLadderOptions options;
  options.scanner = &scanner;
  options.deadline_s = scanner_options.deadline_s;
  EXPECT_EQ(ch::query_hint_scan_timeout_sec(options.deadline_s), 0);
  // The leg budget is clamped at zero instead of going to minus one; without a deadline a leg gets
  // its full two seconds.
  EXPECT_DOUBLE_EQ(ch::query_hint_leg_timeout_s(options.deadline_s), 0.0);
  EXPECT_DOUBLE_EQ(ch::query_hint_leg_timeout_s(std::nullopt), 2.0);
  // The scan timeout is in whole seconds, rounded down, so 1.7 s left gives 1 and 0.7 s gives 0,
  // which means no scan. The fractions leave slack: the first call may come up to 0.7 s late and
  // still give 1.
  EXPECT_EQ(ch::query_hint_scan_timeout_sec(kavri::rg_status::monotonic_now() + 1.7), 1);
  EXPECT_EQ(ch::query_hint_scan_timeout_sec(kavri::rg_status::monotonic_now() + 0.7), 0);
  // Direct mentions still resolve; the scans never start.
  EXPECT_EQ(relative(ch::query_code_path_hint_files("src/app/forms.py auth.E003 `DataArray`", repo.root(), options),
                     repo.root()),
            Strings{"src/app/forms.py"});
  // A scan that was never started does not count as an unfinished one, even though the scanner's
  // own deadline has passed.
  EXPECT_TRUE(scanner.complete());
}

TEST(QueryPathHintRescue, SeatsHintFilesAtTheInsertionRank) {
  kavri::test_support::HintRepo repo;
  // Sixteen rows against a `top_k` of 10 leave room below the head: `views.py` at index 15 is
  // outside it and can be promoted, while `forms.py` at index 2 is inside it.
  std::vector<SearchResult> page = page_of(16);
  page[15] = row("src/app/views.py", 0.2);
  page[2] = row("src/app/forms.py", 0.9);
  ch::HintRescueOptions options;
  options.top_k = 10;
  const auto outcome = ch::apply_query_path_hint_rescue(
      page, "src/app/forms.py src/app/views.py src/app/models.py src/go/server.go", repo.root(), options);
  const Strings paths = paths_of(outcome.rows);
  // forms.py sits in the head and stays; views.py is promoted to index 8 with the
  // score of the row it displaces; the absent files are inserted after it.
  EXPECT_EQ(paths[2], "src/app/forms.py");
  EXPECT_EQ(paths[8], "src/app/views.py");
  // Index 8 held a score of 0.92, which replaces the 0.2 that `views.py` brought along. Keeping
  // 0.2 would break the falling order of scores at the seat.
  EXPECT_DOUBLE_EQ(outcome.rows[8].score, page[8].score);
  EXPECT_EQ(paths[9], "src/app/models.py");
  EXPECT_EQ(paths[10], "src/go/server.go");
  // Promotion moves a row and insertion adds one: 16 rows plus `models.py` and `server.go` make
  // 18. No row is dropped to make room.
  EXPECT_EQ(outcome.rows.size(), 18u);
  EXPECT_EQ(outcome.diag["reason"], "rescued");
  EXPECT_EQ(outcome.diag["fired"], true);
  // `forms.py` is missing from the list although the query names it, because a file already in the
  // head needs no rescue.
  EXPECT_EQ(outcome.diag["hint_files"], (Strings{"src/app/views.py", "src/app/models.py", "src/go/server.go"}));
  EXPECT_EQ(outcome.diag["promoted_files"], Strings{"src/app/views.py"});
  EXPECT_EQ(outcome.diag["inserted_files"], (Strings{"src/app/models.py", "src/go/server.go"}));
  // The record opens with its fixed keys in their order; no scanner, no scan flags.
  Strings keys;
  // The expected order is not alphabetical, so the record has to be a JSON object that keeps
  // insertion order.
  for (const auto& [key, value] : outcome.diag.items()) keys.push_back(key);
  EXPECT_EQ(keys, (Strings{"enabled", "fired", "reason", "hint_files", "promoted_files", "inserted_files"}));
  EXPECT_EQ(outcome.placements.size(), 6u);
  EXPECT_EQ(page[15].file_path, "src/app/views.py");  // the input is left as it was
}

TEST(QueryPathHintRescue, SmallPagesAndEmptyLists) {
  kavri::test_support::HintRepo repo;
  struct Case {
    int rows;
    std::int64_t top_k;
    std::size_t seat;
    double score;
  };
  // A seat inside the page takes the score of the row it displaces: index 4 of eight rows gives
  // 0.96, index 0 gives 1.0. A seat past the last row has nothing to displace, so the empty page
  // and the three-row page with `top_k` 10 both fall back to 0.5.
  const Case cases[] = {{8, 5, 4, 0.96}, {3, 1, 0, 1.0}, {0, 10, 0, 0.5}, {3, 10, 3, 0.5}};
  for (const Case& c : cases) {
    ch::HintRescueOptions options;
    options.top_k = c.top_k;
    const auto outcome = ch::apply_query_path_hint_rescue(page_of(c.rows), "src/app/forms.py", repo.root(), options);
    // The page grows by one even when it already exceeds `top_k`: three rows with a `top_k` of 1
    // become four.
    ASSERT_EQ(outcome.rows.size(), static_cast<std::size_t>(c.rows) + 1) << c.top_k;
    EXPECT_EQ(outcome.rows[c.seat].file_path, "src/app/forms.py") << c.top_k;
    EXPECT_DOUBLE_EQ(outcome.rows[c.seat].score, c.score) << c.top_k;
  }
}

// One `options` object is carried through all the steps, so each step must undo or replace what
// the last one set. The scanners are held by pointer and have to outlive the calls that use them.
TEST(QueryPathHintRescue, ReasonsTellWhetherTheScansFinished) {
  kavri::test_support::HintRepo repo;
  const std::vector<SearchResult> page = page_of(3);
  ch::HintRescueOptions options;

  // `models.py` exists and would resolve by mention, so the reason shows that a file type outside
  // code ends the rescue before any lookup.
  options.file_type = "md";
  auto outcome = ch::apply_query_path_hint_rescue(page, "src/app/models.py", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "non_code_file_type");
  EXPECT_EQ(paths_of(outcome.rows), paths_of(page));
  options.file_type.reset();

  // Without a scanner, finding nothing proves nothing, so the reason differs from the one given
  // after finished scans.
  outcome = ch::apply_query_path_hint_rescue(page, "nothing named here", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "acquisition_scan_unavailable");

  as::LocalAcquisitionScanner finished(repo.root().string(), std::nullopt);
  options.scanner = &finished;
  // Both names are absent from the repository and the scans ran to their end, so here the absence
  // is a real answer.
  outcome = ch::apply_query_path_hint_rescue(page, "nothing named here: core.E999 `Missing`", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "no_existing_path_hints");
  EXPECT_FALSE(outcome.diag.contains("hint_scan_incomplete"));

  as::ScannerOptions late;
  // A past deadline alone does not mark a scanner as timed out; asking it for the remaining time
  // does, hence the extra call before the rescue.
  late.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  as::LocalAcquisitionScanner expired(repo.root().string(), std::nullopt, late);
  expired.remaining_timeout(1.0);  // an earlier scan of the request ran out of time
  options.scanner = &expired;
  options.deadline_s = late.deadline_s;
  outcome = ch::apply_query_path_hint_rescue(page, "core.E999", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "hint_scan_timed_out");
  EXPECT_EQ(outcome.diag["hint_scan_timed_out"], true);
  // Files found by mention still fire, and the record keeps the timeout.
  outcome = ch::apply_query_path_hint_rescue(page, "src/app/forms.py", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "rescued");
  EXPECT_EQ(outcome.diag["hint_scan_timed_out"], true);

  std::string many;
  // The 4200 matches in a single file run the scan into its event cap, not into the limit on files
  // per code.
  for (int i = 0; i < 4200; ++i) many += "flag('big.E001')\n";
  repo.tree().write("src/big/flags.py", many);
  as::LocalAcquisitionScanner capped(repo.root().string(), std::nullopt);
  options.scanner = &capped;
  // The deadline of the previous step has already passed. Left in place, it would stop the scan
  // from starting and the cap would never be reached.
  options.deadline_s.reset();
  outcome = ch::apply_query_path_hint_rescue(page, "big.E001", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "hint_scan_incomplete");
  EXPECT_EQ(outcome.diag["hint_scan_cut_off"], true);
  // The cut-off has a key of its own, so `hint_scan_incomplete` appears as the reason but not as a
  // flag.
  EXPECT_FALSE(outcome.diag.contains("hint_scan_incomplete"));
}

TEST(QueryPathHintRescue, HintsThatYieldNoRowLeaveThePage) {
  kavri::test_support::HintRepo repo;
  std::string minified(6000, 'a');
  // The file exists and resolves as a hint, but its one line of more than 6000 characters yields
  // no row to seat. The record still lists it under `hint_files`, while `fired` stays false and
  // the page keeps its three rows.
  repo.tree().write("src/web/bundle.js", "var x=\"" + minified + "\";\n");
  ch::HintRescueOptions options;
  const auto outcome =
      ch::apply_query_path_hint_rescue(page_of(3), "src/web/bundle.js", repo.root(), options);
  EXPECT_EQ(outcome.diag["reason"], "hints_already_head");
  EXPECT_EQ(outcome.diag["fired"], false);
  EXPECT_EQ(outcome.diag["hint_files"], Strings{"src/web/bundle.js"});
  EXPECT_EQ(outcome.rows.size(), 3u);
}

}  // namespace
