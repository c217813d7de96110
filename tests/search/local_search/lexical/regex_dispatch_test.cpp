// The regex road of the merged dispatch over real trees and the real rg, and a
// regex query through the whole program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "kavri/config/settings.h"
#include "kavri/rt/json_text.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri_program.h"
#include "test_files.h"

// POSIX leaves this declaration to the program. The last test walks it to build the child's
// environment.
extern char** environ;

namespace kavri::local_search::lexical {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using test_support::TempTree;

// The regular expressions travel in the same keywords field as fixed words, so match_mode alone
// tells the dispatcher how to read them.
NoIndexQueryPlan regex_plan(std::string name, Strings patterns) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(patterns);
  p.match_mode = "regex";
  return p;
}

// Copying into a sorted map lets the tests compare counts without relying on the order of
// KwDocFreqs.
std::map<std::string, std::int64_t> doc_freqs(const KwDocFreqs& freqs) { return {freqs.begin(), freqs.end()}; }

// file:line of each match, sorted: ripgrep's file order is not fixed.
std::vector<std::string> lines_of(const std::vector<RgMatch>& matches) {
  // The part after the colon is the matched text, not a line number. Duplicates stay, so a line
  // given to a plan through two patterns shows twice.
  std::vector<std::string> out;
  for (const RgMatch& m : matches) out.push_back(fs::path(m.path).filename().string() + ":" + m.content);
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test its own tree and points the user config directory into it, so settings of the
// machine's user do not steer the scans. "foo" occurs in both files of root, but in b.txt only in
// upper case.
class RegexDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The override is static state, so the old value is read before it is replaced, and TearDown
    // puts it back while the tree still exists.
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tree_.path("home/.kavrirc"));
    tree_.write("root/a.txt", "foo bar\nError: disk full\nplain\n");
    tree_.write("root/b.txt", "FOO baz\n");
    std::string many;
    // 150 matching lines exceed the largest allowance tested below, 120, so a result count shows
    // the cap and not the end of the file.
    for (int i = 0; i < 150; ++i) many += "hit" + std::to_string(i) + "\n";
    tree_.write("many/lines.txt", many);
  }
  void TearDown() override { config::detail::set_user_config_dir_for_testing(saved_config_dir_); }
  std::string root() const { return tree_.path("root"); }

  TempTree tree_{"kavri-regex-dispatch"};
  fs::path saved_config_dir_;
};

TEST_F(RegexDispatchTest, RefusalsRecordTheirReasonAndRunNoScan) {
  NoIndexQueryPlan fixed;
  fixed.name = "nlp";
  fixed.keywords = {"foo"};
  struct Case {
    std::vector<NoIndexQueryPlan> plans;
    std::string reason;
    // Refused plans still get an entry each, with an empty match list.
    std::size_t plan_entries;
  };
  for (const Case& c : {Case{{fixed, regex_plan("grep_regex", {"fo+"})}, "mixed_match_modes", 2},
                        Case{{regex_plan("grep_regex", {" ", "\t\n"}), regex_plan("other", {""})}, "no_patterns", 2}}) {
    json diagnostics = json::object();
    rg_status::RipgrepSearchStatus status;
    MergedDispatchOptions options;
    options.keyword_diagnostics = &diagnostics;
    options.status = &status;
    // The driver sends any batch with a regex plan down this road.
    MergedDispatchResult result = merged_ripgrep_dispatch(c.plans, root(), options);
    // The whole object is compared, so a refusal may leave no other key, such as
    // searched_keywords, beside the reason.
    EXPECT_EQ(diagnostics, (json{{"disabled_reason", c.reason}}));
    EXPECT_EQ(result.plan_matches_map.size(), c.plan_entries);
    for (const auto& [name, matches] : result.plan_matches_map) EXPECT_TRUE(matches.empty()) << name;
    EXPECT_TRUE(result.kw_doc_freqs.empty());
    // The context map is dereferenced here, so it must be set even when no scan ran.
    EXPECT_EQ(result.rg_ctx_map->size(), 0u);
    EXPECT_EQ(result.total_files_searched, 0);
  }
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  // An empty batch has no regex plan to choose this road, so the regex function is called
  // directly.
  EXPECT_TRUE(merged_regex_ripgrep_dispatch({}, root(), options).plan_matches_map.empty());
  EXPECT_EQ(diagnostics["disabled_reason"], "no_plans");
}

TEST_F(RegexDispatchTest, LinesGoToThePlansOfEveryPatternThatFindsThem) {
  // The stale value must be overwritten by the run, as checked below.
  json diagnostics = {{"match_mode", "stale"}};
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  // "ba." twice over: repeats and case variants are searched once; "Error" of plan C
  // is not the searched text "error", so it takes nothing through it.
  std::vector<NoIndexQueryPlan> plans = {regex_plan("A", {"foo", "ba.", "error"}), regex_plan("B", {"foo"}),
                                         regex_plan("C", {"BA.", "Error", "absent+"})};
  MergedDispatchResult result = merged_ripgrep_dispatch(plans, root(), options);

  // "foo" and "ba." each find both foo lines and "error" finds one more, so A receives 2 + 2 + 1 =
  // 5 entries. Upper-case E sorts before f.
  EXPECT_EQ(lines_of(*result.plan_matches_map.find("A")),
            (Strings{"a.txt:Error: disk full", "a.txt:foo bar", "a.txt:foo bar", "b.txt:FOO baz", "b.txt:FOO baz"}));
  EXPECT_EQ(lines_of(*result.plan_matches_map.find("B")), (Strings{"a.txt:foo bar", "b.txt:FOO baz"}));
  // "BA." would match two lines, but the searched spelling is the earlier "ba.", and ownership
  // goes by exact pattern text.
  EXPECT_TRUE(result.plan_matches_map.find("C")->empty());
  // Keys are lower-case; a pattern that found nothing has none.
  EXPECT_EQ(doc_freqs(result.kw_doc_freqs),
            (std::map<std::string, std::int64_t>{{"foo", 2}, {"ba.", 2}, {"error", 1}}));
  EXPECT_EQ(result.total_files_searched, 2);

  EXPECT_EQ(diagnostics["match_mode"], "regex");
  // Order is first appearance over the plans: A gives three, B repeats "foo", and C adds only
  // "absent+".
  EXPECT_EQ(diagnostics["searched_keywords"], (json{"foo", "ba.", "error", "absent+"}));
  EXPECT_EQ(diagnostics["searched_keyword_count"], 4);
  EXPECT_EQ(diagnostics["context_lines"], 0);
  // Three distinct lines were found, although A alone holds five entries.
  EXPECT_EQ(diagnostics["match_count"], 3);
  // Unlike kw_doc_freqs, the diagnostics keep a zero for a pattern without matches.
  EXPECT_EQ(diagnostics["doc_freqs"], (json{{"foo", 2}, {"ba.", 2}, {"error", 1}, {"absent+", 0}}));
  EXPECT_EQ(diagnostics["searched_keywords_without_matches"], json{"absent+"});
  EXPECT_FALSE(diagnostics.contains("dispatch_keywords"));
  EXPECT_FALSE(diagnostics.contains("dispatch_autocut_shadow"));
}

TEST_F(RegexDispatchTest, AnUnreadablePatternTakesNoPartInTheReTest) {
  // A pattern the re-test engine cannot compile reaches no plan and has no count.
  auto line = [](std::string path, std::string content) {
    RgMatch m;
    m.path = std::move(path);
    m.line_number = 1;
    m.content = std::move(content);
    return m;
  };
  // The capital in "Plain words" makes the count of 2 below depend on a re-test that ignores case.
  const std::vector<RgMatch> matches = {line("a.txt", "Plain words"), line("b.txt", "plain")};
  auto [map, freqs] = dispatch_regex_matches_to_plans(
      {regex_plan("A", {"(unclosed", "plain"}), regex_plan("B", {"(unclosed"})}, {"(unclosed", "plain"}, matches);
  EXPECT_EQ(map.find("A")->size(), 2u);
  EXPECT_TRUE(map.find("B")->empty());
  EXPECT_EQ(doc_freqs(freqs), (std::map<std::string, std::int64_t>{{"plain", 2}}));

  // A lone plan owns every line, tested or not, and every pattern counts all files.
  auto [lone, lone_freqs] = dispatch_regex_matches_to_plans({regex_plan("A", {"Zz+", "plain"})}, {"Zz+", "plain"},
                                                            {matches[0], matches[0], matches[1]});
  // The repeated first match is kept, so the plan holds three entries.
  EXPECT_EQ(lone.find("A")->size(), 3u);
  // Counts are of distinct files: a.txt twice and b.txt once make 2. "Zz+" fits neither line yet
  // gets the same count, under its lower-case key.
  EXPECT_EQ(doc_freqs(lone_freqs), (std::map<std::string, std::int64_t>{{"zz+", 2}, {"plain", 2}}));
}

TEST_F(RegexDispatchTest, ThePerFileCapSumsEveryPlansAllowance) {
  struct Case {
    std::vector<std::string> names;
    // An unset limit or a zero leaves the default allowance in force: 40 for "nlp" and 20 for
    // another plan.
    std::optional<std::int64_t> raw_nlp, raw_other;
    std::size_t matches;
  };
  // The sums are 20 for one plan, 40 + 20 = 60 for two, and 100 + 20 = 120 when the zero falls
  // back to the default.
  for (const Case& c : {Case{{"grep_regex"}, std::nullopt, std::nullopt, 20},
                        Case{{"nlp", "grep_regex"}, std::nullopt, std::nullopt, 60},
                        Case{{"nlp", "grep_regex"}, 100, 0, 120}}) {
    std::vector<NoIndexQueryPlan> plans;
    for (const std::string& name : c.names) plans.push_back(regex_plan(name, {"hit[0-9]+"}));
    MergedDispatchOptions options;
    options.raw_nlp_max_matches = c.raw_nlp;
    options.raw_other_max_matches = c.raw_other;
    options.context_lines = 0;
    MergedDispatchResult result = merged_ripgrep_dispatch(plans, tree_.path("many"), options);
    // The last plan is "grep_regex" in each case. It gets the full summed cap, not just its own
    // 20, because both plans share one pattern and its matches.
    EXPECT_EQ(result.plan_matches_map.find(c.names.back())->size(), c.matches) << c.names.size();
  }
}

TEST_F(RegexDispatchTest, ASpentDeadlineStartsNoScanAndReportsTimedOut) {
  json diagnostics = json::object();
  // The deadline lies one second in the past on the monotonic clock, so it is spent before
  // dispatch begins.
  rg_status::RipgrepSearchStatus status(
      rg_status::RipgrepSearchStatus::Options{rg_status::monotonic_now() - 1.0, std::nullopt});
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.status = &status;
  MergedDispatchResult result = merged_ripgrep_dispatch({regex_plan("grep_regex", {"fo+"})}, root(), options);
  EXPECT_TRUE(status.timed_out());
  EXPECT_TRUE(result.plan_matches_map.find("grep_regex")->empty());
  EXPECT_EQ(result.total_files_searched, 0);
  // The patterns are recorded although nothing was scanned, which tells a timeout from a refusal.
  EXPECT_EQ(diagnostics["searched_keywords"], json{"fo+"});
  EXPECT_EQ(diagnostics["match_count"], 0);
}

// A query that is nothing but a regular expression is served by the regex scan.
TEST(RegexQueryProgram, ARegexQueryFindsItsLines) {
  // The test needs the built program, so a missing binary skips it instead of failing.
  if (!fs::exists(test_support::kavri_binary())) GTEST_SKIP() << "build the kavri target first";
  TempTree tree("kavri-regex-query");
  tree.write("src/lock.c", "void f(void) {\n  spin_lock_irqsave(&l, flags);\n}\n");
  // This file holds "spin" but nothing the expression matches, so a search for loose word parts
  // would wrongly list it.
  tree.write("src/other.c", "int spin = 1;\n");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    // Variables that could lead the child to the user's own configuration are left out; others,
    // such as PATH, pass through.
    if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_") && !entry.starts_with("KAVRI_"))
      env.push_back(entry);
  }
  env.push_back("HOME=" + tree.path("home"));
  test_support::KavriRun run = test_support::run_kavri(
      {"search", "--mode", "fast", "--json", R"(spin_lock_\w+)", tree.path("src")}, std::nullopt,
      std::chrono::seconds(60), env);
  // Checked before parsing, because json::parse throws on output that is not JSON and would hide
  // the program's error text.
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const json page = json::parse(run.out);
  ASSERT_FALSE(page["results"].empty()) << run.out;
  EXPECT_TRUE(page["results"][0]["ref"].get<std::string>().starts_with("lock.c:")) << run.out;
  // The raw output is searched, so a mention of other.c in any field fails the test.
  EXPECT_EQ(run.out.find("other.c"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kavri::local_search::lexical
