// The completion contract of every ripgrep scan of a request.
//
// A scan that did not finish is never reported as having no matches: the request or
// stage that owns a logical lexical scan owns one RipgrepSearchStatus, every child
// run and argument batch records on it what it did not finish (timed out, truncated,
// cut off at the event cap, auxiliary lane failed, unreadable paths) while the
// matches it did produce stay usable evidence. The child process runner and the
// batched scan record on it; the candidate search wraps one main scan and its
// presence probes in RgScanStatus; the file-universe listing raises
// RipgrepListingUnavailable instead of returning an empty universe; rg_per_path_failures
// tells ripgrep's exit code 2 apart into unreadable paths and real failures.
//
// This module depends on nothing else of the system, so content scans and the
// listing share it without depending on the layer that drives them.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kavri/rt/errors.h"

namespace kavri::rg_status {

// Seconds on the monotonic clock, the clock of every request deadline.
double monotonic_now() noexcept;

// A completed rg process reported a real execution failure.
class RipgrepExecutionError : public rt::RuntimeError {
 public:
  struct Counts {
    std::optional<std::int64_t> target_count;
    std::optional<std::int64_t> keyword_count;
  };
  // stderr is kept whole with surrounding whitespace stripped; the message holds at
  // most its first 500 characters.
  RipgrepExecutionError(std::string label, int returncode, std::string_view stderr_text = {},
                        Counts counts = {});
  const char* type_name() const noexcept override { return "RipgrepExecutionError"; }

  const std::string& label() const noexcept { return label_; }
  int returncode() const noexcept { return returncode_; }
  const std::string& stderr_text() const noexcept { return stderr_; }
  const std::optional<std::int64_t>& target_count() const noexcept { return counts_.target_count; }
  const std::optional<std::int64_t>& keyword_count() const noexcept { return counts_.keyword_count; }

 private:
  RipgrepExecutionError(std::string label, int returncode, std::string stripped, Counts counts, int);
  std::string label_;
  int returncode_;
  std::string stderr_;
  Counts counts_;
};

// The file universe was not enumerated, which is not the same as an empty universe.
using RuntimeError = rt::RuntimeError;
KAVRI_DEFINE_ERROR(RipgrepListingUnavailable, RuntimeError, "RipgrepListingUnavailable");

// One logical lexical scan's completion record. Thread-safe: the four facts are
// set-once atomic flags, work units and unreadable paths sit under one mutex that is
// held only for one step at a time, so absorbing in both directions cannot deadlock.
class RipgrepSearchStatus {
 public:
  struct Options {
    std::optional<double> deadline_s;
    std::optional<std::int64_t> work_unit_limit;
  };
  RipgrepSearchStatus() = default;
  explicit RipgrepSearchStatus(Options options)
      : deadline_s(options.deadline_s), work_unit_limit(options.work_unit_limit) {}
  RipgrepSearchStatus(const RipgrepSearchStatus&) = delete;
  RipgrepSearchStatus& operator=(const RipgrepSearchStatus&) = delete;

  // Absolute monotonic deadline in seconds; none imposes no deadline.
  const std::optional<double> deadline_s;
  // Separate budget for line weight; none charges weight to the caller's event cap.
  const std::optional<std::int64_t> work_unit_limit;

  // The timeout a child may use now: timeout_sec unchanged without a deadline,
  // otherwise clamped to what is left (never negative); marks timed out when that
  // is nothing.
  double remaining_timeout(double timeout_sec);

  // Neither timed out nor truncated. Cut-off, auxiliary failure and unreadable paths
  // are separate facts that never make a scan incomplete.
  bool complete() const noexcept { return !timed_out() && !truncated(); }
  bool timed_out() const noexcept { return timed_out_.load(std::memory_order_acquire); }
  bool truncated() const noexcept { return truncated_.load(std::memory_order_acquire); }
  bool cut_off() const noexcept { return cut_off_.load(std::memory_order_acquire); }
  bool aux_failed() const noexcept { return aux_failed_.load(std::memory_order_acquire); }
  void mark_timed_out() noexcept { timed_out_.store(true, std::memory_order_release); }
  void mark_truncated() noexcept { truncated_.store(true, std::memory_order_release); }
  void mark_cut_off() noexcept { cut_off_.store(true, std::memory_order_release); }
  void mark_aux_failed() noexcept { aux_failed_.store(true, std::memory_order_release); }

  std::int64_t work_units() const;
  void add_work_units(std::int64_t value);

  // Sorted by code point (UTF-8 byte order), duplicates collapsed.
  std::vector<std::string> unreadable_paths() const;
  void record_unreadable(const std::vector<std::string>& paths);

  // Merges one branch's or batch's facts: flags, summed work units (so absorb each
  // child exactly once), unreadable paths. Deadline and limit are never copied.
  void absorb(const RipgrepSearchStatus& other);

 private:
  std::atomic<bool> timed_out_{false};
  std::atomic<bool> truncated_{false};
  std::atomic<bool> cut_off_{false};
  std::atomic<bool> aux_failed_{false};
  mutable std::mutex work_units_lock_;
  std::int64_t work_units_ = 0;
  std::set<std::string> unreadable_;
};

// The scope of one main scan and its presence probes: a child status with one
// deadline (now + timeout_sec, never past the parent's) and the parent's work-unit
// limit, absorbed into the parent when the scope ends, by exception included.
class RgScanStatus {
 public:
  RgScanStatus(RipgrepSearchStatus* parent, double timeout_sec);
  ~RgScanStatus();
  RgScanStatus(const RgScanStatus&) = delete;
  RgScanStatus& operator=(const RgScanStatus&) = delete;
  RipgrepSearchStatus& child() noexcept { return child_; }

 private:
  RipgrepSearchStatus* parent_;
  RipgrepSearchStatus child_;
};

// Runs body(child) inside an RgScanStatus scope and returns its result.
template <class F>
decltype(auto) rg_scan_status(RipgrepSearchStatus* parent, double timeout_sec, F&& body) {
  RgScanStatus scope(parent, timeout_sec);
  return std::forward<F>(body)(scope.child());
}

// The host's error numbers that count as a failure to read one path.
const std::set<int>& rg_per_path_errnos();

// The paths rg failed to read when that is all its exit code 2 reports (in first
// occurrence order, never empty); none for any other exit code or when any
// non-blank record of stderr is something else. Never throws on any text.
std::optional<std::vector<std::string>> rg_per_path_failures(int returncode, std::string_view stderr_text);

}  // namespace kavri::rg_status
