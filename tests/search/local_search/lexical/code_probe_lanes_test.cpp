/*
 * Tests how a code search with many keywords picks the ones it scans for. Probe scans with a low
 * event limit run first, one per lane of plans, and a saturated lane is split by plan and then by
 * keyword; reselect_code_dispatch_keywords turns the probe matches into at most 20 keywords for
 * one final scan. The first tests feed made-up matches to the selection alone, the fixture tests
 * run the dispatch mostly over real scans in a temporary tree, and the last starts the built
 * program. Probes can call back from several threads, so what the callbacks record is under a
 * mutex or atomic.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <atomic>
#include <map>

#include "kavri/config/settings.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "kavri_program.h"
#include "test_files.h"

namespace kavri::local_search::lexical {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using rg_status::RipgrepSearchStatus;
using test_support::write_file;

// Two digits keep one name from being part of another, as w1 would be of w10.
std::string word(int i) { return fmt::format("w{:02}", i); }

// `files` probe matches of keyword, one per file f000, f001, ...
void add_hits(std::vector<RgMatch>& matches, const std::string& keyword, int files) {
  // File names start at f000 for every keyword, so files overlap: two keywords in 9 and 4 files
  // make 9 files in the sample, not 13.
  for (int f = 0; f < files; ++f) {
    RgMatch m;
    m.path = fmt::format("f{:03}", f);
    m.content = "call " + keyword + "(x)";
    matches.push_back(std::move(m));
  }
}

// get throws unless the value is an array of strings, so a missing or misshapen entry fails the
// test.
Strings strings(const json& value) { return value.get<Strings>(); }

TEST(CodeKeywordReselection, SharesOfProbeFilesSortKeywordsIntoClasses) {
  // w01 in 30 of 100 files and w02 in exactly a quarter are broad; w03..w23 are
  // useful (w03 in 24 files), one more than the target; w24, w25 were never seen.
  MergedKeywordSelection selection;
  std::vector<RgMatch> matches;
  for (int i = 1; i <= 25; ++i) selection.keywords.push_back(word(i));
  selection.keywords.push_back(" W03 ");  // the same key again
  add_hits(matches, "w01", 30);
  // 25 of 100 files is a quarter and already counts as broad, while the 24 of w03 do not. The
  // match is written "W02" and still counts for w02.
  add_hits(matches, "W02", 25);
  add_hits(matches, "w03", 24);
  for (int i = 4; i <= 23; ++i) add_hits(matches, word(i), 1);
  auto [selected, meta] = reselect_code_dispatch_keywords(selection, matches, 100, false);

  // w03 to w23 make 21 useful keywords; the first 20 in selection order stay and w23 goes.
  Strings useful;
  for (int i = 3; i <= 22; ++i) useful.push_back(word(i));
  EXPECT_EQ(selected, useful);
  EXPECT_EQ(meta["target_keyword_count"], 20);
  EXPECT_EQ(meta["probe_keyword_count"], 25);
  EXPECT_EQ(meta["probe_match_count"], matches.size());
  EXPECT_EQ(meta["probe_file_count"], 100);
  EXPECT_EQ(strings(meta["dropped_high_df"]), (Strings{"w01", "w02"}));
  EXPECT_EQ(strings(meta["dropped_by_target_cap"]), Strings{"w23"});
  EXPECT_EQ(strings(meta["dropped_zero_hit"]), (Strings{"w24", "w25"}));
  EXPECT_TRUE(meta["retained_unseen"].empty());
  EXPECT_EQ(strings(meta["selected_keywords"]), selected);
  // ordered_json keeps the order of insertion, so this pins the order of the keys as well as their
  // names.
  Strings keys;
  for (const auto& item : meta.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Strings{"target_keyword_count", "probe_keyword_count", "probe_match_count", "probe_saturated",
                           "probe_file_count", "protected_keywords", "retained_unseen", "dropped_zero_hit",
                           "dropped_high_df", "dropped_by_target_cap", "selected_keywords"}));
}

TEST(CodeKeywordReselection, ProtectedKeywordsLeadAndSaturationReservesUnseenSlots) {
  struct Case {
    int unseen;
    bool saturated;
    std::size_t useful_kept, unseen_kept;
  };
  // The target is 20 and the 3 anchors take their places first. A saturated probe may have cut off
  // real hits, so up to 4 places go to unseen keywords and useful ones fill the rest: 20 - 3 - 4 =
  // 13, or 20 - 3 - 2 = 15 with two unseen. Without saturation no place is held for unseen
  // keywords, and useful ones take all 17.
  for (const Case& c : {Case{10, true, 13, 4}, Case{2, true, 15, 2}, Case{10, false, 17, 0}}) {
    SCOPED_TRACE(fmt::format("unseen={} saturated={}", c.unseen, c.saturated));
    MergedKeywordSelection selection;
    std::vector<RgMatch> matches;
    Strings useful, unseen;
    for (int i = 1; i <= 30; ++i) {
      useful.push_back(word(i));
      add_hits(matches, word(i), 1);
    }
    for (int i = 0; i < c.unseen; ++i) unseen.push_back(word(50 + i));
    // Anchors of the literal plans, written last: one in every file, one never seen.
    const Strings anchors{"parse_args", "HttpRouter", "utf8_decode"};
    // In 100 of 100 files, which would make another keyword too broad; being protected outweighs
    // it.
    add_hits(matches, "parse_args", 100);
    add_hits(matches, "HttpRouter", 3);
    selection.keywords = useful;
    selection.keywords.insert(selection.keywords.end(), unseen.begin(), unseen.end());
    selection.keywords.insert(selection.keywords.end(), anchors.begin(), anchors.end());
    // Being in the grep_literal plan is what protects the anchors; the selection itself lists them
    // last.
    selection.plan_keywords = {{"nlp", useful}, {"grep_literal", anchors}};
    auto [selected, meta] = reselect_code_dispatch_keywords(selection, matches, 100, c.saturated);

    Strings expected = {"parse_args", "HttpRouter", "utf8_decode"};
    expected.insert(expected.end(), useful.begin(), useful.begin() + c.useful_kept);
    expected.insert(expected.end(), unseen.begin(), unseen.begin() + c.unseen_kept);
    EXPECT_EQ(selected, expected);
    EXPECT_EQ(selected.size(), 3 + c.useful_kept + c.unseen_kept);
    EXPECT_EQ(strings(meta["protected_keywords"]), anchors);
    EXPECT_EQ(strings(meta["retained_unseen"]), Strings(unseen.begin(), unseen.begin() + c.unseen_kept));
    EXPECT_EQ(strings(meta["dropped_zero_hit"]), Strings(unseen.begin() + c.unseen_kept, unseen.end()));
    EXPECT_EQ(meta["dropped_by_target_cap"].size(), 30 - c.useful_kept);
    EXPECT_TRUE(meta["dropped_high_df"].empty());
  }
}

TEST(CodeKeywordReselection, SomethingSurvivesAndTheCountsStayHonest) {
  {  // Every keyword broad: the one in the fewest files stays, the earliest on a tie.
    MergedKeywordSelection selection;
    selection.keywords = {"aa", "bb", "cc"};
    std::vector<RgMatch> matches;
    add_hits(matches, "aa", 9);
    add_hits(matches, "bb", 4);
    add_hits(matches, "cc", 4);
    // aa is in 9 of 9 files, bb and cc in 4 of 9: all above a quarter.
    auto [selected, meta] = reselect_code_dispatch_keywords(selection, matches, 0, false);
    EXPECT_EQ(selected, Strings{"bb"});
    // No file count from the probes: the files seen in the sample are the denominator.
    EXPECT_EQ(meta["probe_file_count"], 9);
    EXPECT_EQ(strings(meta["dropped_high_df"]), (Strings{"aa", "cc"}));
  }
  {  // Nothing seen, no saturation: the first keyword stays.
    MergedKeywordSelection selection;
    selection.keywords = {"aa", "bb"};
    auto [selected, meta] = reselect_code_dispatch_keywords(selection, {}, 0, false);
    EXPECT_EQ(selected, Strings{"aa"});
    EXPECT_EQ(strings(meta["dropped_zero_hit"]), Strings{"bb"});
  }
  {  // More protected keywords than the target: the first 20, the rest in no list.
    MergedKeywordSelection selection;
    Strings anchors;
    for (int i = 1; i <= 22; ++i) anchors.push_back("read_" + word(i));
    selection.keywords = anchors;
    selection.plan_keywords = {{"code_literals", anchors}};
    auto [selected, meta] = reselect_code_dispatch_keywords(selection, {}, 10, true);
    EXPECT_EQ(selected, Strings(anchors.begin(), anchors.begin() + 20));
    // Searches the whole record, so the keyword may not turn up in any of its lists.
    EXPECT_EQ(meta.dump().find("read_w21"), std::string::npos);
  }
  {  // No keywords at all.
    auto [selected, meta] = reselect_code_dispatch_keywords(MergedKeywordSelection{}, {}, 0, false);
    EXPECT_TRUE(selected.empty());
    EXPECT_EQ(meta["probe_keyword_count"], 0);
  }
}

TEST(RetryProtection, PreciseAnchorsAndProtectedKeywords) {
  // An underscore, digits mixed with letters, or capitals beyond the first letter can make an
  // anchor, and outer brackets do not count against it. Plain and capitalised words, bare numbers,
  // very short words and common names such as "json" and "api" do not qualify; "URL" passes but
  // "JSON" does not.
  for (const auto& [keyword, anchor] : std::vector<std::pair<std::string, bool>>{
           {"parallel_read_safe", true}, {"(parse_args)", true}, {"utf8", true},     {"URL", true},
           {"SphinxEventIO", true},      {"x²y", true},          {"Parser", false},  {"parser", false},
           {"ab", false},                {"1234", false},        {"2024-01", false}, {"json", false},
           {"JSON", false},              {"api", false},         {".json", false},   {"  ", false}})
    EXPECT_EQ(is_precise_retry_anchor(keyword), anchor) << keyword;

  MergedKeywordSelection selection;
  // The 7 is passed over because it is not a string; the repeated literal is kept twice.
  selection.meta["fielded_query_literals"] = json{"/api/search", 7, "/api/search"};
  // "parse_args" from grep_literal wins over "PARSE_ARGS", although phrases is listed first here.
  // "/API/SEARCH" repeats a literal already taken, "request" is too plain, and hyde keywords are
  // not protected even when they look like code.
  selection.plan_keywords = {{"phrases", {"PARSE_ARGS", "/API/SEARCH"}},
                             {"code_literals", {"request", "io_uring"}},
                             {"grep_literal", {"parse_args"}},
                             {"hyde", {"HyDE_only"}}};
  EXPECT_EQ(saturation_retry_protected_keywords(selection, false), (Strings{"/api/search", "/api/search"}));
  // Plans in a fixed order, the first written form of a key, noise words left out.
  EXPECT_EQ(saturation_retry_protected_keywords(selection, true),
            (Strings{"/api/search", "/api/search", "parse_args", "io_uring"}));
}

NoIndexQueryPlan plan(std::string name, Strings keywords) {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.keywords = std::move(keywords);
  return p;
}

// Gives each test its own directory and sends main scans through a wrapper that notes the keywords
// and then runs the real scan. The producer and the user config directory are global to the
// process, so TearDown must restore both; the wrapper holds `this` and must not outlive the
// fixture.
class CodeProbeLanesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-lanes-XXXXXX").string();
    // mkdtemp writes the final name into the buffer, so tmpl has to be a writable string.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    // The path is inside the new directory, so the settings of whoever runs the test stay out.
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    saved_main_ = fast_search::main_rg_producer();
    fast_search::main_rg_producer() = [this](const Strings& keywords, const Strings& targets,
                                             const fast_search::MainRgOptions& options) {
      {
        // The lock covers the note alone; holding it during the scan would run concurrent probes
        // one after another.
        std::lock_guard lock(mu_);
        scans_.push_back(keywords);
      }
      return fast_search::run_main_rg(keywords, targets, options);
    };
    root_ = tmp_ + "/root";
  }
  void TearDown() override {
    fast_search::main_rg_producer() = saved_main_;
    config::detail::set_user_config_dir_for_testing(saved_config_dir_);
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }
  std::size_t scan_count() {
    std::lock_guard lock(mu_);
    return scans_.size();
  }

  std::string tmp_, root_;
  fs::path saved_config_dir_;
  fast_search::MainRgProducer saved_main_;
  std::mutex mu_;
  std::vector<Strings> scans_;
};

TEST_F(CodeProbeLanesTest, SaturatedLanesSplitByPlanThenByKeywordOverRealScans) {
  std::string stray;
  // Twelve matching lines in one file, and below eight files with "common", go past the probes'
  // limit of 5 events and saturate them.
  for (int i = 0; i < 12; ++i) stray += "const x" + std::to_string(i) + " = stray;\n";
  write_file(root_ + "/a.ts", stray);
  for (int i = 0; i < 8; ++i) write_file(root_ + "/c" + std::to_string(i) + ".ts", "common();\n");
  write_file(root_ + "/hooks.ts", "useState(fetchData); hookA(); phraseB();\n");
  write_file(root_ + "/view.ts", "render(widget);\n");
  for (int i = 0; i < 4; ++i) write_file(root_ + "/other" + std::to_string(i) + ".ts", "nothing here\n");

  // These make three lanes: nlp, explicit for grep_literal, and generated for hyde, phrases and
  // the keyword of no plan. "common" is in two plans, but once split it goes with hyde, so phrases
  // probes "phraseB" alone.
  std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"render", "widget"}), plan("grep_literal", {"useState", "fetchData"}),
                                         plan("hyde", {"common", "hookA"}), plan("phrases", {"common", "phraseB"})};
  MergedKeywordSelection selection;
  // "stray" belongs to no plan.
  selection.keywords = {"render", "widget", "useState", "fetchData", "common", "hookA", "phraseB", "stray"};
  for (const NoIndexQueryPlan& p : plans) selection.plan_keywords.emplace_back(p.name, p.keywords);
  selection.merged_max = 100;

  RipgrepSearchStatus status;
  status.mark_truncated();  // a request already incomplete counts the final scan as saturated
  json diagnostics = json::object();
  std::vector<std::pair<Strings, detail::SelectedKeywordScan>> runs;
  std::mutex runs_mu;
  detail::CodeProbeLaneInputs in;
  in.plans = &plans;
  in.selection = &selection;
  in.probe_match_event_limit = 5;
  in.status = &status;
  in.keyword_diagnostics = &diagnostics;
  // Stands in for the caller's scan. Unset options fall back to the request's values, and a null
  // status means the request's own, so a probe must bring its own status to keep its cut-offs out
  // of it.
  in.run = [&](const Strings& keywords, const detail::SelectedKeywordScan& s) {
    {
      std::lock_guard lock(runs_mu);
      runs.emplace_back(keywords, s);
    }
    fast_search::RipgrepSearchOptions so;
    so.max_matches_per_file = s.max_matches_per_file.value_or(selection.merged_max);
    so.context_lines = s.context_lines.value_or(0);
    so.max_match_events = s.max_match_events;
    so.warn_on_match_event_limit = s.warn_on_match_event_limit;
    so.filter_keyword_contract = false;
    so.status = s.status ? s.status : &status;
    return fast_search::ripgrep_search(keywords, root_, so);
  };
  detail::CodeProbeLaneResult out = detail::code_probe_lane_dispatch(in);

  // Accepted probes only, earlier batches first; single-keyword probes stay even cut off.
  json lanes = json::array();
  for (const json& row : diagnostics["df_probe_lane_scans"])
    lanes.push_back(json{row["lane"], row["keyword_count"], row["saturated"]});
  // The generated lane itself is missing, since its saturated probe was replaced by its parts; so
  // was generated:hyde, replaced by its two keywords. "remaining" and "keyword_1" are saturated
  // too but hold a single keyword and cannot be split further.
  EXPECT_EQ(lanes, (json{{"nlp", 2, false},
                         {"explicit", 2, false},
                         {"generated:phrases", 1, false},
                         {"generated:remaining", 1, true},
                         {"generated:hyde:keyword_1", 1, true},
                         {"generated:hyde:keyword_2", 1, false}}))
      << diagnostics.dump();
  EXPECT_TRUE(out.probe_saturated);
  // Probes: 3 lanes, then hyde, phrases and the remainder, then hyde's two keywords;
  // and the final scan.
  EXPECT_EQ(scan_count(), 9u);
  // Probes are told apart from the final scan by their event limit of 5. The -1 stands for an
  // unset per-file limit, so that it shows up as a mismatch below.
  std::map<Strings, std::int64_t> probe_limits;
  for (const auto& [keywords, s] : runs)
    if (s.max_match_events == 5) {
      EXPECT_EQ(s.context_lines, 0);
      EXPECT_FALSE(s.publish_index_dispatch);
      EXPECT_NE(s.status, &status);
      probe_limits[keywords] = s.max_matches_per_file.value_or(-1);
    }
  EXPECT_EQ(probe_limits[(Strings{"render", "widget"})], RG_BASE_MAX_NLP);
  EXPECT_EQ(probe_limits[(Strings{"useState", "fetchData"})], RG_BASE_MAX_AUX);
  // The generated lane holds two plans, hyde and phrases, and gets the limit twice; "stray" has no
  // plan and gets merged_max.
  EXPECT_EQ(probe_limits[(Strings{"common", "hookA", "phraseB", "stray"})], 2 * RG_BASE_MAX_AUX);
  EXPECT_EQ(probe_limits[Strings{"stray"}], 100);

  // Even the capped probe saw "common" in a quarter of the files or more: too broad
  // for the final scan. The anchors of the literal and phrase plans lead.
  EXPECT_EQ(out.keywords, (Strings{"useState", "fetchData", "phraseB", "render", "widget", "hookA", "stray"}));
  EXPECT_EQ(diagnostics["searched_keywords"], json(out.keywords));
  EXPECT_EQ(diagnostics["searched_keyword_count_before_df_reselect"], 8);
  EXPECT_EQ(strings(diagnostics["df_reselect"]["dropped_high_df"]), Strings{"common"});
  EXPECT_EQ(out.active_plan_keywords,
            (PlanKeywords{{"nlp", {"render", "widget"}},
                          {"grep_literal", {"useState", "fetchData"}},
                          {"hyde", {"hookA"}},
                          {"phrases", {"phraseB"}}}));
  ASSERT_EQ(runs.back().first, out.keywords);
  EXPECT_EQ(runs.back().second.max_match_events, RG_MAX_MATCH_EVENTS);
  EXPECT_EQ(runs.back().second.status, nullptr);
  EXPECT_TRUE(out.replay_primary);
  // The probes' cut-offs stay their own.
  EXPECT_FALSE(status.cut_off());
}

TEST_F(CodeProbeLanesTest, AFailedProbeReachesTheCallerAfterItsPeersEnd) {
  write_file(root_ + "/a.ts", "alpha beta\n");
  std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"alpha"}), plan("hyde", {"beta"})};
  MergedKeywordSelection selection;
  selection.keywords = {"alpha", "beta"};
  selection.plan_keywords = {{"nlp", {"alpha"}}, {"hyde", {"beta"}}};
  std::atomic<int> finished{0};
  detail::CodeProbeLaneInputs in;
  in.plans = &plans;
  in.selection = &selection;
  in.probe_match_event_limit = 5;
  in.run = [&](const Strings& keywords, const detail::SelectedKeywordScan&) {
    if (keywords == Strings{"alpha"}) throw std::runtime_error("scan failed");
    // Outlasts the failing probe. If the dispatch returned without waiting, finished would still
    // be 0 and this callback would go on using locals of a test that had ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++finished;
    return rg_process::RgRunResult{{}, std::make_shared<fast_search::RgContextStore>(), 1};
  };
  EXPECT_THROW(detail::code_probe_lane_dispatch(in), std::runtime_error);
  EXPECT_EQ(finished.load(), 1);
}

TEST_F(CodeProbeLanesTest, OnlyLargeJavaScriptAndTypeScriptSearchesTakeTheLanes) {
  // Each identifier in a file of its own, among many files without any.
  Strings keywords;
  for (int i = 1; i <= 21; ++i) {
    keywords.push_back("ident" + word(i));
    write_file(root_ + "/mod" + word(i) + ".ts", "export const ident" + word(i) + " = 1;\n");
  }
  // Filler raises the file count to 81, so an identifier found in one file stays far below a
  // quarter.
  for (int i = 0; i < 60; ++i) write_file(root_ + "/filler" + std::to_string(i) + ".ts", "nothing\n");
  struct Case {
    std::size_t keyword_count;
    std::string lang;
    bool lanes;
  };
  // 21 keywords are one past the target of 20, and 20 are not enough for the lanes. The language
  // is matched without outer spaces or case; "go" takes the single scan even with 21 keywords.
  for (const Case& c : {Case{21, " TypeScript ", true}, Case{21, "tsx", true}, Case{20, "ts", false},
                        Case{21, "go", false}}) {
    SCOPED_TRACE(c.lang + std::to_string(c.keyword_count));
    const std::size_t scans_before = scan_count();
    json diagnostics = json::object();
    MergedDispatchOptions options;
    options.code_mode = true;
    options.code_lang = c.lang;
    options.keyword_diagnostics = &diagnostics;
    std::vector<NoIndexQueryPlan> plans = {
        plan("nlp", Strings(keywords.begin(), keywords.begin() + c.keyword_count))};
    MergedDispatchResult result = merged_ripgrep_dispatch(plans, root_, options);
    EXPECT_EQ(diagnostics.contains("df_probe_lane_scans"), c.lanes) << diagnostics.dump();
    const std::size_t searched = c.lanes ? 20 : c.keyword_count;
    EXPECT_EQ(diagnostics["searched_keyword_count"], searched);
    // Each identifier stands on one line of one file, so matches equal keywords searched.
    EXPECT_EQ(result.plan_matches_map.find("nlp")->size(), searched);
    // The lanes: one probe of the single "nlp" lane, then the final scan.
    EXPECT_EQ(scan_count() - scans_before, c.lanes ? 2u : 1u);
    if (c.lanes) {
      EXPECT_EQ(diagnostics["df_probe_lane_scans"].size(), 1u);
      EXPECT_EQ(diagnostics["df_probe_lane_scans"][0]["lane"], "nlp");
      EXPECT_EQ(diagnostics["searched_keyword_count_before_df_reselect"], 21);
      EXPECT_EQ(diagnostics["dispatch_keywords"].size(), 20u);
      EXPECT_EQ(diagnostics["df_reselect"]["dropped_by_target_cap"].size(), 1u);
    }
  }
}


TEST_F(CodeProbeLanesTest, ASaturatedFinalScanReplaysTheUsersKeptKeywords) {
  Strings keywords;
  for (int i = 1; i <= 21; ++i) {
    keywords.push_back("ident" + word(i));
    write_file(root_ + "/mod" + word(i) + ".ts", "export const ident" + word(i) + " = 1;\n");
  }
  for (int i = 0; i < 60; ++i) write_file(root_ + "/filler" + std::to_string(i) + ".ts", "nothing\n");
  write_file(root_ + "/extra.ts", "const helperValue = 2;\n");
  RipgrepSearchStatus status;
  status.mark_truncated();  // counts as a saturated final scan
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.code_mode = true;
  options.code_lang = "ts";
  options.keyword_diagnostics = &diagnostics;
  options.status = &status;
  // 22 keywords compete for 20 places. "helperValue" keeps one, which leaves 19 of the 21 nlp
  // identifiers.
  MergedDispatchResult result =
      merged_ripgrep_dispatch({plan("nlp", keywords), plan("hyde", {"helperValue"})}, root_, options);

  // Two lane probes, the final scan, then the replay of the "nlp" plan's share.
  EXPECT_EQ(scan_count(), 4u);
  ASSERT_TRUE(diagnostics.contains("primary_nlp_replay")) << diagnostics.dump();
  EXPECT_EQ(diagnostics["primary_nlp_replay"]["reason"], "df_reselect_final_saturated");
  EXPECT_EQ(diagnostics["primary_nlp_replay"]["keyword_count"], 19);
  // Still 19, not 38: the replay finds the same lines again and they are not counted twice.
  EXPECT_EQ(result.plan_matches_map.find("nlp")->size(), 19u);
  EXPECT_EQ(result.plan_matches_map.find("hyde")->size(), 1u);
}

// The whole program: a JavaScript search naming more than 20 literals probes its
// keywords first and runs its final merged scan with at most 20 of them.
TEST(CodeProbeLanesProgram, AJavaScriptSearchWithManyLiteralsScansAtMostTwentyKeywords) {
  if (!fs::exists(test_support::kavri_binary())) GTEST_SKIP() << "build the kavri target first";
  test_support::TempTree tree("kavri-lanes-tree");
  test_support::TempTree home("kavri-lanes-home");
  Strings literals;
  for (int i = 1; i <= 24; ++i) {
    literals.push_back("handle" + word(i) + "Event");
    tree.write("src/mod" + word(i) + ".js", "export function handle" + word(i) + "Event(e) {\n  return e;\n}\n");
  }
  for (int i = 0; i < 40; ++i) tree.write("src/other" + std::to_string(i) + ".js", "export const x = 1;\n");
  std::string query = "where are";
  for (const std::string& literal : literals) query += " `" + literal + "`";

  // An rg that logs how many patterns each fixed-string content scan carries.
  const std::string log = home.path("rg.log");
  // A wrapper found before the real rg. It counts the -e arguments, logs the count if -F is among
  // them, and then execs /usr/bin/rg with the same arguments, so output and exit status are the
  // real ones. A scan without -F leaves no line.
  home.write("bin/rg",
             "#!/bin/sh\nfixed=0; n=0; prev=\nfor a in \"$@\"; do\n  [ \"$a\" = -F ] && fixed=1\n"
             "  [ \"$prev\" = -e ] && n=$((n+1))\n  prev=$a\ndone\n"
             "[ $fixed = 1 ] && echo $n >> '" + log + "'\nexec /usr/bin/rg \"$@\"\n");
  ::chmod(home.path("bin/rg").c_str(), 0755);
  // A tiny tagger model under NLTK_DATA, so the run does not depend on what the machine has
  // installed.
  const std::string tagger = "nltk/taggers/averaged_perceptron_tagger_eng/averaged_perceptron_tagger_eng";
  home.write(tagger + ".weights.json", R"({"bias": {"NN": 1.0}})");
  home.write(tagger + ".tagdict.json", R"({"where": "WRB", "are": "VBP"})");
  home.write(tagger + ".classes.json", R"(["NN", "VBP", "WRB"])");
  home.write("home/.keep", "");
  // The bin directory of this home comes first in PATH, which is how the wrapper takes the place
  // of rg.
  std::vector<std::string> env = {"HOME=" + home.path("home"), "NLTK_DATA=" + home.path("nltk"),
                                  "PATH=" + home.path("bin") + ":/usr/bin:/bin"};
  test_support::KavriRun r = test_support::run_kavri(
      {"search", "--mode", "fast", "--json", "--lang", "js", query, tree.root().string()}, std::nullopt,
      std::chrono::seconds(60), env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("src/mod"), std::string::npos) << r.out;

  std::ifstream in(log);
  std::vector<int> counts;
  for (int n; in >> n;) counts.push_back(n);
  // The lane probes carry the whole selection; every scan after them at most 20.
  ASSERT_GE(counts.size(), 2u);
  // Without this the next check would also pass for a search that never had more than 20 keywords.
  // The wrapper logs before it runs rg, so the last line belongs to the scan that started last.
  EXPECT_GT(*std::max_element(counts.begin(), counts.end()), 20);
  EXPECT_LE(counts.back(), 20);
  EXPECT_GT(counts.back(), 0);
}

}  // namespace
}  // namespace kavri::local_search::lexical
