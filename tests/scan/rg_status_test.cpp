/*
 * Pins down the bookkeeping around a ripgrep run: how much time is left, what a status remembers
 * and how a failed exit is read. A status gathers facts and work units; a scan gives its callback
 * a child status bounded by the parent, then folds the child back into the parent when the scope
 * ends, even through an exception. On exit code 2 the stderr text is parsed to tell unreadable
 * paths from a failure of the whole run. Deadlines are absolute readings of monotonic_now, so the
 * tests build them relative to the present.
 */
#include "kavri/scan/rg_status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <string>
#include <vector>

namespace {

using kavri::rg_status::monotonic_now;
using kavri::rg_status::RgScanStatus;
using kavri::rg_status::rg_per_path_failures;
using kavri::rg_status::rg_scan_status;
using kavri::rg_status::RipgrepExecutionError;
using kavri::rg_status::RipgrepSearchStatus;
using Paths = std::vector<std::string>;

// Takes an absolute time in seconds on the monotonic_now clock, not a duration.
RipgrepSearchStatus::Options with_deadline(double d, std::optional<std::int64_t> limit = std::nullopt) {
  RipgrepSearchStatus::Options o;
  o.deadline_s = d;
  o.work_unit_limit = limit;
  return o;
}

TEST(RipgrepSearchStatus, OnlyTimeoutAndTruncationMakeItIncomplete) {
  RipgrepSearchStatus s;
  EXPECT_TRUE(s.complete());
  EXPECT_EQ(s.work_units(), 0);
  EXPECT_TRUE(s.unreadable_paths().empty());
  // Neither mark lowers complete(), nor do unreadable paths: a search may miss some files and
  // still count as complete.
  s.mark_cut_off();
  s.mark_aux_failed();
  // Duplicates collapse and paths come back sorted, so b, a, b reads as a, b; the empty batch
  // after it adds nothing.
  s.record_unreadable({"b", "a", "b"});
  s.record_unreadable({});
  EXPECT_TRUE(s.complete());
  EXPECT_TRUE(s.cut_off());
  EXPECT_TRUE(s.aux_failed());
  EXPECT_EQ(s.unreadable_paths(), (Paths{"a", "b"}));

  RipgrepSearchStatus t;
  t.mark_truncated();
  EXPECT_FALSE(t.complete());
  RipgrepSearchStatus u;
  u.mark_timed_out();
  EXPECT_FALSE(u.complete());
}

TEST(RipgrepSearchStatus, RemainingTimeout) {
  RipgrepSearchStatus none;
  EXPECT_EQ(none.remaining_timeout(5.0), 5.0);
  // With no deadline the request passes through untouched, even when negative, and no timeout is
  // recorded.
  EXPECT_EQ(none.remaining_timeout(-1.0), -1.0);
  EXPECT_FALSE(none.timed_out());

  RipgrepSearchStatus far(with_deadline(monotonic_now() + 10));
  EXPECT_EQ(far.remaining_timeout(2.0), 2.0);
  EXPECT_FALSE(far.timed_out());

  // The result is the smaller of the request and the time left, here min(2, about 1). The
  // tolerance absorbs the time that passes between the two clock readings.
  RipgrepSearchStatus near(with_deadline(monotonic_now() + 1));
  EXPECT_NEAR(near.remaining_timeout(2.0), 1.0, 0.1);
  EXPECT_FALSE(near.timed_out());

  // An expired deadline yields 0, not the negative remainder of about -1.
  RipgrepSearchStatus past(with_deadline(monotonic_now() - 1));
  EXPECT_EQ(past.remaining_timeout(2.0), 0.0);
  EXPECT_TRUE(past.timed_out());

  // Ten seconds remain, so it is the zero result itself that sets timed_out: asking for the
  // remaining time can change the status.
  RipgrepSearchStatus zero(with_deadline(monotonic_now() + 10));
  EXPECT_EQ(zero.remaining_timeout(0.0), 0.0);
  EXPECT_TRUE(zero.timed_out());
}

TEST(RipgrepSearchStatus, AbsorbSumsUnitsAndMergesFacts) {
  RipgrepSearchStatus child;
  child.mark_timed_out();
  child.add_work_units(7);
  child.record_unreadable({"x"});
  RipgrepSearchStatus parent;
  parent.add_work_units(3);
  parent.record_unreadable({"y"});
  parent.absorb(child);
  EXPECT_TRUE(parent.timed_out());
  EXPECT_FALSE(parent.truncated());
  EXPECT_EQ(parent.work_units(), 10);
  EXPECT_EQ(parent.unreadable_paths(), (Paths{"x", "y"}));
  // Absorbing is not idempotent: the units add up again, 3 + 7 + 7 = 17, while the paths merge as
  // a set.
  parent.absorb(child);
  EXPECT_EQ(parent.work_units(), 17);
  EXPECT_EQ(parent.unreadable_paths(), (Paths{"x", "y"}));
}

TEST(RgScanStatus, ChildDeadlineLimitAndMergeOnEveryExit) {
  RipgrepSearchStatus parent(with_deadline(monotonic_now() + 1, 99));
  {
    // The scope asks for 30 s but the parent has only 1 s left, so the child takes the parent's
    // earlier deadline exactly, along with its limit.
    RgScanStatus scope(&parent, 30);
    EXPECT_EQ(scope.child().deadline_s, parent.deadline_s);
    EXPECT_EQ(scope.child().work_unit_limit, 99);
  }
  // A parent without a deadline leaves the 30 s to count from now, and its missing limit stays
  // missing in the child.
  RipgrepSearchStatus open;
  rg_scan_status(&open, 30, [&](RipgrepSearchStatus& child) {
    EXPECT_NEAR(*child.deadline_s, monotonic_now() + 30, 1);
    EXPECT_FALSE(child.work_unit_limit.has_value());
    child.add_work_units(4);
  });
  EXPECT_EQ(open.work_units(), 4);

  // A null parent is accepted: the child still gets its own deadline, and there is nothing to
  // merge into.
  rg_scan_status(nullptr, 30, [](RipgrepSearchStatus& child) {
    EXPECT_FALSE(child.work_unit_limit.has_value());
    EXPECT_TRUE(child.deadline_s.has_value());
  });

  // The facts recorded before the throw must reach the parent, and the exception must still reach
  // the caller.
  RipgrepSearchStatus raised;
  EXPECT_THROW(rg_scan_status(&raised, 30,
                              [](RipgrepSearchStatus& child) {
                                child.mark_timed_out();
                                child.record_unreadable({"/gone"});
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_TRUE(raised.timed_out());
  EXPECT_EQ(raised.unreadable_paths(), (Paths{"/gone"}));
}

TEST(RgPerPathFailures, ClassifiesExitCodeTwo) {
  struct Case {
    int code;
    std::string stderr_text;
    // nullopt means the run as a whole failed; a list means that unreadable paths explain the exit
    // code.
    std::optional<Paths> expected;
  };
  // A list needs code 2 and text made up wholly of per-path records with an accepted OS error. One
  // foreign line or error 28 spoils the whole result, and so does a trailing space or carriage
  // return. Paths may contain newlines or ": ", repeats are dropped, and first-seen order is kept:
  // b, a, b gives b, a.
  const std::vector<Case> cases = {
      {1, "rg: ./a: Permission denied (os error 13)", std::nullopt},
      {2, "", std::nullopt},
      {2, "\n  ", std::nullopt},
      {2, "rg: ./a: Permission denied (os error 13)\n", Paths{"./a"}},
      {2, "rg: ./odd\nname: Permission denied (os error 13)", Paths{"./odd\nname"}},
      {2, "rg: ./a: b: No such file or directory (os error 2)", Paths{"./a: b"}},
      {2,
       "rg: ./b: Permission denied (os error 13)\nrg: ./a: No such file or directory (os error 2)\n"
       "rg: ./b: Permission denied (os error 13)",
       Paths{"./b", "./a"}},
      {2, "rg: ./a: Permission denied (os error 13)\nrg: ./c: No space left on device (os error 28)",
       std::nullopt},
      {2, "rg: regex parse error:\n    (\n    ^\nerror: unclosed group", std::nullopt},
      {2, "something else\nrg: ./a: Permission denied (os error 13)", std::nullopt},
      {2, "\nrg: ./a: Permission denied (os error 13)", Paths{"./a"}},
      {2, "rg: ./a: Permission denied (os error 13)\r", std::nullopt},
      {2, "rg: ./a: Permission denied (os error 13) ", std::nullopt},
      {2, "rg: ./loop: Too many levels of symbolic links (os error 40)", Paths{"./loop"}},
      {2, "rg: ./caf\xef\xbf\xbd: Input/output error (os error 5)", Paths{"./caf\xef\xbf\xbd"}},
      {2, "rg: ./a: Permission denied (os error 99999999999999999999)", std::nullopt},
      // ripgrep 13 writes the same records without the prefix.
      {2, "/t/x: No such file or directory (os error 2)\n/t/a b: Permission denied (os error 13)\n",
       Paths{"/t/x", "/t/a b"}},
      {2, "/t/x: IO error for operation on /t/x: No such file or directory (os error 2)", Paths{"/t/x"}},
      {2, "regex parse error:\n    (\n    ^\nerror: unclosed group\n", std::nullopt},
      {2, "/t/x: No such file or directory (os error 2)\n/t/c: No space left on device (os error 28)",
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rg_per_path_failures(c.code, c.stderr_text), c.expected) << c.stderr_text;
  }
  // Bytes that are not UTF-8 never make it throw.
  EXPECT_EQ(rg_per_path_failures(2, "rg: ./\xff: Permission denied (os error 13)"), (Paths{"./\xef\xbf\xbd"}));
}

TEST(RipgrepExecutionError, MessageAndFields) {
  const std::string flag = "  rg: unrecognized flag --bogus\n";
  RipgrepExecutionError both("main rg", 2, flag, {.target_count = 12, .keyword_count = 3});
  EXPECT_STREQ(both.what(), "main rg failed with exit code 2 on 12 targets, 3 keywords: rg: unrecognized flag --bogus");
  EXPECT_EQ(both.stderr_text(), "rg: unrecognized flag --bogus");
  EXPECT_EQ(both.label(), "main rg");
  EXPECT_EQ(both.returncode(), 2);
  EXPECT_EQ(both.target_count(), 12);
  EXPECT_EQ(both.keyword_count(), 3);
  EXPECT_STREQ(both.type_name(), "RipgrepExecutionError");
  EXPECT_NE(dynamic_cast<const kavri::rt::RuntimeError*>(&both), nullptr);

  // The counts appear as a pair or not at all: one missing value drops the whole "on ..." clause.
  RipgrepExecutionError only_targets("main rg", 2, flag, {.target_count = 12, .keyword_count = std::nullopt});
  EXPECT_STREQ(only_targets.what(), "main rg failed with exit code 2: rg: unrecognized flag --bogus");
  // Stderr that is blank after trimming drops the colon too.
  RipgrepExecutionError blank("main rg", 2, " \n\t", {.target_count = 12, .keyword_count = 3});
  EXPECT_STREQ(blank.what(), "main rg failed with exit code 2 on 12 targets, 3 keywords");
  // Zero is a known count, not a missing one, so it is still printed.
  RipgrepExecutionError zeros("main rg", 2, "", {.target_count = 0, .keyword_count = 0});
  EXPECT_STREQ(zeros.what(), "main rg failed with exit code 2 on 0 targets, 0 keywords");

  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += "\xc3\xa9x";  // 2,000 characters
  RipgrepExecutionError long_error("main rg", 2, long_text);
  // The message is cut by characters, not bytes: 250 pairs are 500 characters but 750 bytes.
  // stderr_text() keeps the full text.
  std::string first_500;
  for (int i = 0; i < 250; ++i) first_500 += "\xc3\xa9x";
  EXPECT_EQ(std::string(long_error.what()), "main rg failed with exit code 2: " + first_500);
  EXPECT_EQ(long_error.stderr_text(), long_text);
}

TEST(RipgrepListingUnavailable, IsARuntimeErrorApartFromExecutionErrors) {
  kavri::rg_status::RipgrepListingUnavailable e("rg --files did not finish");
  EXPECT_STREQ(e.type_name(), "RipgrepListingUnavailable");
  EXPECT_NE(dynamic_cast<const kavri::rt::RuntimeError*>(&e), nullptr);
  // A handler for RipgrepExecutionError must not catch this type, so the two share only the
  // runtime error base.
  static_assert(!std::is_base_of_v<RipgrepExecutionError, kavri::rg_status::RipgrepListingUnavailable>);
}

}  // namespace
