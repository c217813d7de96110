// The chain probe over a small real tree: every scan is a real rg run through the
// local filesystem source.
#include <gtest/gtest.h>

#include <string>

#include "derived_store_fixture.h"
#include "kavri/search/local_search/feedback_stage/feedback_stage.h"
#include "kavri/search/local_search/search/search.h"
#include "kavri/core/perf.h"
#include "test_files.h"

namespace kavri::local_search::feedback_stage {
namespace {

// Each test gets its own temporary tree with a source over it. Two of the notes contain a name
// that the admission rows mention and the question does not, and the third contains neither, so a
// correct probe finds exactly the first two.
class ChainProbeTest : public kavri::test_support::TempHomeTest {
 protected:
  ChainProbeTest() : TempHomeTest("kavri-chain-probe") {}

  void SetUp() override {
    TempHomeTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function. Without this check the
    // notes would be written under a directory that may not exist.
    if (HasFatalFailure()) return;
    root_ = tmp_ + "/proj";
    write("notes/lagoon.md", "# Survey\n\nThe Velvet Lagoon lies beyond the reef.\nIts depth was measured twice.\n");
    write("notes/crew.md", "# Crew\n\nCaptain Morrow kept the log.\n");
    write("notes/unrelated.md", "# Tides\n\nNothing of note happened here.\n");
    // args() reads root_, so the source can only be built once root_ is set.
    source_ = std::make_unique<search::LocalFsSource>(args());
  }

  search::LocalFsSourceArgs args() const {
    search::LocalFsSourceArgs a;
    a.path = root_;
    a.rg_path = root_;
    a.mode = "ultra";
    return a;
  }

  void write(const std::string& rel, std::string_view bytes) const {
    kavri::test_support::write_file(root_ + "/" + rel, bytes);
  }

  // Second-pass admission rows whose text names entities the question never did.
  // A full admission window: eight rows, so that one file is no broad share of it.
  static std::vector<SearchResult> admission() {
    std::vector<SearchResult> rows{
        SearchResult(-1, "log-one", "The expedition was led by Captain Morrow across the bay.", std::nullopt,
                     std::nullopt, 1, 3, 0.9),
        SearchResult(-1, "log-two", "Later they charted the Velvet Lagoon near the reef.", std::nullopt, std::nullopt,
                     1, 3, 0.8)};
    // The six filler rows get distinct names, log-xxx up to eight x, so they count as separate
    // files. With eight seeds, a name found in one row has a share of 1/8 and avoids the penalty
    // for broad terms.
    for (int i = 3; i <= 8; ++i) {
      rows.emplace_back(-1, "log-" + std::string(i, 'x'), "nothing of note that day", std::nullopt, std::nullopt, 1,
                        3, 0.5);
    }
    return rows;
  }

  // The default of 30 seconds is well above the probe's own cap of 6, so a test that does not care
  // about the budget sees the cap.
  ChainProbeArgs probe_args(std::optional<double> budget = 30.0) const {
    ChainProbeArgs a;
    a.budget_remaining_s = budget;
    a.total_docs = 3;
    // The root is copied into the callback, which therefore does not depend on the fixture. It
    // turns root/notes/crew.md into notes/crew.md and returns a path outside the root unchanged.
    a.display_key = [root = root_](const std::string& path) {
      const std::string prefix = root + "/";
      return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
    };
    return a;
  }

  // The real source, with the scan's time-out recorded on the way through.
  FeedbackSourceOps recording_ops() {
    FeedbackSourceOps ops = feedback_source_ops(*source_);
    // The original function must be copied out before it is replaced; otherwise the wrapper would
    // end up calling itself. The wrapper also writes to the fixture's members, so it must not
    // outlive the test.
    auto dispatch = ops.dispatch_ripgrep;
    ops.dispatch_ripgrep = [this, dispatch](const std::vector<types::NoIndexQueryPlan>& plans, std::int64_t nlp,
                                            std::int64_t other, double timeout) {
      timeouts_.push_back(timeout);
      plans_ = plans;
      return dispatch(plans, nlp, other, timeout);
    };
    return ops;
  }

  std::string root_;
  std::unique_ptr<search::LocalFsSource> source_;
  // Gains one entry per scan over the whole test, so its size also shows whether a later probe
  // scanned at all. plans_ holds only the plans of the latest scan.
  std::vector<double> timeouts_;
  std::vector<types::NoIndexQueryPlan> plans_;
};

TEST_F(ChainProbeTest, FindsTheNextHopThroughOneBoundedScan) {
  // The trace session has to be open while the probe runs and closed right after it, because the
  // stage time is read from the report that closing returns.
  perf::start_trace_session("who led the expedition", "ultra");
  const ChainProbeOutcome out = ultra_feedback_chain_probe("who led the expedition", admission(), recording_ops(),
                                                           probe_args());
  const auto report = perf::end_trace_session();
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE((*report)["stages_ms"].contains("ultra_feedback_chain_probe")) << report->dump();
  // A null reason means that the probe went through to the end; every early exit tested below
  // names one.
  EXPECT_TRUE(out.meta["skip_reason"].is_null()) << out.meta.dump();
  EXPECT_EQ(out.meta["seeds"], 8);
  EXPECT_EQ(out.meta["terms"], nlohmann::ordered_json(out.terms));
  EXPECT_GE(out.meta["matches"].get<int>(), 1);
  EXPECT_EQ(out.meta["candidates"].get<std::size_t>(), out.candidates.size());
  EXPECT_NE(std::find(out.terms.begin(), out.terms.end(), "Captain Morrow"), out.terms.end());
  EXPECT_NE(std::find(out.terms.begin(), out.terms.end(), "Velvet Lagoon"), out.terms.end());
  EXPECT_LE(out.terms.size(), 4u);
  // The files found are the next hop, keyed by display path; the unrelated note is not among them.
  EXPECT_NE(std::find(out.file_order.begin(), out.file_order.end(), "notes/lagoon.md"), out.file_order.end())
      << nlohmann::ordered_json(out.file_order).dump() << out.meta.dump();
  EXPECT_NE(std::find(out.file_order.begin(), out.file_order.end(), "notes/crew.md"), out.file_order.end());
  EXPECT_EQ(std::find(out.file_order.begin(), out.file_order.end(), "notes/unrelated.md"), out.file_order.end());
  // One detail row is expected per term. The prefix check that follows would pass on an empty
  // list, so the size is fixed first.
  ASSERT_EQ(out.term_details.size(), out.terms.size());
  for (const auto& row : out.term_details) EXPECT_EQ(row["kind"].get<std::string>().rfind("chain_probe:", 0), 0u);
  // One scan, one plan, its time-out the probe's own cap.
  ASSERT_EQ(timeouts_.size(), 1u);
  EXPECT_EQ(timeouts_[0], 6.0);
  ASSERT_EQ(plans_.size(), 1u);
  EXPECT_EQ(plans_[0].name, "ultra_chain_probe");
  EXPECT_EQ(plans_[0].keywords, out.terms);
  EXPECT_EQ(plans_[0].semantic_weight, 0.18);
}

TEST_F(ChainProbeTest, TheScanStaysInsideTheRemainingBudget) {
  // The time-out is the smaller of the remaining budget and the cap: 2.5 against 6.0 gives 2.5.
  ultra_feedback_chain_probe("who led the expedition", admission(), recording_ops(), probe_args(2.5));
  ASSERT_EQ(timeouts_.size(), 1u);
  EXPECT_EQ(timeouts_[0], 2.5);

  // Exactly 2.0 seconds already counts as exhausted. The probe stops before it looks at the rows,
  // which is why seeds is 0 although eight were passed.
  const auto exhausted = ultra_feedback_chain_probe("q", admission(), recording_ops(), probe_args(2.0));
  EXPECT_EQ(exhausted.meta["skip_reason"], "budget_exhausted");
  EXPECT_EQ(exhausted.meta["seeds"], 0);
  EXPECT_EQ(timeouts_.size(), 1u);  // no second scan

  // No budget means no limit from the caller, so the cap alone applies.
  ultra_feedback_chain_probe("who led the expedition", admission(), recording_ops(), probe_args(std::nullopt));
  EXPECT_EQ(timeouts_.back(), 6.0);
}

TEST_F(ChainProbeTest, ShortfallsEndEmptyWithTheirReason) {
  EXPECT_EQ(ultra_feedback_chain_probe("q", {}, *source_, probe_args()).meta["skip_reason"], "no_seeds");

  ChainProbeArgs searched = probe_args();
  // These are the two names the rows would yield. The second is in lower case to show that the
  // comparison with earlier keywords ignores case.
  searched.original_keywords = {"Captain Morrow", "velvet lagoon"};
  const auto none = ultra_feedback_chain_probe("q", admission(), recording_ops(), searched);
  EXPECT_TRUE(none.terms.empty());
  EXPECT_EQ(none.meta["terms"], nlohmann::ordered_json::array());
  // Either reason is accepted, since both mean that no name was left to scan for. The empty
  // timeouts_ below confirms that no scan was started.
  EXPECT_TRUE(none.meta["skip_reason"] == "no_feedback_terms" || none.meta["skip_reason"] == "no_probe_entities")
      << none.meta.dump();
  EXPECT_TRUE(timeouts_.empty());

  // Extra terms go first; a term nobody wrote finds no match.
  FeedbackKeyword absent;
  // This name is in none of the notes. The searched keywords still suppress the two real names, so
  // it is the only term scanned, and no_matches then tells a scan without hits from one that was
  // never run.
  absent.term = "Quartzmoor Spire";
  absent.kind = std::string(feedback::PROPER_ENTITY);
  absent.source_files = {"x.md"};
  ChainProbeArgs extra = searched;
  extra.extra_terms = {absent};
  const auto missed = ultra_feedback_chain_probe("q", admission(), recording_ops(), extra);
  EXPECT_EQ(missed.meta["terms"], nlohmann::ordered_json::array({"Quartzmoor Spire"}));
  EXPECT_EQ(missed.meta["skip_reason"], "no_matches");
  EXPECT_TRUE(missed.file_order.empty());
}

}  // namespace
}  // namespace kavri::local_search::feedback_stage
