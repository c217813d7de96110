#include "kavri/search/local_search/acquisition_scan.h"

#include <algorithm>
#include <exception>

#include "kavri/core/perf.h"
#include "kavri/scan/rg_listing.h"
#include "kavri/rt/errors.h"
#include "kavri/rt/pyfmt.h"

namespace kavri::local_search::acquisition_scan {

namespace {

using rg_status::RipgrepSearchStatus;

const char* error_type_name(const std::exception& error) {
  if (const auto* known = dynamic_cast<const rt::Error*>(&error)) return known->type_name();
  return "Exception";
}

}  // namespace

LocalAcquisitionScanner::LocalAcquisitionScanner(std::string path, std::optional<std::string> file_type,
                                                 ScannerOptions options)
    : status(RipgrepSearchStatus::Options{options.deadline_s, std::nullopt}),
      path_(std::move(path)),
      file_type_(std::move(file_type)),
      path_filters_(std::move(options.path_filters)),
      include_patterns_(std::move(options.include_patterns)),
      degrade_reasons_(options.degrade_reasons) {}

double LocalAcquisitionScanner::remaining_timeout(double requested) {
  return status.remaining_timeout(std::max(0.0, requested));
}

bool LocalAcquisitionScanner::complete() const noexcept {
  return status.complete() && !status.cut_off() && failure_count_ == 0;
}

AcquisitionMatchScan LocalAcquisitionScanner::search(const std::vector<std::string>& patterns,
                                                     const std::string& label, const SearchOptions& options) {
  RipgrepSearchStatus child(RipgrepSearchStatus::Options{status.deadline_s, std::nullopt});
  const double effective_timeout = child.remaining_timeout(options.timeout_sec);
  rg_process::RgRunResult run;
  if (effective_timeout > 0.0) {
    try {
      if (options.regex) {
        fast_search::RipgrepRegexSearchOptions regex_options;
        regex_options.max_matches_per_file = options.max_matches_per_file;
        regex_options.file_type = file_type_;
        regex_options.path_filters = path_filters_;
        regex_options.include_patterns = include_patterns_;
        regex_options.timeout_sec = effective_timeout;
        regex_options.context_lines = options.context_lines;
        regex_options.max_match_events = options.max_match_events;
        regex_options.warn_on_match_event_limit = options.warn_on_match_event_limit;
        regex_options.status = &child;
        run = fast_search::ripgrep_regex_search(patterns, path_, regex_options);
      } else {
        fast_search::RipgrepSearchOptions fixed_options;
        fixed_options.max_matches_per_file = options.max_matches_per_file;
        fixed_options.file_type = file_type_;
        fixed_options.path_filters = path_filters_;
        fixed_options.include_patterns = include_patterns_;
        fixed_options.timeout_sec = effective_timeout;
        fixed_options.aux_mode = fast_search::AuxMode::none;
        fixed_options.context_lines = options.context_lines;
        fixed_options.max_match_events = options.max_match_events;
        fixed_options.warn_on_match_event_limit = options.warn_on_match_event_limit;
        fixed_options.status = &child;
        run = fast_search::ripgrep_search(patterns, path_, fixed_options);
      }
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const rt::SystemExit&) {
      throw;
    } catch (const std::exception& error) {
      finish_failure(label, child, "content", error_type_name(error));
      throw;
    }
  }
  status.absorb(child);
  const bool scan_complete = child.complete() && !child.cut_off();
  publish(label, child, scan_complete, static_cast<std::int64_t>(run.matches.size()), "content", false, nullptr);
  AcquisitionMatchScan scan;
  scan.matches = std::move(run.matches);
  scan.context = run.context ? std::move(run.context) : std::make_shared<fast_search::RgContextStore>();
  scan.total_files = run.files_searched;
  scan.complete = scan_complete;
  scan.timed_out = child.timed_out();
  scan.cut_off = child.cut_off();
  scan.unreadable_paths = child.unreadable_paths();
  return scan;
}

AcquisitionFileScan LocalAcquisitionScanner::list_files(const std::string& label, double timeout_sec) {
  RipgrepSearchStatus child(RipgrepSearchStatus::Options{status.deadline_s, std::nullopt});
  const double effective_timeout = child.remaining_timeout(timeout_sec);
  std::vector<std::string> files;
  if (effective_timeout > 0.0) {
    rg_listing::ListRipgrepFilesOptions listing;
    listing.file_type = file_type_;
    listing.path_filters = path_filters_;
    listing.include_patterns = include_patterns_;
    listing.timeout_sec = effective_timeout;
    listing.status = &child;
    try {
      files = rg_listing::list_ripgrep_files(path_, listing);
    } catch (const rt::KeyboardInterrupt&) {
      throw;
    } catch (const rt::SystemExit&) {
      throw;
    } catch (const std::exception& error) {
      finish_failure(label, child, "listing", error_type_name(error));
      throw;
    }
  }
  status.absorb(child);
  const bool scan_complete = child.complete() && !child.cut_off();
  publish(label, child, scan_complete, static_cast<std::int64_t>(files.size()), "listing", false, nullptr);
  AcquisitionFileScan scan;
  scan.files = std::move(files);
  scan.complete = scan_complete;
  scan.timed_out = child.timed_out();
  scan.cut_off = child.cut_off();
  scan.unreadable_paths = child.unreadable_paths();
  return scan;
}

void LocalAcquisitionScanner::finish_failure(const std::string& label, const RipgrepSearchStatus& child,
                                             const char* kind, const char* error_type) {
  status.absorb(child);
  ++failure_count_;
  record_reason("auxiliary_acquisition_failed");
  publish(label, child, false, 0, kind, true, error_type);
}

void LocalAcquisitionScanner::publish(const std::string& label, const RipgrepSearchStatus& child, bool complete,
                                      std::int64_t result_count, const char* kind, bool failed,
                                      const char* error_type) {
  const std::vector<std::string> unreadable = child.unreadable_paths();
  if (child.timed_out()) {
    record_reason("auxiliary_acquisition_deadline_exceeded");
  } else if (child.cut_off() || child.truncated()) {
    record_reason("auxiliary_acquisition_capacity_exhausted");
  } else if (!unreadable.empty()) {
    record_reason("unreadable_paths");
  }
  nlohmann::ordered_json event = nlohmann::ordered_json::object();
  event["label"] = label;
  event["kind"] = kind;
  event["complete"] = complete;
  event["timed_out"] = child.timed_out();
  event["cut_off"] = child.cut_off();
  event["truncated"] = child.truncated();
  event["failed"] = failed;
  event["error_type"] = error_type ? nlohmann::ordered_json(error_type) : nlohmann::ordered_json(nullptr);
  event["work_units"] = child.work_units();
  event["result_count"] = result_count;
  event["unreadable_path_count"] = static_cast<std::int64_t>(unreadable.size());
  event["finished_at_monotonic"] = rt::pyfmt::py_round(rg_status::monotonic_now(), 6);
  perf::add_trace_event("local_acquisition_scans", event);
}

void LocalAcquisitionScanner::record_reason(const std::string& reason) {
  if (degrade_reasons_ == nullptr) return;
  if (std::find(degrade_reasons_->begin(), degrade_reasons_->end(), reason) != degrade_reasons_->end()) return;
  degrade_reasons_->push_back(reason);
}

nlohmann::ordered_json LocalAcquisitionScanner::trace_payload() const {
  nlohmann::ordered_json payload = nlohmann::ordered_json::object();
  payload["complete"] = complete();
  payload["timed_out"] = status.timed_out();
  payload["cut_off"] = status.cut_off();
  payload["truncated"] = status.truncated();
  payload["failed"] = failure_count_ > 0;
  payload["failure_count"] = failure_count_;
  payload["work_units"] = status.work_units();
  std::vector<std::string> unreadable = status.unreadable_paths();
  if (unreadable.size() > 5) unreadable.resize(5);
  payload["unreadable_paths"] = unreadable;
  return payload;
}

}  // namespace kavri::local_search::acquisition_scan
