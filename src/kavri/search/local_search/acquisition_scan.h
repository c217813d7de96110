// The request-owned auxiliary scanner: the one door through which stages that run
// after acquisition (the code rescue scope, the query path hints, the document
// bridge) put a question of their own to the corpus.
//
// LocalAcquisitionScanner holds the request's search target, file type, path
// filters, include patterns and deadline, and a ledger (`status`) of every scan it
// ran. Each scan, a content search (`search`) or a file listing (`list_files`),
// runs under a fresh child status, so that its own record tells whether it saw the
// whole scope; the child's facts are then absorbed into the ledger, published as a
// "local_acquisition_scans" trace event and, for an incomplete or failed scan,
// recorded once in the request's degrade reasons. A caller may use the positive
// hits of any scan but infers absence or uniqueness only from a complete one. A
// scan that raises is recorded first and then re-raised unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kavri/scan/fast_search/fast_search.h"
#include "kavri/scan/rg_scope.h"
#include "kavri/scan/rg_status.h"

namespace kavri::local_search::acquisition_scan {

struct AcquisitionMatchScan {
  std::vector<fast_search::RgMatch> matches;
  std::shared_ptr<fast_search::RgContextStore> context;
  std::int64_t total_files = 0;
  bool complete = false;
  bool timed_out = false;
  bool cut_off = false;
  std::vector<std::string> unreadable_paths;
};

struct AcquisitionFileScan {
  std::vector<std::string> files;
  bool complete = false;
  bool timed_out = false;
  bool cut_off = false;
  std::vector<std::string> unreadable_paths;
};

struct SearchOptions {
  double timeout_sec = 0.0;
  bool regex = false;
  std::int64_t max_matches_per_file = 2;
  std::int64_t context_lines = 0;
  std::optional<std::int64_t> max_match_events;
  bool warn_on_match_event_limit = false;
};

struct ScannerOptions {
  std::optional<std::vector<rg_scope::PathFilter>> path_filters;
  std::optional<std::vector<std::string>> include_patterns;
  // Absolute, on rg_status::monotonic_now's clock.
  std::optional<double> deadline_s;
  // The caller's list, held by reference; recorded reasons show there at once.
  std::vector<std::string>* degrade_reasons = nullptr;
};

class LocalAcquisitionScanner {
 public:
  LocalAcquisitionScanner(std::string path, std::optional<std::string> file_type, ScannerOptions options = {});
  LocalAcquisitionScanner(const LocalAcquisitionScanner&) = delete;
  LocalAcquisitionScanner& operator=(const LocalAcquisitionScanner&) = delete;

  const std::string& path() const noexcept { return path_; }
  const std::optional<std::string>& file_type() const noexcept { return file_type_; }

  // The smaller of `requested` (floored at 0) and the time left; the ledger marks
  // itself timed out when that is nothing under a deadline.
  double remaining_timeout(double requested);

  // The ledger is complete, not cut off, and no scan has failed.
  bool complete() const noexcept;

  AcquisitionMatchScan search(const std::vector<std::string>& patterns, const std::string& label,
                              const SearchOptions& options);
  AcquisitionFileScan list_files(const std::string& label, double timeout_sec);

  nlohmann::ordered_json trace_payload() const;

  // The request ledger of all this scanner's scans.
  rg_status::RipgrepSearchStatus status;

 private:
  void finish_failure(const std::string& label, const rg_status::RipgrepSearchStatus& child, const char* kind,
                      const char* error_type);
  void publish(const std::string& label, const rg_status::RipgrepSearchStatus& child, bool complete,
               std::int64_t result_count, const char* kind, bool failed, const char* error_type);
  void record_reason(const std::string& reason);

  std::string path_;
  std::optional<std::string> file_type_;
  std::optional<std::vector<rg_scope::PathFilter>> path_filters_;
  std::optional<std::vector<std::string>> include_patterns_;
  std::vector<std::string>* degrade_reasons_ = nullptr;
  std::int64_t failure_count_ = 0;
};

}  // namespace kavri::local_search::acquisition_scan
