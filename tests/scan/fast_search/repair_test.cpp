// Capped presence repair against real ripgrep probes over real files: what the
// per-file cap hid is found again, under the scan's deadline and event budget.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_contract.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/log.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
namespace fsr = kavri::fast_search;
using kavri::test_support::TempTree;
using fsr::PresencePattern;
using fsr::RepairCappedPresenceOptions;
using fsr::RgMatch;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;
using Strings = std::vector<std::string>;

// Replaces the launcher of every content scan for the test's life and records each
// command it starts.
class LaunchLog {
 public:
  LaunchLog() : saved_(fsr::popen_rg()) {
    fsr::popen_rg() = [state = state_](const std::vector<std::string>& cmd,
                                       const std::optional<std::vector<std::string>>& env, double timeout) {
      {
        std::lock_guard lock(state->mu);
        state->cmds.push_back(cmd);
      }
      return kavri::rg_process::default_popen_rg(cmd, env, timeout);
    };
  }
  ~LaunchLog() { fsr::popen_rg() = saved_; }
  std::vector<Strings> cmds() const {
    std::lock_guard lock(state_->mu);
    return state_->cmds;
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::vector<Strings> cmds;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  kavri::rg_process::PopenRg saved_;
};

// The capped main scan as it runs: fixed strings, case-insensitive, --max-count cap.
kavri::rg_process::RgRunResult capped_scan(const Strings& keywords, const Strings& files, int cap) {
  Strings cmd{"rg", "--no-config", "--json", "-i", "-F", "--max-count", std::to_string(cap)};
  for (const auto& k : keywords) cmd.insert(cmd.end(), {"-e", k});
  cmd.push_back("--");
  cmd.insert(cmd.end(), files.begin(), files.end());
  return fsr::run_rg(cmd, "main rg", static_cast<std::int64_t>(keywords.size()),
                     static_cast<std::int64_t>(files.size()), 30.0);
}

std::vector<PresencePattern> probes_for(const Strings& keywords) {
  std::vector<PresencePattern> out;
  for (const auto& k : keywords) out.push_back({k, kavri::rg_contract::rg_presence_probe_args(k)});
  return out;
}

RepairCappedPresenceOptions options(std::int64_t cap, RipgrepSearchStatus* status, std::int64_t context_lines = 0) {
  RepairCappedPresenceOptions o;
  o.max_matches_per_file = cap;
  o.match_args = {"-i"};
  o.context_lines = context_lines;
  o.timeout_sec = 30.0;
  o.keyword_contract = true;
  o.status = status;
  return o;
}

std::vector<std::pair<std::string, std::int64_t>> located(std::vector<RgMatch> matches) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& m : matches) out.emplace_back(m.path, m.line_number);
  std::sort(out.begin(), out.end());
  return out;
}

RgMatch fake_match(const std::string& path, std::int64_t line, Strings submatches) {
  RgMatch m;
  m.path = path;
  m.line_number = line;
  m.content = "line";
  m.submatches = std::move(submatches);
  return m;
}

TEST(CappedPresenceRepair, FindsTheRareKeywordTheCapHid) {
  TempTree tree;
  // "sparerare" is no word-start hit: the probe's pattern skips it.
  const auto capped = tree.write("capped.txt", "common one\ncommon two\ncommon three\nsparerare\nthe rare word\nend\n");
  const auto capped2 = tree.write("capped2.txt", "common\ncommon\ncommon\nx\nRARE thing\n");
  const auto seen = tree.write("seen.txt", "common RARE\ncommon\ncommon\nrare again\n");
  const auto below = tree.write("below.txt", "common\ncommon\n");
  const Strings keywords{"common", "rare", "absent"};
  auto main = capped_scan(keywords, {capped, capped2, seen, below}, 3);
  ASSERT_EQ(main.matches.size(), 11u);
  ASSERT_NE(main.context, nullptr);

  LaunchLog launches;
  RipgrepSearchStatus status;
  const auto recovered =
      fsr::repair_capped_presence(main.matches, *main.context, probes_for(keywords), options(3, &status, 1));

  // Only the capped files that lack "rare" (the submatch "RARE" counts in seen.txt).
  EXPECT_EQ(located(recovered), (std::vector<std::pair<std::string, std::int64_t>>{{capped, 5}, {capped2, 5}}));
  for (const auto& m : recovered) EXPECT_EQ(m.submatches.size(), 1u);
  // One probe per pending keyword, in pattern order, over its files sorted by path.
  const auto cmds = launches.cmds();
  ASSERT_EQ(cmds.size(), 2u);
  const bool rare_first = std::find(cmds[0].begin(), cmds[0].end(), "\\brare") != cmds[0].end();
  const Strings& rare_cmd = rare_first ? cmds[0] : cmds[1];
  const Strings& absent_cmd = rare_first ? cmds[1] : cmds[0];
  ASSERT_GE(absent_cmd.size(), 3u);
  const Strings probed_rare(rare_cmd.end() - 2, rare_cmd.end());
  const Strings probed_absent(absent_cmd.end() - 3, absent_cmd.end());
  Strings sorted_rare{capped, capped2};
  std::sort(sorted_rare.begin(), sorted_rare.end());
  Strings sorted_absent{capped, capped2, seen};
  std::sort(sorted_absent.begin(), sorted_absent.end());
  EXPECT_EQ(probed_rare, sorted_rare);
  EXPECT_EQ(probed_absent, sorted_absent);
  const Strings one_hit{"--max-count", "1"};
  for (const auto& cmd : cmds) {
    EXPECT_NE(std::search(cmd.begin(), cmd.end(), one_hit.begin(), one_hit.end()), cmd.end());
  }
  // The probes' context lands in the scan's map; their units and facts in its status.
  const auto* table = main.context->get(capped);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->at(4), "sparerare");
  EXPECT_EQ(table->at(5), "the rare word");
  EXPECT_EQ(table->at(6), "end");
  EXPECT_EQ(status.work_units(), 2);
  EXPECT_FALSE(status.timed_out());
  EXPECT_FALSE(status.cut_off());
}

TEST(CappedPresenceRepair, ContractBackstopRejectsASuffixHit) {
  TempTree tree;
  // A matching line inside the after-context would be reported as a match too.
  const auto file = tree.write("cfg.py", "alpha = 1\nalpha = 2\ninstalled_service_config = 1\nother = 2\nconfig = 3\n");
  const std::vector<PresencePattern> patterns{{"config", {"-F", "-e", "config"}}};
  kavri::rt::log::set_level(kavri::rt::log::Level::DEBUG);
  struct Restore {
    ~Restore() { kavri::rt::log::set_level(kavri::rt::log::Level::WARNING); }
  } restore;

  for (const bool contract : {true, false}) {
    auto main = capped_scan({"alpha", "config"}, {file}, 2);
    ASSERT_EQ(main.matches.size(), 2u);
    kavri::rt::log::CaptureSink capture;
    auto o = options(2, nullptr, 1);
    o.keyword_contract = contract;
    const auto recovered = fsr::repair_capped_presence(main.matches, *main.context, patterns, o);
    bool logged = false;
    for (const auto& r : capture.records()) {
      logged = logged || r.message == "presence repair backstop rejected 1 recovered lines";
    }
    EXPECT_EQ(logged, contract);
    EXPECT_EQ(recovered.size(), contract ? 0u : 1u);
    // The context of the probed line is merged either way.
    const auto* table = main.context->get(file);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->count(3), 1u);
    EXPECT_EQ(table->count(4), 1u);
  }
}

TEST(CappedPresenceRepair, NothingToAskOrNoTimeOrBudgetLeftStartsNoProbe) {
  TempTree tree;
  const auto file = tree.write("f.txt", "common\ncommon\nrare\n");
  auto main = capped_scan({"common", "rare"}, {file}, 2);
  ASSERT_EQ(main.matches.size(), 2u);
  const auto patterns = probes_for({"common", "rare"});
  LaunchLog launches;

  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, patterns, options(0, nullptr)).empty());
  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, {}, options(2, nullptr)).empty());
  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, patterns, options(3, nullptr)).empty());

  RipgrepSearchStatus::Options past;
  past.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  RipgrepSearchStatus late(past);
  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, patterns, options(2, &late)).empty());
  EXPECT_TRUE(late.timed_out());
  EXPECT_FALSE(late.cut_off());

  RipgrepSearchStatus::Options limited;
  limited.work_unit_limit = 5;
  RipgrepSearchStatus spent(limited);
  spent.add_work_units(5);
  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, patterns, options(2, &spent)).empty());
  EXPECT_TRUE(spent.cut_off());
  EXPECT_TRUE(spent.truncated());
  EXPECT_FALSE(spent.timed_out());

  // Without a status the budget counts the scan's matches: 2 of 2 are spent.
  auto o = options(2, nullptr);
  o.max_match_events = 2;
  EXPECT_TRUE(fsr::repair_capped_presence(main.matches, *main.context, patterns, o).empty());

  EXPECT_TRUE(launches.cmds().empty());
  EXPECT_EQ(main.context->get(file)->size(), 2u);  // nothing merged
}

// Probes run in parallel with the whole budget each, but are charged in order: the
// result is what running them one after another would give.
TEST(CappedPresenceRepair, SharedEventBudgetIsSettledInOrder) {
  TempTree tree;
  // Cap 1: every file is capped at its first line. "one" is missing only in a.txt.
  const auto a = tree.write("a.txt", "common\nx\none\nx\ntwo\n");
  const auto b = tree.write("b.txt", "common one\nx\nx\nx\ntwo\n");
  const auto c = tree.write("c.txt", "common one\nx\nx\nx\ntwo\n");
  const Strings keywords{"common", "one", "two"};
  const auto patterns = probes_for(keywords);

  {  // Probe "one" (1 file) spends 1 of 3; probe "two" (3 files) ran with 3 and charged
     // 3 >= 2 left, so it runs again with 2 and stops there, cut off.
    auto main = capped_scan(keywords, {a, b, c}, 1);
    ASSERT_EQ(main.matches.size(), 3u);
    LaunchLog launches;
    RipgrepSearchStatus status;
    auto o = options(1, &status);
    o.max_match_events = 3;
    const auto recovered = fsr::repair_capped_presence(main.matches, *main.context, patterns, o);
    ASSERT_EQ(recovered.size(), 3u);
    EXPECT_EQ(recovered[0].path, a);
    EXPECT_EQ(recovered[0].line_number, 3);
    EXPECT_EQ(launches.cmds().size(), 3u);  // the second probe ran twice
    EXPECT_TRUE(status.cut_off());
    EXPECT_TRUE(status.truncated());
    EXPECT_EQ(status.work_units(), 3);
  }
  {  // A budget of 1: the first probe spends it, the second is never read.
    auto main = capped_scan(keywords, {a, b, c}, 1);
    RipgrepSearchStatus status;
    auto o = options(1, &status);
    o.max_match_events = 1;
    const auto recovered = fsr::repair_capped_presence(main.matches, *main.context, patterns, o);
    EXPECT_EQ(located(recovered), (std::vector<std::pair<std::string, std::int64_t>>{{a, 3}}));
    EXPECT_TRUE(status.cut_off());
    EXPECT_TRUE(status.truncated());
    EXPECT_EQ(status.work_units(), 1);
  }
}

TEST(CappedPresenceRepair, ProbeFailuresAndUnreadableFiles) {
  TempTree tree;
  const auto file = tree.write("f.txt", "common\ncommon\nrare\n");
  auto main = capped_scan({"common", "rare"}, {file}, 2);
  ASSERT_EQ(main.matches.size(), 2u);

  // A real ripgrep failure of any probe fails the whole repair.
  std::vector<PresencePattern> patterns = probes_for({"rare"});
  patterns.push_back({"paren", {"-e", "("}});
  RipgrepSearchStatus status;
  EXPECT_THROW(fsr::repair_capped_presence(main.matches, *main.context, patterns, options(2, &status)),
               RipgrepExecutionError);

  // A capped file gone before its probe is an unreadable path, not a failure.
  const auto gone = tree.write("gone.txt", "common\ncommon\nrare\n");
  auto gone_main = capped_scan({"common", "rare"}, {gone}, 2);
  fs::remove(gone);
  RipgrepSearchStatus gone_status;
  EXPECT_TRUE(
      fsr::repair_capped_presence(gone_main.matches, *gone_main.context, probes_for({"rare"}), options(2, &gone_status))
          .empty());
  EXPECT_EQ(gone_status.unreadable_paths(), Strings{gone});
}

// Probes parse in the caller's context: under its event projection, presence is
// logical-keyword membership.
TEST(CappedPresenceRepair, ProjectedProbesParseUnderTheCallersProjection) {
  TempTree tree;
  auto reversed = [](std::string s) {
    std::reverse(s.begin(), s.end());
    return s;
  };
  const auto file = tree.write("rows.txt", reversed("beta one") + "\n" + reversed("beta two") + "\n" +
                                               reversed("the Alpha here") + "\n");
  fsr::RgContextStore ctx;
  const std::vector<RgMatch> main{fake_match(file, 1, {"beta"}), fake_match(file, 2, {"beta"})};
  fsr::RgEventProjection projection;
  projection.decode_line = [reversed](std::string_view physical) -> std::optional<std::string> {
    return reversed(std::string(physical));
  };
  projection.keywords = {"Alpha"};
  const auto scope = fsr::RG_EVENT_PROJECTION.set(projection);
  const std::vector<PresencePattern> patterns{{"alpha", {"-e", "ahplA"}}};
  const auto recovered = fsr::repair_capped_presence(main, ctx, patterns, options(2, nullptr));
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].content, "the Alpha here");
  EXPECT_EQ(recovered[0].submatches, Strings{"Alpha"});
  EXPECT_TRUE(recovered[0].projected);
}

}  // namespace
