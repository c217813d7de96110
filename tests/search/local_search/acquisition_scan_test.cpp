// The request-owned auxiliary scanner over real ripgrep: the ledger, the degrade
// reasons and the trace summary for a passed deadline, a capped scan, a failing
// scan and a complete listing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/search/local_search/acquisition_scan.h"
#include "kavri/scan/rg_status.h"
#include "kavri/rt/errors.h"
#include "test_files.h"

namespace {

namespace as = kavri::local_search::acquisition_scan;
namespace fsr = kavri::fast_search;
using Strings = std::vector<std::string>;

// Counts the rg children started, each still run by the real launcher.
class LaunchCounter {
 public:
  // saved_ takes the current launcher before the body replaces it, so the replacement can forward
  // to it and the destructor can put it back.
  LaunchCounter() : saved_(fsr::popen_rg()) {
    // The lambda holds this counter's address, so it is valid only while the counter stays alive
    // and in place.
    fsr::popen_rg() = [this](const Strings& cmd, const std::optional<Strings>& env, double timeout_sec) {
      ++launches;
      return saved_(cmd, env, timeout_sec);
    };
  }
  // Without this, later tests would launch rg through a callback into a destroyed counter.
  ~LaunchCounter() { fsr::popen_rg() = saved_; }
  int launches = 0;

 private:
  kavri::rg_process::PopenRg saved_;
};

as::SearchOptions fixed(double timeout_sec) {
  as::SearchOptions options;
  options.timeout_sec = timeout_sec;
  return options;
}

TEST(AcquisitionScanner, PassedDeadlineStartsNothingAndRecordsTheReasonOnce) {
  kavri::test_support::TempTree tree;
  tree.write("a.py", "needle\n");
  Strings reasons;
  as::ScannerOptions options;
  // One second in the past on the monotonic clock, so the scanner's own deadline has passed
  // although each call still asks for 2.0 seconds.
  options.deadline_s = kavri::rg_status::monotonic_now() - 1.0;
  // The scanner reports through this pointer; reasons is declared before the scanner and so is
  // destroyed after it.
  options.degrade_reasons = &reasons;
  as::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt, options);
  LaunchCounter counter;

  // Two searches and then a listing are refused, yet the exact comparison of reasons below allows
  // a single entry.
  for (int i = 0; i < 2; ++i) {
    const as::AcquisitionMatchScan scan = scanner.search({"needle"}, "probe", fixed(2.0));
    EXPECT_TRUE(scan.matches.empty());
    EXPECT_EQ(scan.total_files, 0);
    EXPECT_FALSE(scan.complete);
    EXPECT_TRUE(scan.timed_out);
  }
  const as::AcquisitionFileScan listing = scanner.list_files("listing", 2.0);
  EXPECT_TRUE(listing.files.empty());
  EXPECT_FALSE(listing.complete);
  EXPECT_EQ(counter.launches, 0);
  EXPECT_EQ(reasons, Strings{"auxiliary_acquisition_deadline_exceeded"});
  EXPECT_FALSE(scanner.complete());
}

TEST(AcquisitionScanner, EventCapMakesTheScanIncompleteButKeepsItsHits) {
  kavri::test_support::TempTree tree;
  // Both lines of each file hold the needle: 6 files times 2 lines give 12 hits, well over the cap
  // of 3 set below.
  for (int i = 0; i < 6; ++i) tree.write("f" + std::to_string(i) + ".py", "needle one\nneedle two\n");
  Strings reasons;
  as::ScannerOptions options;
  options.degrade_reasons = &reasons;
  as::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt, options);

  as::SearchOptions capped = fixed(10.0);
  capped.max_match_events = 3;
  const as::AcquisitionMatchScan scan = scanner.search({"needle"}, "capped", capped);
  EXPECT_FALSE(scan.complete);
  EXPECT_TRUE(scan.cut_off);
  EXPECT_FALSE(scan.matches.empty());
  EXPECT_EQ(reasons, Strings{"auxiliary_acquisition_capacity_exhausted"});

  // A later complete scan is complete on its own; the scanner stays incomplete.
  const as::AcquisitionMatchScan later = scanner.search({"one"}, "later", fixed(10.0));
  EXPECT_TRUE(later.complete);
  // "one" stands only on the first line of each file, so 6 files give 6 matches.
  EXPECT_EQ(later.matches.size(), 6u);
  EXPECT_FALSE(scanner.complete());
  // The payload keeps truncated and cut_off apart: the event cap sets only the second, and the
  // later complete scan does not clear it.
  EXPECT_FALSE(scanner.trace_payload()["truncated"].get<bool>());
  EXPECT_TRUE(scanner.trace_payload()["cut_off"].get<bool>());
}

TEST(AcquisitionScanner, FailingScanIsRecordedThenRaised) {
  kavri::test_support::TempTree tree;
  tree.write("a.py", "x\n");
  Strings reasons;
  as::ScannerOptions options;
  options.degrade_reasons = &reasons;
  as::LocalAcquisitionScanner scanner(tree.root().string(), std::nullopt, options);
  as::SearchOptions regex = fixed(10.0);
  // With regex on, the unbalanced parenthesis is an invalid pattern; as literal text it would be
  // an ordinary search without a hit.
  regex.regex = true;
  EXPECT_THROW(scanner.search({"(unclosed"}, "broken", regex), kavri::rt::RuntimeError);
  EXPECT_FALSE(scanner.complete());
  EXPECT_EQ(reasons, Strings{"auxiliary_acquisition_failed"});
  const auto payload = scanner.trace_payload();
  EXPECT_TRUE(payload["failed"].get<bool>());
  EXPECT_EQ(payload["failure_count"].get<int>(), 1);
}

TEST(AcquisitionScanner, ListingReturnsTheScopeOfTheFileType) {
  kavri::test_support::TempTree tree;
  tree.write("src/a.py", "x\n");
  tree.write("src/b.js", "x\n");
  // The type "py" narrows the listing, so src/b.js is left out although it lies under the same
  // root.
  as::LocalAcquisitionScanner scanner(tree.root().string(), std::string("py"));
  const as::AcquisitionFileScan listing = scanner.list_files("listing", 10.0);
  EXPECT_TRUE(listing.complete);
  ASSERT_EQ(listing.files.size(), 1u);
  EXPECT_EQ(listing.files[0], tree.path("src/a.py"));
  EXPECT_TRUE(scanner.complete());
}

}  // namespace
