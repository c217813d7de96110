/*
 * Checks how a long list of file arguments for ripgrep is divided into command lines that fit the
 * system's limits, and how the results of the separate runs are joined into one scan result. The
 * limit formula and the splitter are tested as plain functions with made-up numbers. The scan
 * tests write small files into a temporary tree and call run_rg_target_batches_impl with hooks
 * that impose a tiny limit and count the children started. What happened beyond the matches is
 * read from a RipgrepSearchStatus that the caller owns: cut-offs, unreadable paths and a spent
 * deadline. Each scan test therefore compares three things: the merged result, the status and the
 * number of children.
 */
#include "kavri/scan/rg_argv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_nomination/rg_nomination.h"
#include "kavri/rt/log.h"

namespace {

namespace fs = std::filesystem;
using kavri::rg_argv::ArgvLimitCaps;
using kavri::rg_argv::ArgvLimits;
using kavri::rg_argv::explicit_file_target_batches_impl;
using kavri::rg_argv::RgArgvHooks;
using kavri::rg_argv::TargetBatchOptions;
using kavri::rg_status::monotonic_now;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;
using Batches = std::vector<std::vector<std::string>>;

// Owns one directory tree and deletes it on destruction, so keep a single owner: destroying a copy
// would remove the files under the original.
class TempTree {
 public:
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "kavri-argv-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl's own buffer and returns a pointer into it, so root_ has
    // to copy the path before tmpl goes out of scope.
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test process.
    fs::remove_all(root_, ec);
  }
  std::string write(const std::string& rel, const std::string& content) const {
    const fs::path p = root_ / rel;
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before the path is returned. The parent directory of rel must already exist, as none is
    // created here.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

// In order: the highest file count, the highest byte budget, then the count and byte budget used
// when the system reports no usable limit.
const ArgvLimitCaps DEFAULT_CAPS{4096, 262144, 256, 65536};

// The byte budget is half of what the environment leaves of the system limit, held between 1 and
// the byte cap. With 262144 and 10000 that is (262144 - 10000) / 2 = 126072. With 1048576 and 4096
// the half is 522240, so the cap of 262144 applies. With 1000 and 5000 the difference is negative
// and the result is 1. A limit of -1 or 0 selects the fallback pair instead.
TEST(ArgvLimits, FormulaAndFallback) {
  using kavri::rg_argv::detail::argv_limits_for;
  EXPECT_EQ(argv_limits_for(DEFAULT_CAPS, -1, 0), (ArgvLimits{256, 65536}));
  EXPECT_EQ(argv_limits_for(DEFAULT_CAPS, 0, 0), (ArgvLimits{256, 65536}));
  EXPECT_EQ(argv_limits_for(DEFAULT_CAPS, 262144, 10000), (ArgvLimits{4096, 126072}));
  EXPECT_EQ(argv_limits_for(DEFAULT_CAPS, 1048576, 4096), (ArgvLimits{4096, 262144}));
  EXPECT_EQ(argv_limits_for(DEFAULT_CAPS, 1000, 5000), (ArgvLimits{4096, 1}));

  // The host's real answer: the count cap unchanged, bytes within the cap.
  const auto [count, bytes] = kavri::rg_argv::explicit_file_argv_limits_impl(DEFAULT_CAPS);
  EXPECT_EQ(count, 4096);
  EXPECT_GE(bytes, 1);
  EXPECT_LE(bytes, 262144);
  EXPECT_GT(kavri::rg_argv::detail::environment_bytes(), 0);
}

// Files are taken in input order and a new batch starts when the next file would break the count
// or byte limit, so joining the batches gives the input back. A file too large for any batch still
// gets one of its own rather than being dropped.
TEST(ArgvBatches, GreedyOrderKeepingSplit) {
  int calls = 0;
  // Wraps fixed limits in a callback that counts its calls, so that the end of the test can show
  // when the splitter doesn't ask for limits at all.
  auto limits_of = [&](ArgvLimits l) {
    return std::function<ArgvLimits()>([&calls, l] {
      ++calls;
      return l;
    });
  };
  const std::vector<std::string> base{"rg"};  // 3 bytes
  std::vector<std::string> many;
  for (int i = 0; i < 10000; ++i) many.push_back("f" + std::to_string(i));
  // The byte limit is far out of reach, so only the count decides: 4096 + 4096 + 1808 = 10000.
  const auto big = explicit_file_target_batches_impl(base, many, true, limits_of({4096, 1 << 30}));
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[0].size(), 4096u);
  EXPECT_EQ(big[1].size(), 4096u);
  EXPECT_EQ(big[2].size(), 1808u);
  EXPECT_EQ(big[2].back(), "f9999");

  // Budget 100 after the base command: sizes count the terminating byte.
  const std::string s59(59, 'a'), s49(49, 'b'), s49b(49, 'c');
  // "rg" takes 3 of the 103 bytes and leaves 100. The names cost 59 + 1 and 49 + 1, together 110,
  // so they are split. In the next check 50 + 50 is exactly 100 and still fits, which makes the
  // limit inclusive.
  EXPECT_EQ(explicit_file_target_batches_impl(base, {s59, s49}, true, limits_of({10, 103})),
            (Batches{{s59}, {s49}}));
  EXPECT_EQ(explicit_file_target_batches_impl(base, {s49, s49b}, true, limits_of({10, 103})),
            (Batches{{s49, s49b}}));
  const std::string huge(500, 'h');
  // The 501 bytes of huge exceed the budget by themselves. It runs alone, and "b" isn't moved
  // forward to join "a", because that would change the order.
  EXPECT_EQ(explicit_file_target_batches_impl(base, {"a", huge, "b"}, true, limits_of({10, 103})),
            (Batches{{"a"}, {huge}, {"b"}}));
  // A byte limit of 1 puts every file alone; so does a count limit of 0.
  EXPECT_EQ(explicit_file_target_batches_impl(base, {"a", "b"}, true, limits_of({10, 1})), (Batches{{"a"}, {"b"}}));
  EXPECT_EQ(explicit_file_target_batches_impl(base, {"a", "b"}, true, limits_of({0, 1000})), (Batches{{"a"}, {"b"}}));

  // Without explicit file targets the list stays whole even under limits of 1 and 1, and an empty
  // list gives one empty batch, not zero batches. Neither case consults the limits, hence the
  // count of 0 below.
  calls = 0;
  EXPECT_EQ(explicit_file_target_batches_impl(base, many, false, limits_of({1, 1})).size(), 1u);
  EXPECT_EQ(explicit_file_target_batches_impl(base, {}, true, limits_of({1, 1})), (Batches{{}}));
  EXPECT_EQ(calls, 0);
}

// Merging works line by line: incoming text replaces the target's text for the same line number,
// other lines of that path stay, and a path that is new to the target is added.
TEST(ArgvBatches, MergeContextReplacesSameLines) {
  kavri::fast_search::RgContextStore target, incoming;
  target.match_lines("/p") = {{3, "old"}, {4, "keep"}};
  incoming.match_lines("/p") = {{3, "new"}};
  incoming.match_lines("/q") = {{1, "q"}};
  kavri::rg_argv::merge_rg_context(target, incoming);
  EXPECT_EQ(*target.get("/p"), (kavri::fast_search::LineTable{{3, "new"}, {4, "keep"}}));
  EXPECT_EQ(*target.get("/q"), (kavri::fast_search::LineTable{{1, "q"}}));
}

std::vector<std::string> base_cmd(const std::string& keyword) {
  return {"rg", "--no-config", "--json", "-j1", "-F", "-e", keyword, "--"};
}

// Creates n files with the same body. Numbering from 1000 gives the names equal length for the
// sizes used here, so their sorted order is also their index order.
struct Scan {
  TempTree tree;
  std::vector<std::string> files;
  explicit Scan(int n, const std::string& body = "needle\n") {
    for (int i = 0; i < n; ++i) files.push_back(tree.write("f" + std::to_string(1000 + i) + ".txt", body));
  }
};

// Hooks with a small fake argument limit, counting children.
RgArgvHooks small_limit_hooks(ArgvLimits limits, int* children) {
  RgArgvHooks hooks = kavri::fast_search::rg_argv_hooks();
  hooks.explicit_batches = [limits](const auto& base, const auto& targets, bool explicit_files) {
    return explicit_file_target_batches_impl(base, targets, explicit_files, [limits] { return limits; });
  };
  // The original hook has to be copied out before it is replaced, or the wrapper would call itself
  // without end.
  auto run = hooks.run_rg;
  hooks.run_rg = [run, children](const auto& cmd, const auto& label, auto kw, auto tc, double timeout,
                                 const auto& options) {
    // Counted before the call, so a child that the system refuses to start counts too. The pointer
    // must stay valid for as long as the hooks are used.
    ++*children;
    return run(cmd, label, kw, tc, timeout, options);
  };
  return hooks;
}

// The status is borrowed and may be null. The label and the 30 seconds reappear in the log
// messages that the tests compare word for word.
TargetBatchOptions options_for(RipgrepSearchStatus* status) {
  TargetBatchOptions o;
  o.label = "main rg";
  o.keyword_count = 1;
  o.timeout_sec = 30;
  o.explicit_file_targets = true;
  o.status = status;
  return o;
}

TEST(BatchedScan, ListLongerThanTheLimitRunsAsOneScan) {
  Scan scan(40);
  int children = 0;
  RipgrepSearchStatus status;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, options_for(&status),
                                                            small_limit_hooks({7, 1 << 20}, &children));
  // 40 files at 7 per child make five full batches and one of 5. Matches must come back in the
  // order of the input, with file counts and work units summed over all six.
  EXPECT_EQ(children, 6);
  ASSERT_EQ(r.matches.size(), 40u);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(r.matches[i].path, scan.files[i]);
  EXPECT_EQ(r.files_searched, 40);
  EXPECT_EQ(r.context->size(), 40u);
  EXPECT_EQ(status.work_units(), 40);
  EXPECT_TRUE(status.complete());
}

TEST(BatchedScan, SingleChildPathReturnsTheChildResultUnchanged) {
  Scan scan(1);
  int children = 0;
  auto hooks = small_limit_hooks({7, 1 << 20}, &children);
  // Starts with a value so that the final check can fail: if the hook were not called, or a cap
  // were passed, seen_cap would still hold a number.
  std::optional<std::int64_t> seen_cap = 123;
  auto run = hooks.run_rg;
  hooks.run_rg = [&](const auto& cmd, const auto& label, auto kw, auto tc, double timeout, const auto& options) {
    seen_cap = options.max_match_events;
    EXPECT_EQ(timeout, 30);
    return run(cmd, label, kw, tc, timeout, options);
  };
  RipgrepSearchStatus status;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, options_for(&status), hooks);
  EXPECT_EQ(r.matches.size(), 1u);
  EXPECT_FALSE(seen_cap.has_value());
}

TEST(BatchedScan, OsRefusalSplitsTheBatchInHalves) {
  // Real E2BIG: a batch far above the kernel's limit. Each padded argument stays
  // below the kernel's per-argument cap but is too long a name to open, so the
  // children that do start report it unreadable.
  Scan scan(2);
  // Forty arguments of just over 120000 bytes come to about 4.8 MB. The fake limit passed below is
  // so high that the splitter leaves them in one batch and the refusal comes from the system.
  const std::string pad = scan.tree.root().string() + std::string(120000, '/');
  std::vector<std::string> targets{scan.files[0]};
  std::vector<std::string> padded;
  for (int i = 0; i < 40; ++i) padded.push_back(pad + "p" + std::to_string(i));
  targets.insert(targets.end(), padded.begin(), padded.end());
  // The readable files stand at the two ends, so the order of the two matches shows that the
  // halves are joined left to right.
  targets.push_back(scan.files[1]);
  int children = 0;
  RipgrepSearchStatus status;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), targets, options_for(&status),
                                                            small_limit_hooks({4096, 1LL << 40}, &children));
  ASSERT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(r.matches[0].path, scan.files[0]);
  EXPECT_EQ(r.matches[1].path, scan.files[1]);
  // At least one refused start and one for each half.
  EXPECT_GE(children, 3);
  // The status reports paths in text order, where "p10" comes before "p2", while padded was built
  // in numeric order.
  std::sort(padded.begin(), padded.end());
  EXPECT_EQ(status.unreadable_paths(), padded);
  EXPECT_TRUE(status.complete());

  // A single argument that still does not fit reaches the caller.
  const std::string lone = std::string(200000, '/') + "x";
  try {
    kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), {lone, lone}, options_for(&status),
                                               small_limit_hooks({4096, 1LL << 40}, &children));
    FAIL() << "no error";
  } catch (const kavri::rt::OSError& e) {
    EXPECT_EQ(e.error_number(), E2BIG);
  }
}

// Every file holds two matches, so a batch of two files yields four events. With a budget of 4 the
// first of the five batches uses it up and four remain unscanned, as the message says. cut_off()
// is set either way, but truncated() only when warn_on_match_event_limit is on.
TEST(BatchedScan, SharedEventBudgetAcrossBatches) {
  Scan scan(10, "needle\nneedle\n");
  for (bool final_scan : {true, false}) {
    int children = 0;
    RipgrepSearchStatus status;
    auto o = options_for(&status);
    o.max_match_events = 4;
    o.warn_on_match_event_limit = final_scan;
    kavri::rt::log::CaptureSink logs;
    const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, o,
                                                              small_limit_hooks({2, 1 << 20}, &children));
    // The first batch spends exactly the budget: the rest stays unscanned.
    EXPECT_EQ(children, 1);
    EXPECT_EQ(r.matches.size(), 4u);
    EXPECT_TRUE(status.cut_off());
    EXPECT_EQ(status.truncated(), final_scan);
    if (final_scan) {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_EQ(logs.records()[0].message, "main rg stopped after 4 match events with 4 argv batch(es) unscanned");
    }
  }
  // A batch that its child cut off ends the scan although budget remains.
  int children = 0;
  RipgrepSearchStatus status;
  auto o = options_for(&status);
  // Three is fewer than the four events of the first batch, so the child itself has to stop early.
  o.max_match_events = 3;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, o,
                                                            small_limit_hooks({2, 1 << 20}, &children));
  EXPECT_EQ(children, 1);
  EXPECT_EQ(r.matches.size(), 3u);
  EXPECT_TRUE(status.truncated());
}

// Two missing files among readable ones don't lose the matches when a status is there to record
// them. With a null status there is nowhere to report them, so the scan throws instead, with one
// stderr line per path and a count of all four targets.
TEST(BatchedScan, UnreadablePathsWithAndWithoutStatus) {
  Scan scan(2);
  const std::string x = (scan.tree.root() / "x").string();
  const std::string y = (scan.tree.root() / "y").string();
  const std::vector<std::string> targets{scan.files[0], x, y, scan.files[1]};
  int children = 0;
  RipgrepSearchStatus status;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), targets, options_for(&status),
                                                            small_limit_hooks({8, 1 << 20}, &children));
  EXPECT_EQ(r.matches.size(), 2u);
  EXPECT_EQ(status.unreadable_paths(), (std::vector<std::string>{x, y}));
  try {
    kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), targets, options_for(nullptr),
                                               small_limit_hooks({8, 1 << 20}, &children));
    FAIL() << "no error";
  } catch (const RipgrepExecutionError& e) {
    EXPECT_EQ(e.returncode(), 2);
    EXPECT_EQ(e.stderr_text(), "rg: " + x + ": unreadable\nrg: " + y + ": unreadable");
    EXPECT_EQ(e.target_count(), 4);
  }
}

TEST(BatchedScan, SpentDeadlineRunsNothing) {
  Scan scan(4);
  int children = 0;
  // The deadline lies one second in the past, so no child may start. The message still names the
  // 30 seconds from the options, not the time that really passed.
  RipgrepSearchStatus status(RipgrepSearchStatus::Options{monotonic_now() - 1, std::nullopt});
  kavri::rt::log::CaptureSink logs;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, options_for(&status),
                                                            small_limit_hooks({2, 1 << 20}, &children));
  EXPECT_EQ(children, 0);
  EXPECT_TRUE(r.matches.empty());
  EXPECT_EQ(r.files_searched, 0);
  EXPECT_TRUE(status.timed_out());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].message, "main rg timed out after 30s across argv batches, returning partial results");
}

// The verifier notes the identity of the files in each batch that ran and compares it again in
// verify(), so a file changed after the scan makes verify() throw.
TEST(BatchedScan, VerifierRecordsEveryBatchThatRan) {
  Scan scan(1);
  kavri::rg_nomination::NominationVerifier verifier(monotonic_now() + 30, true);
  int children = 0;
  RipgrepSearchStatus status;
  auto o = options_for(&status);
  o.nomination_verifier = &verifier;
  const auto r = kavri::rg_argv::run_rg_target_batches_impl(base_cmd("needle"), scan.files, o,
                                                            small_limit_hooks({2, 1 << 20}, &children));
  EXPECT_EQ(r.matches.size(), 1u);
  EXPECT_EQ(verifier.rg_calls, 1);
  EXPECT_EQ(verifier.file_args, 1);
  EXPECT_GT(verifier.rg_ms, 0.0);
  ASSERT_EQ(verifier.batches().size(), 1u);
  EXPECT_EQ(verifier.batches()[0].second[0].path, scan.files[0]);
  EXPECT_NO_THROW(verifier.verify());
  std::ofstream(scan.files[0], std::ios::app) << "changed\n";
  EXPECT_THROW(verifier.verify(), kavri::rg_nomination::NominationSnapshotChanged);

  // An expired deadline raises TimeoutError even though this verifier has recorded no batch.
  kavri::rg_nomination::NominationVerifier expired(monotonic_now() - 1);
  EXPECT_THROW(expired.verify(), kavri::rt::TimeoutError);
  EXPECT_THROW(kavri::rg_nomination::nomination_target_identities({scan.tree.root().string()}),
               kavri::rg_nomination::NominationSnapshotChanged);
  // A missing file is given the inode number -1 rather than an error, whereas the directory above
  // is rejected.
  EXPECT_EQ(kavri::rg_nomination::nomination_target_identities({scan.files[0] + ".none"})[0].ino, -1);
}

}  // namespace
