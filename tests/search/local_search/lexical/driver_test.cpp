#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <tuple>

#include "kavri/config/settings.h"
#include "kavri/search/local_search/lexical/lexical.h"
#include "test_files.h"

namespace kavri::local_search::lexical {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;
using rg_status::RipgrepSearchStatus;
using test_support::write_file;

NoIndexQueryPlan plan(std::string name, Strings keywords, std::string query = "") {
  NoIndexQueryPlan p;
  p.name = std::move(name);
  p.query_text = std::move(query);
  p.keywords = std::move(keywords);
  return p;
}

std::set<std::string> paths_of(const std::vector<RgMatch>& matches) {
  std::set<std::string> out;
  for (const RgMatch& m : matches) out.insert(fs::path(m.path).filename().string());
  return out;
}

class MergedDispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "kavri-lexical-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = fs::canonical(tmpl).string();
    saved_config_dir_ = config::Settings::USER_CONFIG_DIR();
    config::detail::set_user_config_dir_for_testing(tmp_ + "/home/.kavrirc");
    saved_main_ = fast_search::main_rg_producer();
    // Every main-lane scan is the real one, counted.
    fast_search::main_rg_producer() = [this](const Strings& keywords, const Strings& targets,
                                             const fast_search::MainRgOptions& options) {
      {
        std::lock_guard lock(mu_);
        scans_.push_back(keywords);
      }
      return fast_search::run_main_rg(keywords, targets, options);
    };
    root_ = tmp_ + "/root";
    write_file(root_ + "/a.txt", "alpha loader\nplain\n");
    write_file(root_ + "/b.txt", "installed_service_config\nbeta here\n");
    write_file(root_ + "/c.txt", "config beta\n");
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

TEST_F(MergedDispatchTest, OneProbeServesEveryPlanUnderTheLineContract) {
  RipgrepSearchStatus status;
  json diagnostics = {{"index_cost", {{"stale", true}}}};
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 1;
  std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"alpha", "config"}), plan("hyde", {"beta"}),
                                         plan("phrases", {"absent words"})};
  MergedDispatchResult result = merged_ripgrep_dispatch(plans, root_, options);

  EXPECT_EQ(scan_count(), 1u);
  EXPECT_EQ(paths_of(*result.plan_matches_map.find("nlp")), (std::set<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ(paths_of(*result.plan_matches_map.find("hyde")), (std::set<std::string>{"b.txt", "c.txt"}));
  EXPECT_TRUE(result.plan_matches_map.find("phrases")->empty());
  // Keys come in the order of their first hit, which follows ripgrep's file order.
  std::map<std::string, std::int64_t> dfs(result.kw_doc_freqs.begin(), result.kw_doc_freqs.end());
  EXPECT_EQ(dfs, (std::map<std::string, std::int64_t>{{"alpha", 1}, {"config", 1}, {"beta", 2}}));
  EXPECT_EQ(result.total_files_searched, 3);
  const auto* table = result.rg_ctx_map->get(root_ + "/a.txt");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->at(2), "plain");

  EXPECT_EQ(diagnostics["context_lines"], 1);
  // Rank 1 of every plan fuses ahead of rank 2.
  EXPECT_EQ(diagnostics["searched_keywords"], (json{"alpha", "beta", "absent words", "config"}));
  EXPECT_EQ(diagnostics["doc_freqs"], (json{{"alpha", 1}, {"beta", 2}, {"absent words", 0}, {"config", 1}}));
  EXPECT_EQ(diagnostics["searched_keywords_without_matches"], json{"absent words"});
  EXPECT_EQ(diagnostics["match_count"], 4);
  EXPECT_EQ(diagnostics["keyword_match_diagnostic_count"], 4);
  EXPECT_FALSE(diagnostics.contains("primary_nlp_replay"));
  // The shadow of the pre-scan cut measures the finally dispatched keywords.
  EXPECT_EQ(diagnostics["dispatch_autocut_shadow"]["dispatch_keyword_count"], 4);
  EXPECT_EQ(diagnostics["dispatch_autocut_shadow"]["applied"], false);
  // The published scan's index record replaces what an earlier scan left.
  EXPECT_TRUE(diagnostics["index_dispatch"].is_object()) << diagnostics.dump();
  EXPECT_FALSE(diagnostics.contains("index_cost")) << diagnostics.dump();
  EXPECT_TRUE(status.complete());
}

TEST_F(MergedDispatchTest, RefusalsReturnEmptyResultsAndLeaveOutParametersAlone) {
  struct Case {
    std::vector<NoIndexQueryPlan> plans;
    std::string reason;
    std::size_t plan_entries;
  };
  NoIndexQueryPlan regex = plan("grep_regex", {"al.ha"});
  regex.match_mode = "regex";
  for (const Case& c :
       {Case{{}, "no_plans", 0}, Case{{plan("hyde", {"api", "json"}), plan("g", {" "})}, "no_keywords", 2},
        Case{{plan("nlp", {"alpha"}), regex}, "mixed_match_modes", 2}}) {
    json diagnostics = json::object();
    OrderedMap<PlanLexicalStats> stats;
    std::vector<std::int64_t> population;
    MergedDispatchOptions options;
    options.keyword_diagnostics = &diagnostics;
    options.plan_lexical_stats = &stats;
    options.matched_population = &population;
    MergedDispatchResult result = merged_ripgrep_dispatch(c.plans, root_, options);
    EXPECT_EQ(diagnostics["disabled_reason"], c.reason);
    EXPECT_EQ(result.plan_matches_map.size(), c.plan_entries);
    for (const auto& [name, matches] : result.plan_matches_map) EXPECT_TRUE(matches.empty());
    EXPECT_TRUE(result.kw_doc_freqs.empty());
    EXPECT_EQ(result.rg_ctx_map->size(), 0u);
    EXPECT_EQ(result.total_files_searched, 0);
    EXPECT_TRUE(stats.empty());
    EXPECT_TRUE(population.empty());
  }
  EXPECT_EQ(scan_count(), 0u);
}

TEST_F(MergedDispatchTest, SpentDeadlineStartsNoScanAndReportsTimedOut) {
  RipgrepSearchStatus status(RipgrepSearchStatus::Options{rg_status::monotonic_now() - 1.0, std::nullopt});
  MergedDispatchOptions options;
  options.status = &status;
  MergedDispatchResult result =
      merged_ripgrep_dispatch({plan("nlp", {"alpha"}), plan("hyde", {"beta"})}, root_, options);
  EXPECT_EQ(scan_count(), 0u);
  EXPECT_TRUE(status.timed_out());
  EXPECT_EQ(result.plan_matches_map.size(), 2u);
  EXPECT_TRUE(result.plan_matches_map.find("nlp")->empty());
  EXPECT_EQ(result.total_files_searched, 0);
}

// Every file that holds a keyword holds both, so no sample shows one keyword broader
// than the other: the saturated probe is rerun whole.
void write_rerun_fixture(const std::string& root) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) fs::remove(root + "/" + name);
  std::string many;
  for (int i = 0; i < 41000; ++i) many += "alpha beta " + std::to_string(i) + "\n";
  write_file(root + "/many.txt", many);
}

TEST_F(MergedDispatchTest, SaturatedProbeIsRescannedAtFullBudgetBesideTheNlpReplay) {
  write_rerun_fixture(root_);
  RipgrepSearchStatus status;
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  MergedDispatchResult result =
      merged_ripgrep_dispatch({plan("nlp", {"alpha"}), plan("hyde", {"beta"})}, root_, options);

  // The probe, then the full-budget rescan and the replay side by side.
  EXPECT_EQ(scan_count(), 3u);
  EXPECT_EQ(result.plan_matches_map.find("nlp")->size(), 41000u);
  EXPECT_EQ(result.plan_matches_map.find("hyde")->size(), 41000u);
  ASSERT_TRUE(diagnostics.contains("primary_nlp_replay"));
  EXPECT_EQ(diagnostics["primary_nlp_replay"],
            (json{{"reason", "merged_probe_saturated"}, {"keyword_count", 1}, {"match_count", 41000}}));
  EXPECT_EQ(result.kw_doc_freqs.find("alpha") ? *result.kw_doc_freqs.find("alpha") : -1, 1);
  EXPECT_FALSE(diagnostics.contains("rg_retry"));
  EXPECT_EQ(diagnostics["searched_keyword_count"], 2);
  // The probe's own cut-off does not make the request incomplete.
  EXPECT_FALSE(status.cut_off());
  EXPECT_TRUE(status.complete());
}

// Reading on from a saturated probe, instead of starting the rescan afresh, stands
// on this: the probe's rg child and the rescan's run the same command line. Each
// scan writes its built-in excludes to a fresh temporary rules file, so a rules
// file is compared by its contents, read while the child runs.
TEST_F(MergedDispatchTest, SaturatedMultiPlanProbeAndItsRescanRunOneCommandLine) {
  write_rerun_fixture(root_);
  std::vector<Strings> launched;
  std::mutex launched_mu;
  const rg_process::PopenRg saved = fast_search::popen_rg();
  fast_search::popen_rg() = [&](const Strings& cmd, const std::optional<Strings>& env, double timeout_sec) {
    Strings seen = cmd;
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
      if (seen[i] != "--ignore-file") continue;
      std::ifstream in(seen[i + 1], std::ios::binary);
      seen[i + 1] = "rules:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    {
      std::lock_guard lock(launched_mu);
      launched.push_back(std::move(seen));
    }
    return saved(cmd, env, timeout_sec);
  };
  RipgrepSearchStatus status;
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  merged_ripgrep_dispatch({plan("nlp", {"alpha"}), plan("hyde", {"beta"})}, root_, options);
  fast_search::popen_rg() = saved;

  auto has_pattern = [](const Strings& cmd, const std::string& pattern) {
    for (std::size_t i = 0; i + 1 < cmd.size(); ++i)
      if (cmd[i] == "-e" && cmd[i + 1] == pattern) return true;
    return false;
  };
  std::vector<Strings> merged, replay;
  for (const Strings& cmd : launched) {
    if (has_pattern(cmd, "alpha") && has_pattern(cmd, "beta")) merged.push_back(cmd);
    else if (has_pattern(cmd, "alpha")) replay.push_back(cmd);
  }
  // Today the probe is stopped and the same command line runs again beside the replay.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(replay.size(), 1u);
  EXPECT_EQ(merged[0], merged[1]);
  EXPECT_EQ(diagnostics["primary_nlp_replay"]["reason"], "merged_probe_saturated");
}

TEST_F(MergedDispatchTest, KeywordsTheMergedBudgetCutAreReplayedByAnIndependentDispatch) {
  Strings nlp_keywords, literal_keywords;
  for (int i = 1; i <= 30; ++i) {
    nlp_keywords.push_back(fmt::format("nlpword{:02d}", i));
    literal_keywords.push_back(fmt::format("litword{:02d}", i));
  }
  write_file(root_ + "/last.txt", "only nlpword30 here\n");
  json diagnostics = json::object();
  OrderedMap<PlanLexicalStats> stats;
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.filter_primary_replay = true;
  options.plan_lexical_stats = &stats;
  MergedDispatchResult result = merged_ripgrep_dispatch(
      {plan("nlp", nlp_keywords, "the query"), plan("grep_literal", literal_keywords)}, root_, options);

  EXPECT_EQ(diagnostics["searched_keyword_count"], 50);
  EXPECT_EQ(paths_of(*result.plan_matches_map.find("nlp")), std::set<std::string>{"last.txt"});
  ASSERT_TRUE(diagnostics.contains("primary_nlp_replay"));
  const json& replay = diagnostics["primary_nlp_replay"];
  EXPECT_EQ(replay["reason"], "merged_keyword_budget");
  EXPECT_EQ(replay["keyword_count"], 30);
  EXPECT_EQ(replay["match_count"], 1);
  EXPECT_EQ(replay["dispatch"]["searched_keyword_count"], 30);
  ASSERT_NE(stats.find("nlp"), nullptr);
  EXPECT_EQ(stats.find("nlp")->total_docs, 1);
  EXPECT_EQ(stats.find("nlp")->doc_freqs.at("nlpword30"), 1);
  EXPECT_EQ(*result.kw_doc_freqs.find("nlpword30"), 1);
  // The rows describe the keywords that were searched, ranked by their position.
  const json& rows = diagnostics["dispatch_keywords"];
  ASSERT_EQ(rows.size(), 50u);
  EXPECT_EQ(rows[49]["dispatch_rank"], 50);
  EXPECT_EQ(scan_count(), 2u);
}

TEST_F(MergedDispatchTest, SinglePlanNeverReplays) {
  std::string many;
  for (int i = 0; i < 41000; ++i) many += "alpha\n";
  write_file(root_ + "/many.txt", many);
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  options.filter_primary_replay = true;
  MergedDispatchResult result = merged_ripgrep_dispatch({plan("nlp", {"alpha"})}, root_, options);
  EXPECT_EQ(scan_count(), 1u);  // one full-budget scan stands for the probe and its rescan
  EXPECT_EQ(result.plan_matches_map.find("nlp")->size(), 41001u);
  EXPECT_FALSE(diagnostics.contains("primary_nlp_replay"));
}

using MatchKey = std::tuple<std::string, std::int64_t, std::string, Strings>;
std::multiset<MatchKey> match_keys(const std::vector<RgMatch>& matches) {
  std::multiset<MatchKey> out;
  for (const RgMatch& m : matches) out.emplace(m.path, m.line_number, m.content, m.submatches);
  return out;
}

// A lone plan with nothing a retry could drop: a probe that would saturate, one that
// would not, and a scan past the full budget: each dispatch reads one scan, which
// holds exactly the events and the completion facts of one full-budget scan of the
// same keywords.
TEST_F(MergedDispatchTest, LonePlanReadsOneScanWithTheFullRunsEventsAndVerdict) {
  struct Case {
    int lines;
    bool capped;
  };
  for (const Case& c : {Case{10, false}, Case{41000, false}, Case{205000, true}}) {
    SCOPED_TRACE(c.lines);
    std::string many;
    for (int i = 0; i < c.lines; ++i) many += (i % 3 ? "Alpha " : "alpha ALPHA ") + std::to_string(i) + "\n";
    write_file(root_ + "/many.txt", many);
    const std::size_t before = scan_count();
    RipgrepSearchStatus status;
    MergedDispatchOptions options;
    options.status = &status;
    options.context_lines = 0;
    options.raw_nlp_max_matches = 300000;
    MergedDispatchResult result = merged_ripgrep_dispatch({plan("nlp", {"alpha"})}, root_, options);
    EXPECT_EQ(scan_count() - before, 1u);

    RipgrepSearchStatus full_status;
    fast_search::RipgrepSearchOptions full;
    full.max_matches_per_file = 300000;
    full.context_lines = 0;
    full.aux_mode = fast_search::AuxMode::cache_and_vision;
    full.filter_keyword_contract = false;
    full.status = &full_status;
    const rg_process::RgRunResult reference = fast_search::ripgrep_search({"alpha"}, root_, full);
    const std::vector<RgMatch>& got = *result.plan_matches_map.find("nlp");
    if (!c.capped) {
      EXPECT_EQ(match_keys(got), match_keys(reference.matches));
      // and "alpha loader" of the fixture's a.txt
      EXPECT_EQ(got.size(), static_cast<std::size_t>(c.lines) + 1);
    } else {
      // Which lines a capped multi-file scan keeps depends on ripgrep's threads; how
      // many it keeps does not.
      EXPECT_EQ(got.size(), reference.matches.size());
    }
    EXPECT_EQ(result.total_files_searched, reference.files_searched);
    EXPECT_EQ(status.cut_off(), c.capped);
    EXPECT_EQ(status.truncated(), c.capped);
    EXPECT_EQ(status.complete(), !c.capped);
    EXPECT_EQ(status.complete(), full_status.complete());
  }
}

// Ten files of "common" lines, more than the probe's budget: any capped sample holds at
// least nine of them beside the fixture's three small files, so "common" is in far
// more than a quarter of the sample's files and "alpha" and "beta" are in less.
void write_broad_fixture(const std::string& root) {
  for (int f = 0; f < 10; ++f) {
    std::string lines;
    for (int i = 0; i < 4100; ++i) lines += "common " + std::to_string(i) + "\n";
    write_file(root + "/broad" + std::to_string(f) + ".txt", lines);
  }
}

// The saturated probe is retried without the broad keyword, beside the primary
// replay; a replay of the primary plan's merged keywords leaves the broad keyword
// out too, while the standalone replay searches the plan's own keywords (and, a lone
// plan, runs its own narrowed retry).
TEST_F(MergedDispatchTest, SaturatedProbeIsRetriedWithoutItsOverbroadKeyword) {
  write_broad_fixture(root_);
  for (const bool standalone : {false, true}) {
    SCOPED_TRACE(standalone);
    RipgrepSearchStatus status;
    json diagnostics = json::object();
    MergedDispatchOptions options;
    options.status = &status;
    options.keyword_diagnostics = &diagnostics;
    options.context_lines = 0;
    options.raw_nlp_max_matches = 50000;
    options.filter_primary_replay = standalone;
    MergedDispatchResult result = merged_ripgrep_dispatch(
        {plan("nlp", {"common", "alpha"}, "common alpha"), plan("hyde", {"beta"})}, root_, options);

    EXPECT_EQ(paths_of(*result.plan_matches_map.find("nlp")), std::set<std::string>{"a.txt"});
    EXPECT_EQ(paths_of(*result.plan_matches_map.find("hyde")), (std::set<std::string>{"b.txt", "c.txt"}));
    const json& retry = diagnostics["rg_retry"];
    EXPECT_EQ(retry["reason"], "max_match_events");
    EXPECT_EQ(retry["threshold"], 0.25);
    EXPECT_EQ(retry["metric"], "sample_doc_ratio");
    EXPECT_GE(retry["initial_match_count"].get<std::int64_t>(), rg_probe_match_event_limit());
    EXPECT_EQ(retry["dropped_keywords"], json{"common"});
    EXPECT_EQ(retry["retry_keyword_count"], 2);
    EXPECT_EQ(diagnostics["searched_keyword_count_before_retry"], 3);
    EXPECT_EQ(diagnostics["searched_keyword_count"], 2);
    EXPECT_EQ(diagnostics["searched_keywords_before_retry"].size(), 3u);
    for (const json& kw : diagnostics["searched_keywords"]) EXPECT_NE(kw, "common");
    // The dispatch rows and the match diagnostics describe the retry's keywords.
    EXPECT_EQ(diagnostics["dispatch_keywords"].size(), 2u);
    EXPECT_EQ(diagnostics["match_count"], 3);
    EXPECT_FALSE(diagnostics.contains("rg_retry_abandoned"));
    const json& replay = diagnostics["primary_nlp_replay"];
    EXPECT_EQ(replay["reason"], "merged_probe_saturated");
    EXPECT_EQ(replay["keyword_count"], standalone ? 2 : 1);
    EXPECT_EQ(replay["match_count"], 1);
    EXPECT_EQ(replay.contains("dispatch"), standalone);
    if (standalone) {
      EXPECT_EQ(replay["dispatch"]["rg_retry"]["dropped_keywords"], json{"common"});
    }
    EXPECT_TRUE(status.complete());
    EXPECT_FALSE(status.cut_off());
  }
}

// A narrowed retry that finds nothing is no trustworthy negative: the capped sample
// stands again and the request reports the scan cut off and incomplete.
TEST_F(MergedDispatchTest, EmptyNarrowedRetryFallsBackToTheCappedSample) {
  write_broad_fixture(root_);
  RipgrepSearchStatus status;
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  MergedDispatchResult result = merged_ripgrep_dispatch({plan("nlp", {"common", "nowhere"})}, root_, options);

  EXPECT_EQ(scan_count(), 2u);  // the probe and the retry
  EXPECT_EQ(scans_[1], Strings{"nowhere"});
  const auto& nlp = *result.plan_matches_map.find("nlp");
  EXPECT_GE(static_cast<std::int64_t>(nlp.size()), rg_probe_match_event_limit());
  EXPECT_LT(nlp.size(), 41000u);
  EXPECT_FALSE(diagnostics.contains("rg_retry"));
  EXPECT_FALSE(diagnostics.contains("searched_keywords_before_retry"));
  EXPECT_FALSE(diagnostics.contains("searched_keyword_count_before_retry"));
  const json& abandoned = diagnostics["rg_retry_abandoned"];
  EXPECT_EQ(abandoned["reason"], "retry_matched_nothing");
  EXPECT_EQ(abandoned["retry"]["dropped_keywords"], json{"common"});
  EXPECT_EQ(abandoned["retry"]["retry_keyword_count"], 1);
  EXPECT_EQ(diagnostics["searched_keywords"], (json{"common", "nowhere"}));
  EXPECT_EQ(diagnostics["searched_keyword_count"], 2);
  EXPECT_FALSE(diagnostics.contains("primary_nlp_replay"));
  EXPECT_TRUE(status.cut_off());
  EXPECT_TRUE(status.truncated());
  EXPECT_FALSE(status.complete());
}

// The same empty retry when the request ran out of time during it: the empty result
// stands, and the timed-out status makes it incomplete.
TEST_F(MergedDispatchTest, EmptyRetryThatTimedOutStands) {
  write_broad_fixture(root_);
  RipgrepSearchStatus status;
  const fast_search::MainRgProducer counted = fast_search::main_rg_producer();
  fast_search::main_rg_producer() = [this, &status, counted](const Strings& keywords, const Strings& targets,
                                                             const fast_search::MainRgOptions& rg_options) {
    const bool retry = scan_count() == 1;
    rg_process::RgRunResult run = counted(keywords, targets, rg_options);
    if (retry) status.mark_timed_out();
    return run;
  };
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  MergedDispatchResult result = merged_ripgrep_dispatch({plan("nlp", {"common", "nowhere"})}, root_, options);

  EXPECT_EQ(scan_count(), 2u);
  EXPECT_TRUE(result.plan_matches_map.find("nlp")->empty());
  EXPECT_EQ(diagnostics["rg_retry"]["dropped_keywords"], json{"common"});
  EXPECT_FALSE(diagnostics.contains("rg_retry_abandoned"));
  EXPECT_EQ(diagnostics["searched_keywords"], json{"nowhere"});
  EXPECT_TRUE(status.timed_out());
  EXPECT_FALSE(status.cut_off());
}

// An empty narrowed retry beside a replay that found matches stands: the primary
// plan's matches come from the replay. Here the standalone replay's own retry
// matched nothing, so the replay is its capped sample, reported cut off.
TEST_F(MergedDispatchTest, EmptyRetryBesideAReplayWithMatchesIsAccepted) {
  write_broad_fixture(root_);
  RipgrepSearchStatus status;
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  options.filter_primary_replay = true;
  MergedDispatchResult result = merged_ripgrep_dispatch(
      {plan("nlp", {"common", "nowhere"}, "common nowhere"), plan("hyde", {"absentword"})}, root_, options);

  EXPECT_EQ(diagnostics["rg_retry"]["dropped_keywords"], json{"common"});
  EXPECT_FALSE(diagnostics.contains("rg_retry_abandoned"));
  EXPECT_EQ(diagnostics["match_count"], 0);
  EXPECT_TRUE(result.plan_matches_map.find("hyde")->empty());
  EXPECT_GE(static_cast<std::int64_t>(result.plan_matches_map.find("nlp")->size()), rg_probe_match_event_limit());
  const json& replay = diagnostics["primary_nlp_replay"]["dispatch"];
  EXPECT_EQ(replay["rg_retry_abandoned"]["reason"], "retry_matched_nothing");
  EXPECT_TRUE(status.cut_off());
  EXPECT_FALSE(status.complete());
}

// An index over the test root: it ranks each new query text and answers universe
// statistics for the keys of doc_freqs ("alpha" only unless a test says otherwise).
class TreeIndex : public rg_nomination::NominationSource {
 public:
  std::map<std::string, Strings> rankings;
  std::vector<Strings> nominated;

  rg_nomination::NominationRankings nominate(const Strings& texts) override {
    nominated.push_back(texts);
    rg_nomination::NominationRankings out;
    for (const std::string& text : texts) out.emplace_back(text, rankings[text]);
    return out;
  }
  std::optional<rg_nomination::NominationLexicalStats> lexical_stats(
      const std::string&, const Strings& keys,
      const std::function<std::set<std::string>(const std::string&)>&) override {
    rg_nomination::NominationLexicalStats stats;
    for (const std::string& key : keys)
      if (auto it = doc_freqs.find(key); it != doc_freqs.end()) stats.doc_freqs[key] = it->second;
    stats.population = population;
    stats.universe = 100;
    return stats;
  }
  std::set<std::string> withdrawn() override { return {}; }

  std::map<std::string, std::int64_t> doc_freqs = {{"alpha", 7}};
  std::int64_t population = 9;
};

// Inside a nomination every file was chosen for the query terms: the index's whole
// universe, not the sample, tells which keyword is broad.
TEST_F(MergedDispatchTest, UniverseStatisticsJudgeTheRetryInsideANomination) {
  write_broad_fixture(root_);
  auto index = std::make_shared<TreeIndex>();
  index->doc_freqs = {{"alpha", 80}, {"common", 2}};
  index->population = 100;
  rg_nomination::CandidateNomination nomination;
  for (int f = 0; f < 10; ++f) nomination.paths.push_back(root_ + "/broad" + std::to_string(f) + ".txt");
  nomination.paths.push_back(root_ + "/a.txt");
  nomination.roots = {root_};
  nomination.query = "common alpha";
  nomination.rankings = {{"common alpha", nomination.paths}};
  nomination.source = index;
  auto scope = rg_nomination::candidate_nomination_scope(nomination);

  RipgrepSearchStatus status;
  json diagnostics = json::object();
  MergedDispatchOptions options;
  options.status = &status;
  options.keyword_diagnostics = &diagnostics;
  options.context_lines = 0;
  options.raw_nlp_max_matches = 50000;
  MergedDispatchResult result =
      merged_ripgrep_dispatch({plan("nlp", {"common", "alpha"}, "common alpha")}, root_, options);

  EXPECT_EQ(diagnostics["rg_retry"]["metric"], "universe_doc_ratio");
  EXPECT_EQ(diagnostics["rg_retry"]["dropped_keywords"], json{"alpha"});
  EXPECT_EQ(diagnostics["searched_keywords"], json{"common"});
  const auto& nlp = *result.plan_matches_map.find("nlp");
  EXPECT_EQ(nlp.size(), 41000u);
  EXPECT_EQ(paths_of(nlp).count("a.txt"), 0u);
  EXPECT_TRUE(status.complete());
}

TEST_F(MergedDispatchTest, NominationGrowsAndTheNlpPlanKeepsItsOwnScope) {
  write_file(root_ + "/d.txt", "alpha beta\n");
  auto index = std::make_shared<TreeIndex>();
  index->rankings["hyde text"] = {root_ + "/c.txt"};
  rg_nomination::CandidateNomination nomination;
  nomination.paths = {root_ + "/a.txt"};
  nomination.roots = {root_};
  nomination.query = "user query";
  nomination.rankings = {{"user query", {root_ + "/a.txt"}}};
  nomination.source = index;
  auto scope = rg_nomination::candidate_nomination_scope(nomination);

  json diagnostics = json::object();
  OrderedMap<PlanLexicalStats> stats;
  std::vector<std::int64_t> population;
  MergedDispatchOptions options;
  options.keyword_diagnostics = &diagnostics;
  options.filter_primary_replay = true;
  options.plan_lexical_stats = &stats;
  options.matched_population = &population;
  const std::vector<NoIndexQueryPlan> plans = {plan("nlp", {"alpha", "config"}), plan("hyde", {"beta"}, "hyde text")};
  MergedDispatchResult result = merged_ripgrep_dispatch(plans, root_, options);

  EXPECT_EQ(index->nominated, std::vector<Strings>{{"hyde text"}});
  auto grown = rg_nomination::current_candidate_nomination();
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(grown->paths, (Strings{root_ + "/a.txt", root_ + "/c.txt"}));
  // The replay scanned the nlp plan's own nominees; the merged scan the grown scope.
  EXPECT_EQ(paths_of(*result.plan_matches_map.find("nlp")), std::set<std::string>{"a.txt"});
  EXPECT_EQ(paths_of(*result.plan_matches_map.find("hyde")), std::set<std::string>{"c.txt"});
  EXPECT_EQ(diagnostics["primary_nlp_replay"]["reason"], "nomination_scope");
  EXPECT_EQ(*result.kw_doc_freqs.find("alpha"), 7);
  EXPECT_EQ(*result.kw_doc_freqs.find("beta"), 1);
  EXPECT_EQ(result.total_files_searched, 100);
  EXPECT_EQ(population, std::vector<std::int64_t>{9});
  EXPECT_EQ(diagnostics["lexical_population"],
            (json{{"source", "candidate_nomination_index"}, {"population", 9}, {"universe", 100}}));
  ASSERT_NE(stats.find("nlp"), nullptr);
  EXPECT_EQ(stats.find("nlp")->total_docs, 9);

  // A later dispatch of the request asks the index for no text twice.
  merged_ripgrep_dispatch(plans, root_, MergedDispatchOptions{});
  EXPECT_EQ(index->nominated.size(), 1u);
}

}  // namespace
}  // namespace kavri::local_search::lexical
