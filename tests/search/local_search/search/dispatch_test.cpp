#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <mutex>

#include "kavri/search/local_search/search/search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "project_tree.h"
#include "recording_capture.h"

namespace kavri::local_search::search {
namespace {

using nlohmann::ordered_json;
using test_support::find_named;
using test_support::RecordingCapture;
using Strings = std::vector<std::string>;

// A nomination owner that withdraws a root of another tree once the first
// dispatch attempt has begun: every later read of its withdrawn roots sees it.
class WithdrawingSource : public rg_nomination::NominationSource {
 public:
  rg_nomination::NominationRankings nominate(const Strings&) override { return {}; }
  std::optional<rg_nomination::NominationLexicalStats> lexical_stats(
      const std::string&, const Strings&, const std::function<std::set<std::string>(const std::string&)>&) override {
    return std::nullopt;
  }
  std::set<std::string> withdrawn() override {
    if (reads_.fetch_add(1) == 0) return {};
    return {"/elsewhere/root"};
  }

 private:
  std::atomic<int> reads_{0};
};

// Plan -> its (path, line) hits, sorted: ripgrep walks files in parallel, so the
// order of files within one plan's list may differ from run to run.
std::map<std::string, std::set<std::pair<std::string, std::int64_t>>> hits(const RipgrepDispatchResult& result) {
  std::map<std::string, std::set<std::pair<std::string, std::int64_t>>> out;
  for (const auto& [name, matches] : result.plan_matches_map) {
    auto& plan_hits = out[name];
    for (const auto& m : matches) plan_hits.emplace(m.path, m.line_number);
  }
  return out;
}

class DispatchTest : public test_support::ProjectTreeTest {
 protected:
  void SetUp() override {
    ProjectTreeTest::SetUp();
    saved_main_ = fast_search::main_rg_producer();
    fast_search::main_rg_producer() = [this](const Strings& keywords, const Strings& targets,
                                             const fast_search::MainRgOptions& options) {
      {
        std::lock_guard lock(mu_);
        scans_.push_back(keywords);
        if (withdraw_on_ == keywords) {
          withdraw_on_.clear();
          throw rg_nomination::NominationWithdrawn("root withdrawn", "/elsewhere/root");
        }
      }
      return fast_search::run_main_rg(keywords, targets, options);
    };
  }
  void TearDown() override {
    fast_search::main_rg_producer() = saved_main_;
    ProjectTreeTest::TearDown();
  }
  std::size_t scans() {
    std::lock_guard lock(mu_);
    return scans_.size();
  }

  std::mutex mu_;
  std::vector<Strings> scans_;
  Strings withdraw_on_;
  fast_search::MainRgProducer saved_main_;
};

TEST_F(DispatchTest, AWithdrawnRootMakesTheWholeBatchRunAgain) {
  const std::vector<NoIndexQueryPlan> plans{plan("nlp", {"release"}), plan("query_operand_1", {"ships"}, "", false)};
  LocalFsSource source(args());
  const RipgrepDispatchResult plain = source.dispatch_ripgrep(plans, 50, 50, 30.0);
  const std::size_t per_attempt = scans();
  ASSERT_GE(per_attempt, 2u);  // the merged scan, then the correlated plan's own

  {
    rg_nomination::CandidateNomination nomination;
    nomination.roots = {"/elsewhere/root"};
    nomination.source = std::make_shared<WithdrawingSource>();
    auto bound = rg_nomination::CANDIDATE_NOMINATION.set(nomination);
    const RipgrepDispatchResult rerun = source.dispatch_ripgrep(plans, 50, 50, 30.0);
    EXPECT_EQ(scans(), 3 * per_attempt);  // two attempts
    EXPECT_EQ(hits(rerun), hits(plain));
    EXPECT_EQ(rerun.kw_doc_freqs, plain.kw_doc_freqs);
  }

  // A withdrawal raised by the correlated plan's scan reruns the merged scan too,
  // and the attempt that stands starts from empty diagnostics.
  withdraw_on_ = {"ships"};
  const std::size_t before = scans();
  const RipgrepDispatchResult again = source.dispatch_ripgrep(plans, 50, 50, 30.0);
  EXPECT_EQ(scans() - before, 2 * per_attempt);
  EXPECT_EQ(hits(again), hits(plain));
  EXPECT_EQ(again.keyword_diagnostics["query_operand_1"]["complete"], true);
  EXPECT_EQ(again.keyword_diagnostics.size(), plain.keyword_diagnostics.size());
}

TEST_F(DispatchTest, CapturesItsOwnRoundOnlyWhenAskedAndWithCaptureOn) {
  auto capture = std::make_shared<RecordingCapture>();
  LocalFsSourceArgs a = args();
  a.phase1_capture = capture;
  LocalFsSource source(std::move(a));
  const std::vector<NoIndexQueryPlan> plans{plan("nlp", {"freeze", "error"}), plan("hyde", {"no_such_word_here"})};
  source.dispatch_ripgrep(plans, 50, 50, 30.0);
  EXPECT_TRUE(capture->observations().empty());

  const auto result = source.dispatch_ripgrep(plans, 50, 50, 30.0, /*capture_round=*/1);
  const auto observed = capture->observations();
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].stage, "acquire");
  EXPECT_EQ(observed[0].round_id, 1);
  EXPECT_EQ(observed[0].files, (Strings{"docs/guide.md"}));
  EXPECT_EQ(observed[0].metadata, (ordered_json{{"match_count", 2}, {"truncated", false}, {"source", "ripgrep"}}));
  EXPECT_TRUE(observed[1].files.empty());
  EXPECT_EQ(observed[1].metadata["match_count"], 0);
  // No correlated plan: an empty context-map list and the merged dispatch's own statistics.
  ASSERT_TRUE(result.plan_ctx_maps);
  EXPECT_TRUE(result.plan_ctx_maps->empty());
  EXPECT_EQ(result.matched_population, std::nullopt);
}

}  // namespace
}  // namespace kavri::local_search::search
